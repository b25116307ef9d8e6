#pragma once
// The test build's time flags. --clock-start=YYYY-MM-DDTHH:MM:SSZ starts the desk's wall clock
// at that instant (system time plus a fixed offset; timers and sleeps stay real), so a journey
// can run inside the sending windows whatever the hour. --scheduler-period=SECONDS (1 to 45)
// shortens the pause between the scheduler's passes. --send-pause=SECONDS (1 to 120) replaces a
// send batch's pause of 120 to 300 s after each send with that fixed one. The desk users run
// never reads any of them and keeps the real pacing; a malformed value stops the test build's
// start with a message.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::app {

// Unix seconds of a UTC instant written YYYY-MM-DDTHH:MM:SSZ, or nothing when malformed.
inline std::optional<std::int64_t> parse_clock_start(std::string_view v) {
  if (v.size() != 20 || v[4] != '-' || v[7] != '-' || v[10] != 'T' || v[13] != ':' || v[16] != ':' ||
      v[19] != 'Z')
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int out = 0;
    const char* b = v.data() + at;
    for (std::size_t i = 0; i < len; ++i)
      if (b[i] < '0' || b[i] > '9') return std::nullopt;
    std::from_chars(b, b + len, out);
    return out;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
             s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86'400 + *h * 3600 +
         *mi * 60 + *s;
}

// Whole seconds from 1 to 45, or nothing.
inline std::optional<int> parse_scheduler_period(std::string_view v) {
  int out = 0;
  const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || err != std::errc() || end != v.data() + v.size() || out < 1 || out > 45)
    return std::nullopt;
  return out;
}

// Whole seconds from 1 to 120, or nothing.
inline std::optional<int> parse_send_pause(std::string_view v) {
  int out = 0;
  const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || err != std::errc() || end != v.data() + v.size() || out < 1 || out > 120)
    return std::nullopt;
  return out;
}

struct TestClockSeams {
  // Installs the wall clock that reads `start` seconds now.
  std::function<void(std::int64_t start)> start_clock;
  std::function<void(std::chrono::seconds)> set_period;
  std::function<void(std::chrono::seconds)> set_send_pause;
};

// Applies --clock-start, --scheduler-period and --send-pause when `kTestBuild`; answers the
// message that stops the start at a malformed value, else nothing.
template <bool kTestBuild>
std::optional<std::string> apply_test_clock_flags(int argc, char** argv, const TestClockSeams& seams) {
  if constexpr (!kTestBuild) {
    return std::nullopt;
  } else {
    constexpr std::string_view kStart = "--clock-start=";
    constexpr std::string_view kPeriod = "--scheduler-period=";
    constexpr std::string_view kSendPause = "--send-pause=";
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      if (arg.substr(0, kStart.size()) == kStart) {
        const auto at = parse_clock_start(arg.substr(kStart.size()));
        if (!at)
          return "the clock start " + std::string(arg.substr(kStart.size())) + " is not YYYY-MM-DDTHH:MM:SSZ";
        seams.start_clock(*at);
      } else if (arg.substr(0, kPeriod.size()) == kPeriod) {
        const auto s = parse_scheduler_period(arg.substr(kPeriod.size()));
        if (!s)
          return "the scheduler period " + std::string(arg.substr(kPeriod.size())) +
                 " is not a whole number of seconds from 1 to 45";
        seams.set_period(std::chrono::seconds(*s));
      } else if (arg.substr(0, kSendPause.size()) == kSendPause) {
        const auto s = parse_send_pause(arg.substr(kSendPause.size()));
        if (!s)
          return "the send pause " + std::string(arg.substr(kSendPause.size())) +
                 " is not a whole number of seconds from 1 to 120";
        seams.set_send_pause(std::chrono::seconds(*s));
      }
    }
    return std::nullopt;
  }
}

// The pause between scheduler passes the desk starts with: 45 s unless the test build set one.
std::chrono::milliseconds scheduler_period();
void set_scheduler_period(std::chrono::milliseconds period);

// The pause a send batch keeps after each send: the real pacing unless the test build set a
// fixed one.
void set_send_pause(std::chrono::seconds pause);

}  // namespace taveno::app
