// Notifications and the taskbar badge through the command table, over recording stand-ins for
// the shell's notifier and tray; the identity each process registers once; the built-in art.
#include "services/desktop_notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/png_image.hpp"
#include "platform/shell.hpp"
#include "services/desk_images.hpp"
#include "services/file_text.hpp"
#include "services/settings_harness.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::file_bytes;
using testkit::text_of;
using testkit::write_file;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct RecordingNotifier final : platform::Notifier {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> shown;
  std::string refusal;  // thrown when set
  void show(const std::string& title, const std::string& body, std::function<void()> on_activated) override {
    // Thrown before anything is recorded, so a refused toast neither appears in shown nor runs its
    // callback.
    if (!refusal.empty()) throw std::runtime_error(refusal);
    std::lock_guard<std::mutex> g(m);
    shown.emplace_back(title, body);
    // Acts as a user who clicks every toast at once. The callback runs while m is held, so it must
    // not call show on this notifier again.
    on_activated();
  }
};

// Keeps the arguments of each badge call as a pair; an empty first half means the badge was
// cleared. There is no lock here, unlike in the notifier.
struct RecordingTray final : platform::Tray {
  std::vector<std::pair<std::optional<std::string>, std::uint32_t>> badges;
  void create(const platform::TraySpec&) override {}
  void set_badge(const std::optional<std::string>& png, std::uint32_t count) override {
    badges.emplace_back(png, count);
  }
};

// Builds a command desk whose notification files all land under its own directory. Member order
// matters: the paths are computed from desk, and entry from data_home, so those must be declared
// first.
struct NotifyDesk {
  testkit::DeskCalls desk;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  fs::path data_home = desk.dir.root() / "share";
  fs::path system_dir = desk.dir.root() / "system";
  fs::path entry = data_home / "applications" / kDesktopEntryName;
  fs::path icon = desk.dir.data_dir() / "tavenodesk-notify.png";
  int activations = 0;

  // The environment is set before any command runs, so the lookup of desktop entries stays inside
  // the test's directory. With publish false the registry gets no notifier, tray or activation
  // handler from here.
  explicit NotifyDesk(bool publish = true) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system_dir.c_str(), 1);
    if (!publish) return;
    desk.app->registry.manage<platform::Notifier>(notifier);
    desk.app->registry.manage<platform::Tray>(tray);
    // The handler captures this, so the fixture must stay in place, neither moved nor copied, for
    // as long as commands can run.
    desk.app->registry.manage(
        std::make_shared<NoticeActivation>(NoticeActivation{[this] { ++activations; }}));
  }
  testkit::Outcome notify(const std::string& title = "New mail", const std::string& body = "<b>x</b>") {
    return desk.call("notify", {{"title", title}, {"body", body}});
  }
};

TEST(Notify, TheFirstToastRegistersTheIdentityOnceAndEveryToastIsShown) {
  NotifyDesk d;
  ASSERT_EQ(d.notify().text, "null");
  // The logo is the built-in 128 x 128 image; the entry names it and the executable.
  EXPECT_EQ(file_bytes(d.icon), std::string(desk_logo_png()));
  // Read into a string now, because the file itself is deleted before the second toast.
  const std::string entry = file_bytes(d.entry);
  EXPECT_NE(
      entry.find("[Desktop Entry]\nType=Application\nName=TavenoDesk\nIcon=" + d.icon.string() + "\nExec=\""),
      std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos);
  fs::remove(d.icon);
  fs::remove(d.entry);
  ASSERT_EQ(d.notify("Second", "plain").text, "null");
  // Registered once per process: what was deleted stays deleted until the next start.
  EXPECT_FALSE(fs::exists(d.icon));
  EXPECT_FALSE(fs::exists(d.entry));
  EXPECT_EQ(d.notifier->shown, (std::vector<std::pair<std::string, std::string>>{{"New mail", "<b>x</b>"},
                                                                                 {"Second", "plain"}}));
  // One activation per toast: the callback passed with the second toast works even though no
  // registration took place for it.
  EXPECT_EQ(d.activations, 2);
  EXPECT_EQ(count_of(testkit::debug_log_text(), "toast: identity registered as TavenoDesk"), 1);
}

TEST(Notify, APackagesOwnEntryIsNeverShadowed) {
  NotifyDesk d;
  // A desktop entry in XDG_DATA_HOME takes precedence over one of the same name in XDG_DATA_DIRS,
  // so writing the user's copy would hide the package's. The icon is still written and the
  // identity still counts as registered.
  fs::create_directories(d.system_dir / "applications");
  std::ofstream(d.system_dir / "applications" / kDesktopEntryName) << "[Desktop Entry]\n";
  ASSERT_EQ(d.notify().text, "null");
  EXPECT_FALSE(fs::exists(d.entry));
  EXPECT_TRUE(fs::exists(d.icon));
  EXPECT_EQ(count_of(testkit::debug_log_text(), "toast: identity registered as TavenoDesk"), 1);
}

TEST(Notify, AnIdentityThatCannotBeWrittenStillShowsTheToastAndIsNotTriedAgain) {
  NotifyDesk d;
  // A file where the entry's folder should be: no folder can be made there, even as root.
  fs::create_directories(d.data_home);
  std::ofstream(d.data_home / "applications") << "not a folder";
  ASSERT_EQ(d.notify().text, "null");
  // The second toast shows that the failed attempt is remembered: two toasts are recorded below,
  // but the failure is logged once.
  ASSERT_EQ(d.notify().text, "null");
  EXPECT_EQ(d.notifier->shown.size(), 2u);
  const std::string log = testkit::debug_log_text();
  EXPECT_EQ(
      count_of(log,
               "toast: could not register the notification identity \u2014 toasts will show the previous "
               "name and icon. "),
      1)
      << log;
  EXPECT_EQ(count_of(log, "toast: identity registered"), 0);
}

