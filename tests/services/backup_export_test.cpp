// "Save a backup" and its folder, called through the desk's command table over real stores.
#include "services/backup_export.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/clock.hpp"
#include "db/db.hpp"
#include "services/backup_restore.hpp"
#include "services/desk_doubles.hpp"
#include "services/settings_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/file_write_watch.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exports backups through the command table and checks where they land, what they hold and what
// remains after a failure or a kill. ExportDesk points HOME and the config folder into a temporary
// tree, fixes the clock and fills a small store, so file names and counts are known in advance.
// Commands answer with JSON text, which text_of decodes, and validate_backup_file confirms that a
// written file is a whole backup. The file-write watch makes writes fail, or marks them as the
// points where the crash harness kills.
constexpr std::int64_t kNow = 1767225600 + 3723;  // 2026-01-01 01:02:03 UTC
// The name goes down to the minute: 3723 seconds past midnight is 01:02:03, which gives 0102. Two
// exports within one minute therefore want the same name.
constexpr const char* kBackupName = "TavenoDesk-backup-20260101-0102.tavenodesk";

std::string text_of(const testkit::Outcome& out) {
  return json::parse(out.text).get<std::string>();
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A desk whose home may or may not have a Desktop, with rows worth backing up.
struct ExportDesk {
  testkit::DeskCalls desk;
  // The fake clock counts milliseconds, kNow seconds.
  testkit::FakeClock clock{kNow * 1000};
  // Declared after clock, so it is destroyed first and the installed clock does not outlive the
  // object behind it.
  testkit::ScopedClock scoped{clock};
  std::shared_ptr<testkit::StandInDialogs> dialogs = std::make_shared<testkit::StandInDialogs>();
  fs::path home = desk.dir.root() / "home";
  fs::path desktop = home / "Desktop";

  explicit ExportDesk(bool with_desktop = true) {
    fs::create_directories(home);
    if (with_desktop) fs::create_directories(desktop);
    ::setenv("HOME", home.c_str(), 1);
    // No user-dirs.dirs: GLib names $HOME/Desktop.
    ::setenv("XDG_CONFIG_HOME", (desk.dir.root() / "config").c_str(), 1);
    desk.app->registry.manage<platform::Dialogs>(dialogs);
    // The counts checked later come from here: one account, two messages, one lead, and 1700000500
    // as the newest message date.
    desk.exec(
        "INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'a@example.com');"
        "INSERT INTO messages(account_id, folder, uid, date_ts, subject) VALUES (1, 'INBOX', 1, 1700000000, "
        "'s1'),"
        " (1, 'INBOX', 2, 1700000500, 's2');"
        "INSERT INTO leads(email) VALUES ('l@example.com');");
  }

  testkit::Outcome call(const std::string& name) { return desk.call(name); }

  // Matches by prefix, so a leftover temporary file that starts with the backup name shows up too.
  // Sorted, because directory order is not defined.
  std::vector<std::string> backups_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind("TavenoDesk-backup-", 0) == 0)
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ExportData, NoSettingWritesAPrivateBackupOnTheDesktopThatValidates) {
  ExportDesk d;
  const auto out = d.call("export_data");
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path file = d.desktop / kBackupName;
  EXPECT_EQ(text_of(out), file.string());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone, since the file holds the whole mail archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const BackupInfo info = validate_backup_file(file);
  EXPECT_EQ(info.messages, 2);
  EXPECT_EQ(info.accounts, 1);
  EXPECT_EQ(info.leads, 1);
  EXPECT_EQ(info.newestMessage, 1700000500);
  EXPECT_EQ(d.backups_in(d.desktop), std::vector<std::string>{kBackupName});

  // The same minute again: refused, the first file untouched; a minute later a second file.
  const std::string first = file_bytes(file);
  // The extra lead makes a second backup differ from the first, so the byte comparison would
  // notice an overwrite.
  d.desk.exec("INSERT INTO leads(email) VALUES ('m@example.com')");
  const auto again = d.call("export_data");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(text_of(again),
            "A backup from this minute already exists in " + d.desktop.string() + ". Try again in a moment.");
  EXPECT_EQ(file_bytes(file), first);
  // Moves 01:02:03 to 01:03:03, which changes the minute in the name to 0103.
  d.clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(d.call("export_data").ok);
  EXPECT_EQ(d.backups_in(d.desktop),
            (std::vector<std::string>{kBackupName, "TavenoDesk-backup-20260101-0103.tavenodesk"}));
}

TEST(ExportData, AFolderThatIsGoneFallsBackToTheDesktopAndStaysSet) {
  ExportDesk d;
  const fs::path gone = d.desk.dir.root() / "gone";
  d.desk.exec("INSERT INTO settings(key, value) VALUES ('backup_folder', '" + gone.string() + "')");
  const auto out = d.call("export_data");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(text_of(out), (d.desktop / kBackupName).string());
  // The fallback applies to this one export; the stored setting keeps the folder, which may come
  // back later.
  EXPECT_EQ(d.call("backup_folder").text, json(gone.string()).dump());
}

TEST(ExportData, WithoutADesktopTheBackupGoesToTheDataFolder) {
  ExportDesk d(/*with_desktop=*/false);
  const auto out = d.call("export_data");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(text_of(out), (d.desk.dir.data_dir() / kBackupName).string());
  // The export must not create a Desktop folder of its own.
  EXPECT_FALSE(fs::exists(d.desktop));
}

