#include "calendar/recurrence.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <libical/ical.h>

#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "platform/local_zone.hpp"

namespace taveno::calendar {

namespace {

constexpr std::int64_t kDay = 86400;

// A wall-clock time of the series' zone, as seconds since 1970-01-01T00:00 of that clock.
using Wall = std::int64_t;

std::int64_t days_of(Wall wall) {
  return wall >= 0 ? wall / kDay : -((-wall + kDay - 1) / kDay);
}

// How a series places the digits of its times: a calendar day, UTC, or a zone's wall clock.
struct SeriesClock {
  bool all_day = false;
  const date::time_zone* zone = nullptr;  // null: the digits are UTC

  // The instant of a wall-clock time. Where daylight saving skips the time, the offset before
  // the gap applies (so 02:30 becomes 03:30); where it repeats the time, the first one counts.
  std::int64_t instant(Wall wall) const {
    if (all_day || zone == nullptr) return wall;
    const date::local_info info = zone->get_info(date::local_seconds{std::chrono::seconds(wall)});
    return wall - info.first.offset.count();
  }
  Wall wall(std::int64_t instant) const {
    if (all_day || zone == nullptr) return instant;
    const date::sys_seconds t{std::chrono::seconds(instant)};
    return zone->to_local(t).time_since_epoch().count();
  }
};

Wall wall_of(const icaltimetype& t) {
  const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                 date::day{static_cast<unsigned>(t.day)}};
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return days * kDay + (t.is_date ? 0 : t.hour * 3600 + t.minute * 60 + t.second);
}

icaltimetype ical_of(Wall wall, bool all_day) {
  const std::int64_t days = days_of(wall);
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.is_date = all_day ? 1 : 0;
  if (!all_day) {
    const std::int64_t in_day = wall - days * kDay;
    t.hour = static_cast<int>(in_day / 3600);
    t.minute = static_cast<int>(in_day / 60 % 60);
    t.second = static_cast<int>(in_day % 60);
  }
  return t;
}

bool ends_in_z(std::string_view value) {
  value = core::trim_white_space(value);
  return !value.empty() && (value.back() == 'Z' || value.back() == 'z');
}

SeriesClock clock_of(const IcsComponent& master, const date::time_zone* zone) {
  SeriesClock clock;
  clock.all_day = master.event.all_day;
  if (!clock.all_day && !ends_in_z(master.start.value)) clock.zone = ics_wall_zone(master.start.params, zone);
  return clock;
}

// The instants a line of RDATE or EXDATE values names; a PERIOD counts by its start.
std::vector<std::pair<std::int64_t, bool>> times_of(const IcsTimeText& line, const date::time_zone* zone) {
  std::vector<std::pair<std::int64_t, bool>> out;
  std::size_t from = 0;
  const std::string& value = line.value;
  while (from <= value.size()) {
    std::size_t comma = value.find(',', from);
    if (comma == std::string::npos) comma = value.size();
    std::string_view piece(value.data() + from, comma - from);
    piece = piece.substr(0, piece.find('/'));
    if (auto t = parse_ics_time(line.params, piece, zone)) out.push_back(*t);
    from = comma + 1;
  }
  return out;
}

struct FreeRule {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

bool has_by_parts(const icalrecurrencetype& rule) {
  for (const short* part : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
                            rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos})
    if (part[0] != ICAL_RECURRENCE_ARRAY_MAX) return true;
  return false;
}

std::int64_t unit_seconds(icalrecurrencetype_frequency freq) {
  switch (freq) {
    case ICAL_SECONDLY_RECURRENCE:
      return 1;
    case ICAL_MINUTELY_RECURRENCE:
      return 60;
    case ICAL_HOURLY_RECURRENCE:
      return 3600;
    default:
      return 0;  // a day or longer: each step of the walk moves at least a day
  }
}

// The length of one step of a rule whose steps are all the same length on the wall clock (a day
// or finer, or a week), or 0 for months and years, whose few steps are walked from DTSTART.
std::int64_t fixed_period(const icalrecurrencetype& rule) {
  const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_HOURLY_RECURRENCE:
      return unit_seconds(rule.freq) * interval;
    case ICAL_DAILY_RECURRENCE:
      return kDay * interval;
    case ICAL_WEEKLY_RECURRENCE:
      return 7 * kDay * interval;
    default:
      return 0;
  }
}

