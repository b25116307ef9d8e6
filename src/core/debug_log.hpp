#pragma once
// The desk's one debug log and its in-memory fault collection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taveno::core {

inline constexpr const char* kDebugLogFileName = "tavenomail-debug.log";

// <app_data_dir>/tavenomail-debug.log, or none when the data folder does not resolve.
std::optional<std::filesystem::path> debug_log_path();

// Appends "<unix seconds> <message>\n" to the debug log (time from core::clock(), 0 before 1970)
// in one write on a descriptor opened and closed for this line, and records the line in the fault
// table when it reads like an unexpected failure. CR, LF, tab and the other control characters of
// the message are written as escape_for_log writes them (\n, \r, \t, \xHH), for the line and the
// fault table alike, so one call is always one line and no text from outside can forge another. When the data
// folder does not resolve nothing is written and nothing recorded. Never fails, never throws; callable from
// any thread, including a fault handler running while this thread records a fault (such a nested
// call writes its line and skips recording).
void append_debug_log(std::string_view message) noexcept;

// The lines of `messages`, in order, each written and recorded as append_debug_log writes and
// records one, all with one time: formatted into one buffer and written in one call, for a caller
// that logs a line for each of many thousand items.
void append_debug_log_lines(std::span<const std::string> messages) noexcept;

// The one entry of two lines a fault leaves: `first`, a line feed and `second`, each escaped as
// above, written and recorded as append_debug_log writes and records one line.
void append_two_line_entry(std::string_view first, std::string_view second) noexcept;

// Logs `message` under `key` at most once an hour (monotonic clock) while its text stays the same.
// The first identical message after the hour ends " (and N identical since the last one)"; a new
// text under the key is written at once and the count held back for the old text is dropped.
void log_throttled(std::string_view key, std::string_view message) noexcept;

// True when the line is an unexpected failure: it holds one of "failed", "error:", "could not",
// "couldn't", "refused", "timed out", "panic" (A-Z lowered), and no "(expected" directly followed
// by ")", "," or ";".
bool is_fault_message(std::string_view message);

// The fault table key of an already e-mail-masked text: runs of 8+ characters of [0-9A-Fa-f-]
// holding a digit become "ID", digit runs "N", white space collapsed, cut to 200 characters.
std::string fault_signature(std::string_view masked_text);

struct FaultRecord {
  std::string sample;           // masked text of the first occurrence, first 300 characters
  std::uint64_t firstSeen = 0;  // Unix seconds
  std::uint64_t lastSeen = 0;   // Unix seconds
  std::uint32_t count = 1;
  bool heldBack = false;  // set only by the uploader: kept back from one upload
};
using FaultList = std::vector<std::pair<std::string, FaultRecord>>;

inline constexpr std::size_t kMaxFaultSignatures = 50;

// The uploader's access to the fault table. take_faults moves every (signature, record) out,
// leaving no table, so the next fault starts a fresh one; empty when the lock is poisoned.
FaultList take_faults();
// Puts records back: a present signature sums counts, keeps the smaller firstSeen, the larger
// lastSeen and the present sample and heldBack; a new one is inserted as given while fewer
// than 50 signatures are present, else dropped. A poisoned lock discards the list.
void merge_faults_back(const FaultList& list);

struct MaskResult {
  std::string text;
  std::uint32_t count = 0;  // distinct addresses
};
// Replaces every e-mail address by "[email #N]", numbering distinct addresses (ignoring letter
// case) 1, 2, 3... in order of first appearance.
MaskResult mask_email_addresses(std::string_view text);

namespace detail {
// Called inside the fault table's lock while a fault is being recorded, where a fault handler
// can interrupt the recording thread. Tests stand a logging handler or a failure in there;
// nullptr (the default) calls nothing.
void set_fault_recording_probe(void (*probe)());
}  // namespace detail

}  // namespace taveno::core