TEST(Notify, ARefusedToastIsTheNotificationServicesText) {
  NotifyDesk d;
  d.notifier->refusal = "The name org.freedesktop.Notifications was not provided by any .service files";
  const auto out = d.notify();
  EXPECT_FALSE(out.ok);
  // The error arrives as a JSON string, so it is parsed before the comparison; the notifier's own
  // words follow the "notification error: " prefix unchanged.
  EXPECT_EQ(
      json::parse(out.text),
      "notification error: The name org.freedesktop.Notifications was not provided by any .service files");
}

// Starts with the genuine eight-byte PNG signature, so a check of the signature alone would accept
// it and only real decoding fails.
std::string_view corrupt_images(std::uint32_t) {
  return "\x89PNG\r\n\x1a\nnot really";
}

// Covers three ways to clear the badge, namely a missing, null or zero count, and the limit on
// images: 4000 uses the image for 10, yet the tray still receives 4000 as the count.
TEST(TaskbarBadge, CountsPickTheirImageAndZeroClears) {
  NotifyDesk d;
  struct Case {
    json args;
    std::optional<std::uint32_t> image;  // the count whose image is expected; none: cleared
    std::uint32_t count;
  } cases[] = {
      {json::object(), std::nullopt, 0},
      {{{"count", nullptr}}, std::nullopt, 0},
      {{{"count", 0}}, std::nullopt, 0},
      {{{"count", 1}}, 1, 1},
      {{{"count", 9}}, 9, 9},
      {{{"count", 10}}, 10, 10},
      {{{"count", 4000}}, 10, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Emptied for each case, so the size check proves that every command reaches the tray exactly
    // once, even when it clears the badge.
    d.tray->badges.clear();
    EXPECT_EQ(d.desk.call("set_taskbar_badge", c.args).text, "null");
    // Must be an ASSERT: the lines below index the first element, which would not exist if the
    // tray had not been called.
    ASSERT_EQ(d.tray->badges.size(), 1u);
    EXPECT_EQ(d.tray->badges[0].second, c.count);
    if (c.image)
      EXPECT_EQ(d.tray->badges[0].first, std::string(badge_png(*c.image)));
    else
      EXPECT_FALSE(d.tray->badges[0].first);
  }
  EXPECT_NE(badge_png(1), badge_png(9));
  EXPECT_EQ(badge_png(10), badge_png(4000));
  // A negative count makes the command fail; it is not treated as zero.
  EXPECT_FALSE(d.desk.call("set_taskbar_badge", {{"count", -1}}).ok);

  // An image that does not decode is logged and leaves the tray as it was.
  d.tray->badges.clear();
  // The replacement is not tied to this fixture, so it is undone straight after the one call that
  // needs it and before the checks, keeping later badge lookups on the built-in images.
  detail::set_badge_images(corrupt_images);
  EXPECT_EQ(d.desk.call("set_taskbar_badge", {{"count", 3}}).text, "null");
  detail::set_badge_images(nullptr);
  EXPECT_TRUE(d.tray->badges.empty());
  EXPECT_NE(testkit::debug_log_text().find("taskbar badge: could not decode the overlay image. "),
            std::string::npos);
}

// A missing tray is not an error: the command still answers null, and it logs nothing about the
// badge.
TEST(TaskbarBadge, WithoutATrayNothingHappens) {
  NotifyDesk d(false);
  EXPECT_EQ(d.desk.call("set_taskbar_badge", {{"count", 5}}).text, "null");
  EXPECT_EQ(testkit::debug_log_text().find("taskbar badge"), std::string::npos);
}

TEST(DeskImages, EveryImageDecodesToItsSizeWithTransparentCorners) {
  struct Case {
    std::string_view png;
    int size;
  };
  std::vector<Case> cases = {{desk_logo_png(), 128}};
  // Ten badges join the logo, making eleven images. Ten is the last count worth trying, since
  // larger ones reuse its image.
  for (std::uint32_t n = 1; n <= 10; ++n) cases.push_back({badge_png(n), 32});
  for (const auto& c : cases) {
    const platform::RgbaImage img = platform::decode_png(c.png);
    EXPECT_EQ(img.width, c.size);
    EXPECT_EQ(img.height, c.size);
    // For a 32-pixel badge these are (0,0), (31,0), (0,31) and (31,31); index 3 of a pixel is its
    // alpha.
    for (auto [x, y] : {std::pair{0, 0}, {c.size - 1, 0}, {0, c.size - 1}, {c.size - 1, c.size - 1}})
      EXPECT_EQ(img.at(x, y)[3], 0) << x << "," << y;
  }
  // The badge disc is #D6263F, opaque, just inside its top edge.
  const platform::RgbaImage nine = platform::decode_png(badge_png(9));
  // Column 16 is the middle of the 32-pixel width, and row 3 lies above the digit, so the disc's
  // own colour is sampled here.
  const std::uint8_t* p = nine.at(16, 3);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0xD6, 0x26, 0x3F, 255}));
  // The digit is white, at the middle.
  const std::uint8_t* mid = platform::decode_png(badge_png(1)).at(16, 16);
  EXPECT_EQ((std::vector<int>{mid[0], mid[1], mid[2]}), (std::vector<int>{255, 255, 255}));
}

}  // namespace
}  // namespace taveno::services