// Where the walk of a series starts: DTSTART moved on by whole steps of its rule to a day before
// the window, so a daily series from 1850 or an hourly one from 2020 does not spend its steps
// before the window. The steps skipped keep the rule's phase (every second week stays on its
// weeks) and, for a count without BY parts, are taken off the count, as each of them is one
// instance. Answers the first wall-clock time to walk from; the rule's count may change.
Wall walk_start(icalrecurrencetype& rule, Wall first, Wall window_start) {
  const std::int64_t period = fixed_period(rule);
  if (period == 0 || (rule.count > 0 && has_by_parts(rule))) return first;
  // A little before the window: a day for days and weeks, a few hours (at least two steps) for
  // finer rules, so that a clock change or the rule's BY parts cannot move a date of the window
  // before the new start, and a rule by the second does not spend its steps on that margin.
  const Wall target = window_start - std::min(kDay, std::max<std::int64_t>(2 * period, 3 * 3600));
  if (target <= first) return first;
  const std::int64_t steps = (target - first) / period;
  if (rule.count > 0) {
    if (steps >= rule.count) {
      rule.count = -1;  // spent before the window
      return first;
    }
    rule.count -= static_cast<int>(steps);
  }
  return first + steps * period;
}

// The original starts of one series inside the window, in order, and why they were cut short.
struct Starts {
  std::vector<std::int64_t> instants;
  std::optional<SeriesCut> cut;
};

Starts series_starts(const IcsComponent& master, const SeriesClock& clock, IcsWindow window,
                     const date::time_zone* zone) {
  std::set<std::int64_t> excluded;
  std::unordered_set<std::int64_t> excluded_days;  // EXDATE dates of a timed series, by its wall-clock day
  for (const IcsTimeText& line : master.exdates) {
    for (const auto& [t, date_only] : times_of(line, zone)) {
      if (date_only && !clock.all_day) {
        excluded_days.insert(days_of(t));
      } else {
        excluded.insert(t);
      }
    }
  }
  auto kept = [&](std::int64_t t) {
    return t >= window.start && t <= window.end && !excluded.count(t) &&
           !excluded_days.count(days_of(clock.wall(t)));
  };

  std::set<std::int64_t> found;
  Starts starts;
  auto take = [&](std::int64_t t) {
    if (!kept(t) || found.count(t)) return true;
    if (found.size() >= kMaxInstancesPerEvent) {
      starts.cut = SeriesCut::Instances;
      return false;
    }
    found.insert(t);
    return true;
  };

  if (!master.rrule.empty()) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(master.rrule.c_str());
    icalerror_clear_errno();
    // The DTSTART digits as they are written: the wall-clock time the walk starts from.
    const Wall first = parse_ics_time("", master.start.value, nullptr)
                           .value_or(std::pair<std::int64_t, bool>{0, false})
                           .first;
    // The walk ends a day after the window, or at the rule's own UNTIL when that comes first.
    Wall limit = clock.wall(window.end) + kDay;
    if (!icaltime_is_null_time(rule.until)) {
      const Wall until = icaltime_is_utc(rule.until) ? clock.wall(wall_of(rule.until))
                         : rule.until.is_date        ? wall_of(rule.until) + kDay - 1
                                                     : wall_of(rule.until);
      limit = std::min(limit, until);
    }
    rule.until = ical_of(limit, clock.all_day);
    const Wall from = walk_start(rule, first, clock.wall(window.start));
    const bool spent = rule.count < 0;
    const std::int64_t unit = unit_seconds(rule.freq);
    const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
    // Within the day, a rule with BY parts may search unit by unit inside one step.
    const bool too_fine =
        unit > 0 && has_by_parts(rule) && (limit - from) / (unit * interval) > kMaxSubDailyUnits;
    std::unique_ptr<icalrecur_iterator, FreeRule> it(
        rule.freq == ICAL_NO_RECURRENCE || too_fine || spent
            ? nullptr
            : icalrecur_iterator_new(rule, ical_of(from, clock.all_day)));
    icalerror_clear_errno();
    if (spent) {
      // Every instance of its count lies before the window.
    } else if (!it) {
      starts.cut = too_fine ? SeriesCut::TooFine : SeriesCut::Unreadable;
      take(master.event.start_ts);
    } else {
      for (std::size_t steps = 0;; ++steps) {
        if (steps == kMaxRepeatSteps) {
          starts.cut = SeriesCut::Steps;
          break;
        }
        const icaltimetype next = icalrecur_iterator_next(it.get());
        if (icaltime_is_null_time(next)) break;
        const std::int64_t t = clock.instant(wall_of(next));
        if (t > window.end) break;
        if (!take(t)) break;
      }
    }
    it.reset();
    std::free(rule.rscale);
  } else {
    take(master.event.start_ts);
  }
  for (const IcsTimeText& line : master.rdates) {
    for (const auto& [t, date_only] : times_of(line, zone)) {
      (void)date_only;
      if (!take(t)) break;
    }
  }
  starts.instants.assign(found.begin(), found.end());
  return starts;
}

