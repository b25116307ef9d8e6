#pragma once
// The desk's one debug log and its in-memory fault collection.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taveno::core {

// Appends "<unix seconds> <message>\n" to tavenomail-debug.log in app_data_dir() and records the
// line in the fault table when it reads like an unexpected failure. Never fails, never throws;
// callable from any thread, including a fault handler.
void append_debug_log(std::string_view message);

// Logs `message` under `key` at most once an hour while its text stays the same.
void log_throttled(std::string_view key, std::string_view message);

struct FaultRecord {
  std::string sample;
  std::uint64_t firstSeen = 0;
  std::uint64_t lastSeen = 0;
  std::uint32_t count = 1;
  bool heldBack = false;
};
using FaultList = std::vector<std::pair<std::string, FaultRecord>>;

// The uploader's access to the fault table.
FaultList take_faults();
void merge_faults_back(const FaultList& list);

struct MaskResult {
  std::string text;
  std::uint32_t count = 0;
};
// Replaces every e-mail address by "[email #N]", numbering distinct addresses (case-insensitive).
MaskResult mask_email_addresses(std::string_view text);

}  // namespace taveno::core
