// The five callbacks against a window registry that records what was done to `main`.
#include "app/shell_callbacks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/event_recorder.hpp"

namespace taveno::app {
namespace {

using platform::TrayIconEvent;
using platform::WindowEventKind;
using Steps = std::vector<std::string>;

// Checks the shell's callbacks by what they leave behind, with no real window involved. The fake
// registry hands out one fake window whose operations append their names to a shared step list,
// and the fixture adds a log and a list of exit codes. A test passes these to a callback and
// compares the lists, so a missing call and a wrong order both show up. The lists only grow, so a
// check for an exact list needs a fresh fixture.
struct FakeWindow final : platform::Window {
  Steps* steps;
  explicit FakeWindow(Steps* s) : steps(s) {}
  void show() override { steps->push_back("show"); }
  void unminimise() override { steps->push_back("unminimise"); }
  void focus() override { steps->push_back("focus"); }
  void hide() override { steps->push_back("hide"); }
};

struct FakeWindows final : platform::WindowRegistry {
  Steps steps;
  FakeWindow main{&steps};
  bool has_main = true;
  platform::Window* find_window(std::string_view label) override {
    // The conditional binds last: the window comes back only for the exact label and while
    // has_main is true; otherwise null stands for a window that is gone.
    return label == "main" && has_main ? &main : nullptr;
  }
};

struct Fixture {
  FakeWindows windows;
  std::vector<std::string> log;
  std::vector<int> exits;
  // Captures `this`, so a copied or moved fixture would still log into the old object; the tests
  // build theirs in place.
  LogLine logger = [this](std::string_view l) { log.emplace_back(l); };
  std::function<void(int)> exit = [this](int code) { exits.push_back(code); };
};

const Steps kBack = {"show", "unminimise", "focus"};

TEST(ShellCallbacks, CloseOfMainHidesToTheTray) {
  Fixture f;
  EXPECT_TRUE(hide_main_on_close(f.windows, "main", WindowEventKind::CloseRequested, f.logger));
  EXPECT_EQ(f.windows.steps, Steps{"hide"});
  EXPECT_EQ(f.log, std::vector<std::string>{"window: hidden to tray \u2014 outreach keeps running"});
}

TEST(ShellCallbacks, OtherWindowsAndEventsKeepTheDefault) {
  // The "Main" row pins that the label match is case-sensitive, the `main` rows that other event
  // kinds do not hide the window.
  const struct {
    const char* label;
    WindowEventKind kind;
  } cases[] = {{"compose-1", WindowEventKind::CloseRequested},
               {"Main", WindowEventKind::CloseRequested},
               {"main", WindowEventKind::Focused},
               {"main", WindowEventKind::Resized},
               {"main", WindowEventKind::Destroyed},
               {"main", WindowEventKind::Other}};
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(hide_main_on_close(f.windows, c.label, c.kind, f.logger)) << c.label;
    EXPECT_TRUE(f.windows.steps.empty());
    EXPECT_TRUE(f.log.empty());
  }
}

TEST(ShellCallbacks, WaysBackShowUnminimiseFocus) {
  const std::function<void(Fixture&)> ways[] = {
      [](Fixture& f) { handle_tray_menu(f.windows, "open", f.exit); },
      [](Fixture& f) { handle_tray_icon_event(f.windows, TrayIconEvent::DoubleClick); },
      [](Fixture& f) { on_second_instance(f.windows, f.logger); },
  };
  for (const auto& way : ways) {
    Fixture f;
    way(f);
    EXPECT_EQ(f.windows.steps, kBack);
    EXPECT_TRUE(f.exits.empty());
  }
  Fixture f;
  on_second_instance(f.windows, f.logger);
  EXPECT_EQ(f.log, std::vector<std::string>{"single-instance: second launch handed off to live window"});
  // Without a window the hand-off is still logged.
  Fixture none;
  none.windows.has_main = false;
  on_second_instance(none.windows, none.logger);
  EXPECT_EQ(none.log.size(), 1u);
  EXPECT_TRUE(none.windows.steps.empty());
}

TEST(ShellCallbacks, NotificationClickUnminimisesFirstAndTellsThePage) {
  for (bool has_main : {true, false}) {
    Fixture f;
    f.windows.has_main = has_main;
    testkit::EventRecorder events;
    on_notification_activated(f.windows, events);
    // The first two steps are swapped compared with kBack. Without a window no step is recorded,
    // yet the event must still go out once.
    const Steps expected = has_main ? Steps{"unminimise", "show", "focus"} : Steps{};
    EXPECT_EQ(f.windows.steps, expected);
    ASSERT_EQ(events.count("notice-activated"), 1u);
    EXPECT_TRUE(events.events()[0].payload.is_null());
  }
}

TEST(ShellCallbacks, QuitUnknownIdsAndSingleClicks) {
  Fixture f;
  handle_tray_menu(f.windows, "quit", f.exit);
  EXPECT_EQ(f.exits, std::vector<int>{0});
  // Ids match exactly, so a capital, a trailing blank or an empty id does nothing, and the exit
  // count stays at the 1 left by "quit".
  for (const char* id : {"", "Quit", "open ", "close"}) handle_tray_menu(f.windows, id, f.exit);
  for (auto e : {TrayIconEvent::Click, TrayIconEvent::Enter, TrayIconEvent::Move, TrayIconEvent::Leave})
    handle_tray_icon_event(f.windows, e);
  EXPECT_EQ(f.exits.size(), 1u);
  EXPECT_TRUE(f.windows.steps.empty());
  EXPECT_TRUE(f.log.empty());
}

}  // namespace
}  // namespace taveno::app
