// setup_app over a temporary data folder and a real store, with recording starters and tray.
#include "app/setup_hook.hpp"
#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"
#include "support/build_paths.hpp"

namespace taveno::app {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Keeps the spec it was given so tests can look at the tooltip and menu. With fail set it throws
// before storing anything, which leaves created empty.
struct RecordingTray final : platform::Tray {
  bool fail = false;
  std::optional<platform::TraySpec> created;
  void create(const platform::TraySpec& def) override {
    if (fail) throw std::runtime_error("could not create the tray icon");
    created = def;
  }
  void set_badge(const std::optional<std::string>&, std::uint32_t) override {}
};

// Stands in for the desktop's autostart entry. Reading the state and registering fail separately,
// because start-up reports them with different lines; set_enabled counts the call but does not
// change state.
struct FakeAutostart final : platform::Autostart {
  enum { Off, On, Unreadable } state = Off;
  bool fail_register = false;
  int registrations = 0;
  bool is_enabled() override {
    if (state == Unreadable) throw std::runtime_error("Permission denied");
    return state == On;
  }
  void set_enabled(bool) override {
    if (fail_register) throw std::runtime_error("Read-only file system");
    ++registrations;
  }
};

// Real file operations, with one rename made to fail.
struct FailingRenames final : services::SwapFiles {
  // Names are matched against the source file only, wherever it is being moved. A returned string
  // is the error and nullopt is success; a listed name fails without touching the disk, and others
  // go to the real rename.
  std::vector<std::string> failing;
  std::optional<std::string> rename(const fs::path& from, const fs::path& to) override {
    if (std::find(failing.begin(), failing.end(), from.filename().string()) != failing.end())
      return std::string("Permission denied");
    return SwapFiles::rename(from, to);
  }
};

// One start-up with its dependencies: a temporary data folder, recording fakes and a SetupDeps
// wired to them. deps holds pointers to sibling members and lambdas that capture this, so an
// instance must stay where it was built and not be copied or moved. tmp has to be declared before
// dir, which is initialised from it. Tests change the fakes or deps first and then call run().
struct StartUp {
  testkit::TempDataDir tmp;
  fs::path dir = tmp.data_dir();
  testkit::MemoryCredentialStore credentials;
  core::StateRegistry state;
  RecordingTray tray;
  FakeAutostart autostart;
  FailingRenames files;
  Lines log;
  Lines started;  // what was handed to the pool or a thread, in order, with the log length then
  SetupDeps deps;
  platform::DefaultIcon icon = platform::build_app_context({}).default_icon;

  StartUp() {
    deps.shell_data_dir = [this] { return dir; };
    deps.app_data_dir = [this] { return std::optional<fs::path>(dir); };
    deps.swap_files = &files;
    deps.credentials = &credentials;
    deps.state = &state;
    deps.tray = &tray;
    deps.autostart = &autostart;
    deps.icon = &icon;
    deps.log = [this](std::string_view l) { log.emplace_back(l); };
    // Tasks run at once on the calling thread, so the order in started is the order in which setup
    // handed them over, with no waiting needed.
    deps.spawn_task = [this](std::function<void()> t) { t(); };
    deps.start_thread = [this](const char* name, std::function<void()> t) {
      // The thread's name is recorded before its body runs, so "thread mcp-server" comes directly
      // before the entry of the task inside it.
      started.push_back(std::string("thread ") + name);
      t();
    };
    auto task = [this](std::string name) {
      // The log length is read when the task runs, not when it is built, so each entry tells how
      // far start-up had come at that moment.
      return [this, name] { started.push_back(name + " after " + std::to_string(log.size()) + " lines"); };
    };
    // The fifth entry is the one handed to start_thread, which adds a line of its own; a full run
    // therefore records eight entries for these seven tasks.
    deps.starters = {task("run_send_scheduler"),    task("run_maintenance"), task("fts_backfill_task"),
                     task("snippet_backfill_task"), task("mcp_http_server"), task("run_mcp_relay"),
                     task("run_engine_link_queue")};
  }

  std::optional<std::string> run() { return setup_app(deps); }

  // Creates a store with the current schema under a chosen file name. open_store takes a folder
  // and uses its own fixed file name, so the store is built in a work folder beside the data
  // folder and then renamed into place. The work folder carries the target's name, which keeps two
  // stores made in one test apart.
  void make_store(const fs::path& file, const std::string& sql) {
    const fs::path work = dir.parent_path() / ("work-" + file.filename().string());
    fs::create_directories(work);
    {
      // The inner block closes the connection before the rename. SQLite then folds its write-ahead
      // log into the main file, so moving that single file carries all the data.
      db::Connection c = db::open_store(work);
      db::init_schema(c);
      c.exec(sql);
    }
    fs::create_directories(file.parent_path());
    fs::rename(work / db::kStoreFileName, file);
  }