TEST(BackupFolder, PickShowCancelRefuseAndClear) {
  ExportDesk d;
  const fs::path chosen = d.desk.dir.root() / "backups";
  fs::create_directories(chosen);
  const fs::path a_file = d.desk.dir.root() / "a-file";
  std::ofstream(a_file) << "x";

  EXPECT_EQ(d.call("backup_folder").text, "null");
  // One answer serves one dialog. The next pick finds none queued and counts as cancelled, which
  // is why it returns null.
  d.dialogs->answer(platform::DialogAnswer::path(chosen.string()));
  EXPECT_EQ(d.call("pick_backup_folder").text, json(chosen.string()).dump());
  EXPECT_EQ(d.call("backup_folder").text, json(chosen.string()).dump());

  // Cancelled, not local, not a folder: the earlier choice stays.
  EXPECT_EQ(d.call("pick_backup_folder").text, "null");
  d.dialogs->answer(platform::DialogAnswer::error("not a local path"));
  const auto remote = d.call("pick_backup_folder");
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(text_of(remote), "Couldn't use that folder \u2014 not a local path");
  d.dialogs->answer(platform::DialogAnswer::path(a_file.string()));
  EXPECT_EQ(text_of(d.call("pick_backup_folder")), "That is not a folder TavenoDesk can write to.");
  // Neither the cancelled pick nor the two refused ones may overwrite the stored folder.
  EXPECT_EQ(d.call("backup_folder").text, json(chosen.string()).dump());
  for (const auto& asked : d.dialogs->asked())
    EXPECT_EQ(asked, "folder: Where should TavenoDesk save your backups?");

  const auto out = d.call("export_data");
  EXPECT_EQ(text_of(out), (chosen / kBackupName).string());

  EXPECT_EQ(d.call("clear_backup_folder").text, "null");
  EXPECT_EQ(d.call("backup_folder").text, "null");
  // Clearing an already cleared setting succeeds as well.
  EXPECT_EQ(d.call("clear_backup_folder").text, "null");
}

TEST(BackupCommands, APoisonedLockAnswersStoreBusy) {
  ExportDesk d;
  // An exception that leaves the callback poisons the lock, and the commands called after it find
  // the store unusable.
  EXPECT_THROW(db::lock_db(*d.desk.store, [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Queued so that pick_backup_folder would have a valid folder to store if it got as far as the
  // dialog.
  d.dialogs->answer(platform::DialogAnswer::path(d.desktop.string()));
  for (const char* name : {"export_data", "backup_folder", "pick_backup_folder", "clear_backup_folder"}) {
    const auto out = d.call(name);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.text, "\"store busy\"") << name;
  }
  EXPECT_TRUE(d.backups_in(d.desktop).empty());
}

// A file layer that runs out of room part-way: the answer says so and no file is left under
// any backup name, nor a temporary one.
TEST(ExportData, AWriteFailureLeavesNoFile) {
  ExportDesk d;
  // The hex text of 200000 random bytes is 400000 characters, so the backup takes many writes and
  // the failure falls inside the copy.
  d.desk.exec("INSERT INTO settings(key, value) VALUES ('bulk', hex(randomblob(200000)))");
  testkit::watch_file_writes("TavenoDesk-backup-", 3);
  const auto out = d.call("export_data");
  ASSERT_FALSE(out.ok);
  const std::string text = text_of(out);
  EXPECT_TRUE(text.starts_with("Couldn't write the backup (")) << text;
  EXPECT_TRUE(text.ends_with(
      "). Check there is enough free space \u2014 the file is about the size of your mail archive."))
      << text;
  EXPECT_TRUE(d.backups_in(d.desktop).empty());

  // The same minute once there is room again: the backup is written.
  testkit::watch_file_writes("TavenoDesk-backup-");
  ASSERT_TRUE(d.call("export_data").ok);
  EXPECT_EQ(d.backups_in(d.desktop), std::vector<std::string>{kBackupName});
}

// Killed before each of its writes (the copy's pages included): the store stays whole, a file
// under the final name is always a complete backup, and the next export clears what was left.
TEST(ExportData, KilledAtEveryWrite) {
  ExportDesk d;
  // Adds 60000 characters of data, hence more pages and more points at which to kill the export.
  d.desk.exec("INSERT INTO settings(key, value) VALUES ('bulk', hex(randomblob(30000)))");
  const fs::path store = d.desk.dir.data_dir() / db::kStoreFileName;
  const fs::path file = d.desktop / kBackupName;
  auto scenario = [&] {
    testkit::watch_file_writes("TavenoDesk-backup-");
    // Opens a connection of its own: a SQLite connection must not be carried into another process,
    // and the run that gets killed should not depend on the desk's.
    db::Db db(db::open_store(d.desk.dir.data_dir()));
    export_backup(db, default_backup_places());
  };
  const std::size_t kills = testkit::CrashHarness::kill_at_every_step(
      [&] {
        // Clears earlier backups before a run, because a file from the same minute would make the
        // export refuse.
        std::error_code ec;
        for (const auto& name : d.backups_in(d.desktop)) fs::remove(d.desktop / name, ec);
      },
      scenario,
      [&](std::size_t n, const testkit::CrashRun& run) {
        SCOPED_TRACE("killed at " + testkit::describe_stop(run) + ", kill " + std::to_string(n));
        EXPECT_EQ(testkit::store_integrity(store), "ok");
        // The final name may be absent after a kill, but if it exists it must already be complete.
        if (fs::exists(file)) {
          EXPECT_EQ(validate_backup_file(file).messages, 2);
        }
        const auto out = d.call("export_data");
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(validate_backup_file(file).messages, 2);
        // Exactly one name: nothing the killed run left under the prefix survives the next export.
        EXPECT_EQ(d.backups_in(d.desktop), std::vector<std::string>{kBackupName});
      });
  // Guards against a run that passes because the harness found hardly any writes to stop at.
  EXPECT_GT(kills, 10u);
}

}  // namespace
}  // namespace taveno::services
