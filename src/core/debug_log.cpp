#include "core/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"

namespace taveno::core {
namespace {

constexpr std::size_t kSignatureChars = 200;
constexpr std::size_t kSampleChars = 300;
constexpr std::int64_t kThrottleMillis = 3600 * 1000;

// Process-wide tables: constructed on first use and never destroyed, so that a line logged
// while the process exits (from a detached thread or a fault handler) never meets a dead table.
struct FaultTable {
  PoisonableMutex lock;
  std::map<std::string, FaultRecord> records;
};
FaultTable& fault_table() {
  static auto* table = new FaultTable;
  return *table;
}

struct ThrottleEntry {
  std::int64_t written_at_ms = 0;  // monotonic reading of the last line written for the key
  std::string text;                // that line's message
  std::uint32_t held_back = 0;     // identical messages since then, saturating
};
struct ThrottleTable {
  PoisonableMutex lock;
  std::unordered_map<std::string, ThrottleEntry> entries;
};
ThrottleTable& throttle_table() {
  static auto* table = new ThrottleTable;
  return *table;
}

// Set while this thread is inside the fault table's lock.
thread_local bool t_recording_fault = false;

std::atomic<void (*)()> fault_recording_probe{nullptr};

// Appends `text`, whole lines, in one write: with O_APPEND the kernel places it whole at the
// end, so lines of concurrent writers never interleave. Only a write cut short (a full disk, a
// signal) writes the rest in a further call.
void write_lines(const std::filesystem::path& file, std::string_view text) {
  UniqueFd fd = open_private_file(file, O_WRONLY | O_APPEND);
  if (!fd) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::int64_t log_seconds() {
  const std::int64_t now = clock().now_seconds();
  return now < 0 ? 0 : now;
}

void add_line(std::string& out, std::int64_t seconds, std::string_view message) {
  out += std::to_string(seconds);
  out += ' ';
  out += message;
  out += '\n';
}

void write_line(const std::filesystem::path& file, std::int64_t seconds, std::string_view message) {
  std::string line;
  add_line(line, seconds, message);
  write_lines(file, line);
}

bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void record_fault(std::string_view message, std::uint64_t seen) {
  if (t_recording_fault) return;
  const MaskResult masked = mask_email_addresses(message);
  FaultTable& table = fault_table();
  t_recording_fault = true;
  try {
    table.lock.with_lock([&] {
      try {
        if (auto* probe = fault_recording_probe.load(std::memory_order_acquire)) probe();
        std::string signature = fault_signature(masked.text);
        auto it = table.records.find(signature);
        if (it != table.records.end()) {
          if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
          it->second.lastSeen = seen;
        } else if (table.records.size() < kMaxFaultSignatures) {
          table.records.emplace(
              std::move(signature),
              FaultRecord{std::string(cut_chars(masked.text, kSampleChars)), seen, seen, 1, false});
        }
      } catch (...) {
        // The table may be half changed: refuse it from now on rather than throw out of the log.
        table.lock.poison_from_inside();
      }
    });
  } catch (...) {
    // Poisoned lock: the fault is not recorded.
  }
  t_recording_fault = false;
}

}  // namespace

std::optional<std::filesystem::path> debug_log_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kDebugLogFileName;
}

namespace {

// Writes and records an entry whose every line break is the desk's own.
void append_escaped_entry(std::string_view entry) {
  const auto dir = app_data_dir();
  if (!dir) return;
  (void)ensure_private_dir(*dir);
  const std::int64_t seconds = log_seconds();
  write_line(*dir / kDebugLogFileName, seconds, entry);
  if (is_fault_message(entry)) record_fault(entry, static_cast<std::uint64_t>(seconds));
}

}  // namespace

void append_debug_log_lines(std::span<const std::string> messages) noexcept {
  try {
    if (messages.empty()) return;
    const auto dir = app_data_dir();
    if (!dir) return;
    (void)ensure_private_dir(*dir);
    const std::int64_t seconds = log_seconds();
    std::size_t size = 0;
    for (const std::string& message : messages) size += message.size() + 24;
    std::string text;
    text.reserve(size);
    std::vector<std::string> faults;
    for (const std::string& message : messages) {
      std::string line = escape_for_log(message);
      add_line(text, seconds, line);
      if (is_fault_message(line)) faults.push_back(std::move(line));
    }
    write_lines(*dir / kDebugLogFileName, text);
    for (const std::string& line : faults) record_fault(line, static_cast<std::uint64_t>(seconds));
  } catch (...) {
    // As append_debug_log: lines lost to memory exhaustion stay lost.
  }
}

void append_debug_log(std::string_view message) noexcept {
  try {
    append_escaped_entry(escape_for_log(message));
  } catch (...) {
    // The log must never fail its caller; a line lost to memory exhaustion stays lost.
  }
}

void append_two_line_entry(std::string_view first, std::string_view second) noexcept {
  try {
    append_escaped_entry(escape_for_log(first) + '\n' + escape_for_log(second));
  } catch (...) {
    // As above.
  }
}

bool is_fault_message(std::string_view message) {
  const std::string lower = ascii_lower(message);
  static constexpr std::string_view kExpected = "(expected";
  for (std::size_t at = lower.find(kExpected); at != std::string::npos; at = lower.find(kExpected, at + 1)) {
    const std::size_t next = at + kExpected.size();
    if (next < lower.size() && (lower[next] == ')' || lower[next] == ',' || lower[next] == ';')) return false;
  }
  static constexpr std::array<std::string_view, 7> kMarkers = {
      "failed", "error:", "could not", "couldn't", "refused", "timed out", "panic"};
  for (const std::string_view marker : kMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string fault_signature(std::string_view masked_text) {
  // Identifiers: runs of hex digits and dashes, eight or more long and holding a digit.
  std::string ids;
  ids.reserve(masked_text.size());
  for (std::size_t i = 0; i < masked_text.size();) {
    if (!is_hex_or_dash(masked_text[i])) {
      ids += masked_text[i++];
      continue;
    }
    std::size_t end = i;
    bool digit = false;
    for (; end < masked_text.size() && is_hex_or_dash(masked_text[end]); ++end)
      digit = digit || is_digit(masked_text[end]);
    if (end - i >= 8 && digit)
      ids += "ID";
    else
      ids.append(masked_text.substr(i, end - i));
    i = end;
  }
  // Numbers: each digit run becomes one "N".
  std::string numbers;
  numbers.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size();) {
    if (!is_digit(ids[i])) {
      numbers += ids[i++];
      continue;
    }
    while (i < ids.size() && is_digit(ids[i])) ++i;
    numbers += 'N';
  }
  return std::string(cut_chars(collapse_white_space(numbers), kSignatureChars));
}

FaultList take_faults() {
  FaultTable& table = fault_table();
  try {
    return table.lock.with_lock([&] {
      FaultList out;
      out.reserve(table.records.size());
      for (auto& [signature, record] : table.records) out.emplace_back(signature, std::move(record));
      table.records.clear();
      return out;
    });
  } catch (...) {
    return {};
  }
}

void merge_faults_back(const FaultList& list) {
  FaultTable& table = fault_table();
  try {
    table.lock.with_lock([&] {
      for (const auto& [signature, given] : list) {
        auto it = table.records.find(signature);
        if (it != table.records.end()) {
          FaultRecord& present = it->second;
          const std::uint64_t sum = std::uint64_t{present.count} + given.count;
          present.count = sum > std::numeric_limits<std::uint32_t>::max()
                              ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(sum);
          present.firstSeen = std::min(present.firstSeen, given.firstSeen);
          present.lastSeen = std::max(present.lastSeen, given.lastSeen);
        } else if (table.records.size() < kMaxFaultSignatures) {
          table.records.emplace(signature, given);
        }
      }
    });
  } catch (...) {
    // Poisoned lock: the list is discarded.
  }
}

void log_throttled(std::string_view key, std::string_view message) noexcept {
  try {
    ThrottleTable& table = throttle_table();
    const std::int64_t now = clock().monotonic_millis();
    std::optional<std::string> line = table.lock.with_lock([&]() -> std::optional<std::string> {
      auto [it, fresh] = table.entries.try_emplace(std::string(key));
      ThrottleEntry& entry = it->second;
      if (!fresh && entry.text == message) {
        if (now - entry.written_at_ms < kThrottleMillis) {
          if (entry.held_back < std::numeric_limits<std::uint32_t>::max()) ++entry.held_back;
          return std::nullopt;
        }
        const std::uint32_t held = entry.held_back;
        entry.written_at_ms = now;
        entry.held_back = 0;
        return std::string(message) + " (and " + std::to_string(held) + " identical since the last one)";
      }
      entry = ThrottleEntry{now, std::string(message), 0};
      return std::string(message);
    });
    // The throttle lock is released before writing: no path holds it and the fault table's lock.
    if (line) append_debug_log(*line);
  } catch (...) {
    // Poisoned throttle lock, or memory exhausted: nothing is written.
  }
}

void detail::set_fault_recording_probe(void (*probe)()) {
  fault_recording_probe.store(probe, std::memory_order_release);
}

MaskResult mask_email_addresses(std::string_view text) {
  const auto local_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '%' || c == '+' ||
           c == '-' || c == '.' || c == '_';
  };
  const auto domain_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.';
  };
  // Every character of both parts is ASCII, so the walk can go by bytes: no byte of a multibyte
  // character is ever taken into an address.
  std::unordered_map<std::string, std::uint32_t> numbers;
  std::string out;
  out.reserve(text.size());
  std::size_t protected_end = 0;  // output before this was written by a replacement
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '@') {
      out += text[i++];
      continue;
    }
    std::size_t local_start = out.size();
    while (local_start > protected_end && local_char(out[local_start - 1])) --local_start;
    std::size_t domain_end = i + 1;
    while (domain_end < text.size() && domain_char(text[domain_end])) ++domain_end;
    const std::string_view domain = text.substr(i + 1, domain_end - i - 1);
    if (local_start == out.size() || domain.empty() || domain.find('.') == std::string_view::npos) {
      out += '@';
      ++i;
      continue;
    }
    std::string address = ascii_lower(std::string_view(out).substr(local_start));
    address += '@';
    address += ascii_lower(domain);
    out.resize(local_start);
    const auto [it, fresh] =
        numbers.try_emplace(std::move(address), static_cast<std::uint32_t>(numbers.size() + 1));
    (void)fresh;
    out += "[email #" + std::to_string(it->second) + "]";
    protected_end = out.size();
    i = domain_end;
  }
  return {std::move(out), static_cast<std::uint32_t>(numbers.size())};
}

}  // namespace taveno::core