  // Reads through the store that setup published, not through the file, so it can be called only
  // after a run that got as far as publishing one.
  std::int64_t accounts_in_store() {
    auto store = state.get<db::Db>();
    return db::lock_db(*store, [](db::Connection& c) {
      db::Statement s = c.prepare("SELECT COUNT(*) FROM accounts");
      s.step();
      return s.column_int(0);
    });
  }
};

bool has_prefix(const Lines& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(SetupHook, FirstStartLinesAndPublishedStore) {
  StartUp s;
  // With no starters the log holds only what setup writes itself. Autostart is off in the fake and
  // adds no line either.
  s.deps.starters = {};
  ASSERT_EQ(s.run(), std::nullopt);
  // An assertion and not an expectation, since the checks below index into the log.
  ASSERT_EQ(s.log.size(), 8u) << ::testing::PrintToString(s.log);
  EXPECT_EQ(s.log[0], "setup: begin");
  EXPECT_EQ(s.log[1], "setup: app_data_dir = " + s.dir.string());
  EXPECT_TRUE(std::regex_match(s.log[2], std::regex("setup: db opened in [0-9]+ms"))) << s.log[2];
  // The memory map size is left open except that it may not be zero: the pattern wants a first
  // digit from 1 to 9.
  EXPECT_TRUE(std::regex_match(
      s.log[3],
      std::regex("store: page cache 64 MiB, memory map [1-9][0-9]* MiB, temporary tables in memory")))
      << s.log[3];
  EXPECT_EQ(s.log[4], "setup: store has accounts=0 messages=0");
  EXPECT_EQ(s.log[5], "setup: db state managed");
  EXPECT_EQ(s.log[6], "setup: tray icon ready");
  EXPECT_EQ(s.log[7], "setup: done");
  EXPECT_TRUE(fs::exists(s.dir / "tavenomail.db"));
  ASSERT_NE(s.state.get<db::Db>(), nullptr);
  ASSERT_TRUE(s.tray.created);
  EXPECT_EQ(s.tray.created->tooltip, "TavenoDesk \u2014 running, sequences active");
  ASSERT_EQ(s.tray.created->items.size(), 2u);
  EXPECT_EQ(s.tray.created->items[0].id, "open");
  EXPECT_EQ(s.tray.created->items[0].label, "Open TavenoDesk");
  EXPECT_EQ(s.tray.created->items[1].id, "quit");
  EXPECT_EQ(s.tray.created->items[1].label, "Quit \u2014 stops sending");
  // The tray takes its icon as a path, so the picture must already be on disk when the tray is
  // created.
  EXPECT_TRUE(fs::exists(s.tray.created->icon_png_path));
  EXPECT_TRUE(s.credentials.calls().size() == 2u);  // the two reads, nothing removed
}

// The mask also keeps the set-id and sticky bits, so a comparison with a plain mode fails if one
// of them is set.
fs::perms mode_of(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

// Sets the process umask for the guard's life.
struct Umask {
  mode_t old;
  // umask returns the mask it replaces, which is how the earlier value is obtained for the
  // destructor to put back.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(SetupHook, DataFolderAndStoreFilesAreTheUsersAlone) {
  constexpr auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  // Under 022 a new file would normally get mode 644 and a new folder 755. The stricter modes
  // expected below therefore have to come from start-up itself and not from the environment of the
  // test run.
  Umask umask(022);
  {
    StartUp s;
    s.deps.starters = {};
    ASSERT_EQ(s.run(), std::nullopt);
    EXPECT_EQ(mode_of(s.dir), fs::perms::owner_all);
    // SQLite keeps the -wal and -shm files while the store is open, so they are checked before s
    // goes out of scope and releases it.
    for (const char* name : {"tavenomail.db", "tavenomail.db-wal", "tavenomail.db-shm"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::exists(s.dir / name));
      EXPECT_EQ(mode_of(s.dir / name), owner_rw);
    }
  }
  // A store made open to others (a copy, an old version) is narrowed at the next start.
  StartUp s;
  s.deps.starters = {};
  s.make_store(s.dir / "tavenomail.db", "INSERT INTO accounts (name, email) VALUES ('a', 'a@x.test')");
  // make_store leaves only the main file, so empty side files are created here in order to have
  // something whose mode can be opened up.
  for (const char* name : {"tavenomail.db-wal", "tavenomail.db-shm"}) std::ofstream(s.dir / name).flush();
  for (const char* name : {"tavenomail.db", "tavenomail.db-wal", "tavenomail.db-shm"})
    fs::permissions(s.dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  fs::permissions(s.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(s.run(), std::nullopt);
  // The row is still there, so the existing store was narrowed in place and not swapped for a new
  // one.
  EXPECT_EQ(s.accounts_in_store(), 1);
  EXPECT_EQ(mode_of(s.dir), fs::perms::owner_all);
  for (const char* name : {"tavenomail.db", "tavenomail.db-wal", "tavenomail.db-shm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(s.dir / name), owner_rw);
  }
}

TEST(SetupHook, StagedBackupIsSwappedInAndLoggedTwice) {
  StartUp s;
  // The stores differ in their number of accounts, one in the current mail and two in the backup,
  // so a count of 2 at the end can only come from the backup.
  s.make_store(s.dir / "tavenomail.db", "INSERT INTO accounts(name, email) VALUES ('a', 'a@example.com');");
  s.make_store(s.dir / "tavenomail.restore-pending.db",
               "INSERT INTO accounts(name, email) VALUES ('b', 'b@example.com'), ('c', 'c@example.com');");
  ASSERT_EQ(s.run(), std::nullopt);
  std::string swapped, restored;
  const std::string swap_line = "restore: swapped in the backup. Previous mail kept at ";
  const std::string setup_line = "setup: restored from a backup; previous mail kept at ";
  for (const auto& l : s.log) {
    if (l.starts_with(swap_line)) swapped = l.substr(swap_line.size());
    if (l.starts_with(setup_line)) restored = l.substr(setup_line.size());
  }
  EXPECT_FALSE(swapped.empty());
  // The swap and the setup step each log where the previous mail went. Both must name the same
  // path, and the file must exist there, because the user has only these lines to find it by.
  EXPECT_EQ(swapped, restored);
  EXPECT_TRUE(fs::exists(swapped));
  EXPECT_EQ(s.accounts_in_store(), 2);
  EXPECT_TRUE(has_prefix(s.log, "setup: store has accounts=2 messages=0"));
}

// A backup written by an early version: messages in their first shape and the other tables with
// only the columns a backup must have. Staged through the command, swapped in and brought up to
// date by the next start.
TEST(SetupHook, AnOldBackupIsStagedSwappedInAndUpgraded) {
  StartUp s;
  s.make_store(s.dir / "tavenomail.db",
               "INSERT INTO accounts(name, email) VALUES ('now', 'now@example.com');");
  const fs::path backup = s.tmp.root() / "old.tavenodesk";
  {
    // The old messages table comes from a fixture script; the statements appended below add the
    // other tables in a narrow form. The block closes the connection, so the backup is a finished
    // file before it is staged.
    std::ifstream in(std::string(TAVENO_DB_FIXTURES) + "/old_messages.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    db::Connection c = db::Connection::open(backup.string(), db::kStoreOpenFlags);
    c.exec(sql.str() +
           "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT, email TEXT);"
           "INSERT INTO accounts(id, name, email) VALUES (1, 'Then', 'then@example.com');"
           "CREATE TABLE leads(id INTEGER PRIMARY KEY, email TEXT);"
           "INSERT INTO leads(id, email) VALUES (1, 'lead@example.com');"
           "CREATE TABLE sequences(id INTEGER PRIMARY KEY, lead_id INTEGER, status TEXT);"
           "INSERT INTO sequences(id, lead_id, status) VALUES (1, 1, 'active'), (2, 1, 'draft');");
  }
  auto app = std::make_shared<testkit::TestApp>();
  // Only the backup's path is passed, yet the run below has to find the staged copy in its own
  // data folder. The text "null" is the JSON reply of a command that returns no value.
  const auto staged = testkit::call_command("stage_restore", {{"path", backup.string()}}, app);
  ASSERT_EQ(staged.text, "null");

  ASSERT_EQ(s.run(), std::nullopt);
  EXPECT_TRUE(has_prefix(s.log, "restore: swapped in the backup. Previous mail kept at "));
  EXPECT_TRUE(has_prefix(s.log, "setup: restored from a backup; previous mail kept at "));
  EXPECT_TRUE(
      has_prefix(s.log, std::string("restore: 1 active sequence(s) paused \u2014 Paused after restoring")));
  auto store = s.state.get<db::Db>();
  // The upgraded messages table must have body_text. Of the two sequences only the active one is
  // paused and the draft keeps its status, which matches the count of 1 in the log line.
  db::lock_db(*store, [](db::Connection& c) {
    db::Statement cols =
        c.prepare("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name='body_text'");
    cols.step();
    EXPECT_EQ(cols.column_int(0), 1);
    // The inner SELECT puts the rows in id order before they are joined, so the string can be
    // compared as a whole.
    db::Statement seq =
        c.prepare("SELECT group_concat(status, ',') FROM (SELECT status FROM sequences ORDER BY id)");
    seq.step();
    EXPECT_EQ(seq.column_text(0), "paused,draft");
  });
  // Hands the published store to the command harness, so that list_messages reads the upgraded
  // mail the way the desk would and not just through direct SQL.
  app->registry.manage(store);
  const auto listed = testkit::call_command("list_messages", {{"folder", "INBOX"}}, app);
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_NE(listed.text.find("Old mail"), std::string::npos) << listed.text;
}

// A backup that passes its check but that the schema step cannot bring up to date: the start
// puts the previous mail back and goes on with it, keeping the backup beside it.
TEST(SetupHook, ABackupThatCannotBeUpgradedGivesThePreviousMailBack) {
  StartUp s;
  s.make_store(s.dir / "tavenomail.db",
               "INSERT INTO accounts(name, email) VALUES ('now', 'now@example.com');");
  {
    // Written straight to the staged name, without the staging command. The backup has the needed
    // tables but only narrow forms of them, so it gets past the first check and fails later, in
    // the schema step.
    db::Connection c =
        db::Connection::open((s.dir / "tavenomail.restore-pending.db").string(), db::kStoreOpenFlags);
    c.exec(
        "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT, email TEXT);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, folder TEXT NOT NULL, "
        "uid "
        "INTEGER NOT NULL, message_id TEXT, date_ts INTEGER);"
        "CREATE TABLE leads(id INTEGER PRIMARY KEY, email TEXT);"
        "CREATE TABLE sequences(id INTEGER PRIMARY KEY, lead_id INTEGER, status TEXT);"
        "CREATE TABLE pad(x BLOB); INSERT INTO pad VALUES (zeroblob(5000));");
  }
  ASSERT_EQ(s.run(), std::nullopt);
  EXPECT_TRUE(has_prefix(s.log, "restore: the backup could not be opened (database error: "));
  EXPECT_TRUE(has_prefix(s.log, "restore: previous mail back in place; the backup is kept at "));
  EXPECT_FALSE(has_prefix(s.log, "restore: 0 active"));
  // The backup's accounts table is empty, so a count of 1 can only be the previous mail.
  EXPECT_EQ(s.accounts_in_store(), 1);
  // Exactly one backup file must be kept. The extension test leaves out side files, since the
  // extension of a name ending in .db-wal is .db-wal and not .db.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(s.dir))
    kept += e.path().filename().string().starts_with("tavenomail.unusable-backup-") &&
            e.path().extension() == ".db";
  EXPECT_EQ(kept, 1);
}

TEST(SetupHook, SwapAndPutBackFailingEndsStartUpWithoutAFreshStore) {
  StartUp s;
  s.make_store(s.dir / "tavenomail.db", "INSERT INTO accounts(name, email) VALUES ('a', 'a@example.com');");
  s.make_store(s.dir / "tavenomail.restore-pending.db", "SELECT 1;");
  // The current mail is first moved aside, and then moving the staged backup into place fails
  // because of this entry. That makes setup try to put the mail back, which the wrapper below
  // makes fail too.
  s.files.failing = {"tavenomail.restore-pending.db"};
  // The put-back rename starts from the moved-aside name, whatever its stamp.
  struct AlsoAside final : services::SwapFiles {
    FailingRenames* inner;
    std::optional<std::string> rename(const fs::path& from, const fs::path& to) override {
      if (from.filename().string().starts_with("tavenomail.replaced-")) return std::string("Device busy");
      return inner->rename(from, to);
    }
  } also;
  // The wrapper passes other renames on through inner, so it must be set before the run.
  also.inner = &s.files;
  s.deps.swap_files = &also;
  const auto err = s.run();
  // The returned text is the reason start-up ended. It has to name the file where the mail was
  // left, because at this point nothing stands under the usual name.
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      std::regex_match(*err, std::regex("restore: the swap failed and the current mail could not be put "
                                        "back \\(Device busy\\)\\. It is kept at .*tavenomail\\.replaced-"
                                        "[0-9]{8}-[0-9]{6}\\.db\\.")))
      << *err;
  // Opening a new, empty store here would look to the user as if the mail had vanished, so neither
  // a file nor a published store may exist, and no task may have started.
  EXPECT_FALSE(fs::exists(s.dir / "tavenomail.db"));
  EXPECT_EQ(s.state.get<db::Db>(), nullptr);
  EXPECT_TRUE(s.started.empty());
}

TEST(SetupHook, GoogleClientCleanUp) {
  // Either half of a custom client, the id or the secret, triggers the clean-up. A refresh token
  // alone does not: it stays stored and nothing is logged.
  const struct {
    std::vector<std::string> stored;
    bool cleaned;
  } cases[] = {{{"client_id"}, true}, {{"client_secret"}, true}, {{"refresh_token"}, false}, {{}, false}};
  for (const auto& c : cases) {
    StartUp s;
    for (const auto& name : c.stored) s.credentials.put("TavenoMail-GCal", name, "x");
    ASSERT_EQ(s.run(), std::nullopt);
    const bool logged = has_prefix(
        s.log,
        "setup: removed a custom Google client from the keychain \u2014 Calendar needs signing in again");
    EXPECT_EQ(logged, c.cleaned);
    const auto calls = s.credentials.calls();
    const auto removes = std::count_if(calls.begin(), calls.end(), [](const auto& call) {
      return call.op == testkit::MemoryCredentialStore::Op::Remove;
    });
    // The clean-up makes three remove calls although only one entry was stored, so removing a name
    // that is absent must not stop start-up.
    EXPECT_EQ(removes, c.cleaned ? 3 : 0);
    EXPECT_EQ(s.credentials.entries().size(), c.cleaned ? 0u : c.stored.size());
  }
}

TEST(SetupHook, StartersRunInTableOrderAfterTheStoreIsPublished) {
  StartUp s;
  ASSERT_EQ(s.run(), std::nullopt);
  // The index plus one is the number of lines logged once the store is published. On a first start
  // that line has index 5, so the tasks report "after 6 lines": the store was published before
  // them, and nothing was logged in between.
  const auto managed = std::find(s.log.begin(), s.log.end(), "setup: db state managed") - s.log.begin() + 1;
  const std::string after = " after " + std::to_string(managed) + " lines";
  EXPECT_EQ(s.started,
            (Lines{"run_send_scheduler" + after, "run_maintenance" + after, "fts_backfill_task" + after,
                   "snippet_backfill_task" + after, "thread mcp-server", "mcp_http_server" + after,
                   "run_mcp_relay" + after, "run_engine_link_queue" + after}));
}

// What a closed desk left half done is settled on the published store before any task, and its
// own task is started after the pool starters; a settling that throws is one line.
TEST(SetupHook, WhatTheLastRunLeftIsSettledBeforeTheTasks) {
  StartUp s;
  // The hook does its settling when called and returns the follow-up task for setup to start
  // later. Comparing db with the registry shows that the store had been published by then.
  s.deps.left_behind = [&s](const std::shared_ptr<db::Db>& db) -> std::function<void()> {
    s.started.push_back(std::string("settled ") +
                        (db == s.state.get<db::Db>() ? "the published store" : "?"));
    return [&s] { s.started.push_back("refile"); };
  };
  ASSERT_EQ(s.run(), std::nullopt);
  ASSERT_GE(s.started.size(), 6u);
  EXPECT_EQ(s.started[0], "settled the published store");
  EXPECT_TRUE(s.started[1].starts_with("run_send_scheduler"));
  // Entries 1 to 4 are the four pool starters, so the returned task is started after them and
  // before the server thread.
  EXPECT_EQ(s.started[5], "refile");

  StartUp failing;
  failing.deps.left_behind = [](const std::shared_ptr<db::Db>&) -> std::function<void()> {
    throw core::AppError::db("disk I/O error");
  };
  ASSERT_EQ(failing.run(), std::nullopt);
  EXPECT_TRUE(has_prefix(failing.log, "setup: could not settle what the last run left unfinished: "));
  // Seven tasks and the thread's name make eight entries: failing to settle costs one log line, no
  // starter is skipped and no follow-up is added.
  EXPECT_EQ(failing.started.size(), 8u);
}

TEST(SetupHook, ServerThreadThatCannotStartIsLoggedAndStartUpGoesOn) {
  StartUp s;
  // This replacement throws without recording or running anything, like a system that has no room
  // for another thread.
  s.deps.start_thread = [](const char*, std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  ASSERT_EQ(s.run(), std::nullopt);
  EXPECT_TRUE(has_prefix(s.log, "mcp: could not start server thread: "));
  EXPECT_EQ(s.log.back(), "setup: done");
  // The name is 21 characters long, so the cut removes the " after N lines" part. Finding it last
  // shows that the starters after the failed thread still ran.
  EXPECT_EQ(s.started.back().substr(0, 21), "run_engine_link_queue");
}

TEST(SetupHook, AutostartLines) {
  const struct {
    // The enum in the fake has no name, so its type is taken from the member.
    decltype(FakeAutostart::state) state;
    bool fail;
    const char* line;  // nullptr: no "setup: autostart" line
  } cases[] = {
      {FakeAutostart::Off, false, nullptr},
      {FakeAutostart::On, false, "setup: autostart re-registered at the current exe path"},
      {FakeAutostart::On, true, "setup: autostart re-register FAILED: Read-only file system"},
      {FakeAutostart::Unreadable, false, "setup: autostart state unreadable: Permission denied"},
  };
  for (const auto& c : cases) {
    StartUp s;
    s.autostart.state = c.state;
    s.autostart.fail_register = c.fail;
    ASSERT_EQ(s.run(), std::nullopt);
    // Collecting all matching lines and comparing the whole list catches a repeated or extra line
    // as well as a missing one.
    Lines autostart_lines;
    for (const auto& l : s.log)
      if (l.starts_with("setup: autostart")) autostart_lines.push_back(l);
    EXPECT_EQ(autostart_lines, c.line ? Lines{c.line} : Lines{});
  }
}

TEST(SetupHook, DataFolderMismatchIsOneLine) {
  StartUp s;
  // The two folder lookups now disagree. That is reported once, with both paths in the line, and
  // start-up still succeeds.
  s.deps.app_data_dir = [] { return std::optional<fs::path>("/elsewhere/com.tavenolabs.tavenomail"); };
  ASSERT_EQ(s.run(), std::nullopt);
  EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(),
                          [](const std::string& l) { return l.starts_with("mcp: DATA DIR MISMATCH"); }),
            1);
  EXPECT_TRUE(has_prefix(s.log, "mcp: DATA DIR MISMATCH \u2014 gtk says " + s.dir.string() +
                                    " but mcp::data_dir() is /elsewhere/com.tavenolabs.tavenomail"));
}

TEST(SetupHook, FailingTrayEndsStartUpAfterTheStarters) {
  StartUp s;
  s.tray.fail = true;
  EXPECT_EQ(s.run(), "could not create the tray icon");
  // The tray comes after the starters, so the tasks are already running when it fails. The error
  // text is handed back word for word and the closing lines are not logged.
  EXPECT_EQ(s.started.size(), 8u);
  EXPECT_FALSE(has_prefix(s.log, "setup: tray icon ready"));
  EXPECT_FALSE(has_prefix(s.log, "setup: done"));
}

TEST(SetupHook, StoreThatCannotOpenEndsStartUpWithoutAFreshStore) {
  StartUp s;
  // A folder where the store file should be: SQLite cannot open it, and nothing may replace it.
  fs::create_directories(s.dir / "tavenomail.db");
  const auto err = s.run();
  ASSERT_TRUE(err);
  // The prefix marks the error as coming from the database layer; the rest is the library's own
  // wording and is left open.
  EXPECT_TRUE(err->starts_with("database error: ")) << *err;
  // The folder must still be there: setup may not clear the path to make room for a new store.
  EXPECT_TRUE(fs::is_directory(s.dir / "tavenomail.db"));
  EXPECT_EQ(s.state.get<db::Db>(), nullptr);
  EXPECT_TRUE(s.started.empty());
}

TEST(SetupHook, DataFolderThatCannotResolveEndsStartUp) {
  StartUp s;
  s.deps.shell_data_dir = []() -> fs::path { throw std::runtime_error("unknown path"); };
  EXPECT_EQ(s.run(), "unknown path");
  // The whole log is compared, so nothing else may be logged once the folder lookup has thrown;
  // the exception's text becomes the returned reason.
  EXPECT_EQ(s.log, Lines{"setup: begin"});
}

}  // namespace
}  // namespace taveno::app