struct Series {
  std::int64_t sequence = 0;
  const IcsComponent* master = nullptr;
  // Components of the UID that neither repeat nor override: a single event.
  std::vector<const IcsComponent*> singles;
  // Overrides by the instant their RECURRENCE-ID names, with its all-day flag.
  std::map<std::int64_t, std::pair<const IcsComponent*, bool>> overrides;
};

bool repeats(const IcsComponent& c) {
  return !c.recurrence_id && (!c.rrule.empty() || !c.rdates.empty());
}

}  // namespace

IcsWindow import_window(std::int64_t now) {
  return {now - 365 * kDay, now + 730 * kDay};
}

std::string ics_instance_uid(std::string_view uid, std::int64_t original_start, bool all_day) {
  std::string stamp = ics_utc_stamp(original_start);
  if (all_day) stamp.resize(8);
  return std::string(uid) + "_" + stamp;
}

ExpandedEvents expand_ics_events(std::string_view text, IcsWindow window, const date::time_zone* zone,
                                 std::size_t max_events) {
  const std::vector<IcsComponent> components = read_ics_components(text, zone);
  ExpandedEvents out;
  out.window = window;
  std::unordered_map<std::string, Series> series;
  std::vector<std::string> order;
  auto series_of = [&](const std::string& uid) -> Series& {
    auto [it, fresh] = series.try_emplace(uid);
    if (fresh) order.push_back(uid);
    return it->second;
  };
  for (const IcsComponent& c : components) {
    Series& s = series_of(c.event.uid);
    s.sequence = std::max(s.sequence, c.sequence);
    if (c.recurrence_id) {
      if (auto id = parse_ics_time(c.recurrence_id->params, c.recurrence_id->value, zone))
        s.overrides[id->first] = {&c, id->second};
    } else if (repeats(c)) {
      s.master = &c;
    } else {
      s.singles.push_back(&c);
    }
  }

  auto in_window = [&](std::int64_t t) { return t >= window.start && t <= window.end; };
  // Past the bound, a UID's events are only counted: nothing of a file that names a million
  // instances is kept in memory beyond the bound.
  auto add = [&](HeldUid held, std::vector<IcsEvent>& events) {
    const std::size_t room = max_events - std::min(max_events, out.events.size());
    if (room == 0) {
      out.skipped += events.size();
      return;
    }
    if (events.size() > room) {
      out.skipped += events.size() - room;
      events.resize(room);
    }
    held.first = out.events.size();
    held.count = events.size();
    for (IcsEvent& e : events) out.events.push_back(std::move(e));
    out.held.push_back(std::move(held));
  };
  for (const std::string& uid : order) {
    Series& s = series.at(uid);
    HeldUid held{uid, s.sequence, s.master != nullptr || !s.overrides.empty(), 0, 0};
    std::vector<IcsEvent> events;
    if (!held.series) {
      // One event, or the copies of it that one file repeats: the last one read stays stored.
      for (const IcsComponent* single : s.singles) events.push_back(single->event);
      add(std::move(held), events);
      continue;
    }
    std::set<std::int64_t> used;
    if (s.master != nullptr) {
      const IcsEvent& master = s.master->event;
      const Starts starts = series_starts(*s.master, clock_of(*s.master, zone), window, zone);
      if (starts.cut) out.cut.push_back({uid, *starts.cut});
      const std::int64_t length = master.end_ts - master.start_ts;
      for (std::int64_t t : starts.instants) {
        IcsEvent instance;
        if (auto o = s.overrides.find(t); o != s.overrides.end()) {
          instance = o->second.first->event;
          used.insert(t);
        } else {
          instance = master;
          instance.start_ts = t;
          instance.end_ts = t + length;
        }
        instance.uid = ics_instance_uid(uid, t, master.all_day);
        events.push_back(std::move(instance));
      }
    }
    // An override of no instance the rule made here (or of a series the server expanded): kept
    // when it or the time it replaces lies in the window.
    for (const auto& [t, found] : s.overrides) {
      const auto& [component, all_day] = found;
      if (used.count(t) || !(in_window(t) || in_window(component->event.start_ts))) continue;
      IcsEvent instance = component->event;
      instance.uid = ics_instance_uid(uid, t, all_day);
      events.push_back(std::move(instance));
    }
    add(std::move(held), events);
  }
  return out;
}

void keep_at_most(ExpandedEvents& read, std::size_t limit) {
  if (read.events.size() <= limit) return;
  read.skipped += read.events.size() - limit;
  read.events.resize(limit);
  std::size_t kept = 0;
  while (kept < read.held.size() && read.held[kept].first < limit) {
    HeldUid& held = read.held[kept++];
    held.count = std::min(held.count, limit - held.first);
  }
  read.held.resize(kept);
}

ExpandedEvents latest_of(const std::vector<ExpandedEvents>& reads) {
  ExpandedEvents out;
  if (!reads.empty()) out.window = reads.front().window;
  // Where each UID is taken from: the read and its entry there.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> chosen;
  std::vector<std::string> order;
  for (std::size_t r = 0; r < reads.size(); ++r) {
    out.skipped += reads[r].skipped;
    for (std::size_t h = 0; h < reads[r].held.size(); ++h) {
      const HeldUid& held = reads[r].held[h];
      auto [it, fresh] = chosen.try_emplace(held.uid, r, h);
      if (fresh) {
        order.push_back(held.uid);
      } else if (held.sequence > reads[it->second.first].held[it->second.second].sequence) {
        it->second = {r, h};
      }
    }
  }
  std::unordered_set<std::string> cut_seen;
  for (const std::string& uid : order) {
    const auto [r, h] = chosen.at(uid);
    const ExpandedEvents& read = reads[r];
    HeldUid held = read.held[h];
    const auto from = read.events.begin() + static_cast<std::ptrdiff_t>(held.first);
    held.first = out.events.size();
    out.events.insert(out.events.end(), from, from + static_cast<std::ptrdiff_t>(held.count));
    out.held.push_back(std::move(held));
    for (const CutSeries& c : read.cut)
      if (c.uid == uid && cut_seen.insert(uid).second) out.cut.push_back(c);
  }
  return out;
}

ExpandedEvents expand_ics_events(std::string_view text, IcsWindow window, std::size_t max_events) {
  return expand_ics_events(text, window, platform::local_time_zone(), max_events);
}

void log_cut_series(std::string_view prefix, const ExpandedEvents& expanded) {
  for (const CutSeries& c : expanded.cut) {
    std::string why;
    switch (c.why) {
      case SeriesCut::Instances:
        why = "repeats more than " + std::to_string(kMaxInstancesPerEvent) +
              " times in the window; kept the first " + std::to_string(kMaxInstancesPerEvent);
        break;
      case SeriesCut::Steps:
        why = "repeats too often to walk; stopped after " + std::to_string(kMaxRepeatSteps) + " steps";
        break;
      case SeriesCut::TooFine:
        why = "repeats within the day over too long a span to walk; kept its first date only";
        break;
      case SeriesCut::Unreadable:
        why = "has a repeat rule that could not be read; kept its first date only";
        break;
    }
    core::append_debug_log(std::string(prefix) + "event " + c.uid + " " + why);
  }
}

}  // namespace taveno::calendar
