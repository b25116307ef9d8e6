// The backup check against real SQLite files, and the start-time swap with its failures.
#include "services/backup_restore.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;

// A store as the desk writes it, moved to `file`, after `sql` ran on it.
void make_store(const fs::path& file, const std::string& sql = "") {
  const fs::path work = file.parent_path() / ("work-" + file.filename().string());
  fs::create_directories(work);
  {
    db::Connection c = db::open_store(work);
    db::init_schema(c);
    if (!sql.empty()) c.exec(sql);
  }
  fs::rename(work / db::kStoreFileName, file);
  fs::remove_all(work);
}

std::string refusal(const fs::path& file) {
  try {
    validate_backup_file(file);
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Other);
    return e.what();
  }
  return "accepted";
}

void write_bytes(const fs::path& file, std::size_t n, char fill = 'x') {
  std::ofstream(file, std::ios::binary) << std::string(n, fill);
}

struct Folder {
  testkit::TempDataDir tmp;
  fs::path dir = tmp.data_dir();
  Folder() { fs::create_directories(dir); }
};

TEST(ValidateBackup, AcceptsADeskStoreAndReadsItsCounts) {
  Folder f;
  const fs::path file = f.dir / "TavenoDesk-backup-2026-01-01-1200.tavenodesk";
  make_store(
      file,
      "INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'a@example.com'), (2, 'B', 'b@example.com');"
      "INSERT INTO messages(account_id, folder, uid, date_ts) VALUES (1, 'INBOX', 1, 1700000000),"
      " (1, 'INBOX', 2, 1700000500), (2, 'INBOX', 1, 1600000000);"
      "INSERT INTO leads(email) VALUES ('l@example.com');");
  const BackupInfo info = validate_backup_file(file);
  EXPECT_EQ(info.path, file.string());
  EXPECT_EQ(info.fileName, "TavenoDesk-backup-2026-01-01-1200.tavenodesk");
  EXPECT_EQ(info.messages, 3);
  EXPECT_EQ(info.accounts, 2);
  EXPECT_EQ(info.leads, 1);
  EXPECT_EQ(info.newestMessage, 1700000500);
  const auto j = backup_info_json(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "fileName", "sizeMb", "messages", "accounts", "leads",
                                            "newestMessage"}));
}

TEST(ValidateBackup, EmptyMessagesGiveNullNewest) {
  Folder f;
  const fs::path file = f.dir / "b.tavenodesk";
  make_store(file);
  const BackupInfo info = validate_backup_file(file);
  EXPECT_EQ(info.messages, 0);
  EXPECT_FALSE(info.newestMessage.has_value());
  EXPECT_TRUE(backup_info_json(info)["newestMessage"].is_null());
}

TEST(ValidateBackup, SizeInMebibytesWithOneDecimal) {
  // Padding a real store to an exact size: SQLite ignores bytes past its last page.
  const struct {
    std::uintmax_t bytes;
    double mb;
  } cases[] = {{1'100'000, 1.0}, {1'153'434, 1.1}};
  for (const auto& c : cases) {
    Folder f;
    const fs::path file = f.dir / "b.tavenodesk";
    make_store(file);
    fs::resize_file(file, c.bytes);
    EXPECT_DOUBLE_EQ(validate_backup_file(file).sizeMb, c.mb) << c.bytes;
  }
}

TEST(ValidateBackup, Refusals) {
  Folder f;
  const fs::path d = f.dir;
  write_bytes(d / "4095.bin", 4095);
  write_bytes(d / "4096.bin", 4096);
  write_bytes(d / "text.txt", 10 * 1024, 'a');
  make_store(d / "no_sequences.db", "DROP TABLE sequences;");
  make_store(
      d / "leads_without_email.db",
      "DROP TABLE leads; CREATE TABLE leads(id INTEGER PRIMARY KEY, name TEXT);"
      "INSERT INTO leads(name) SELECT hex(randomblob(400)) FROM (SELECT 1 UNION SELECT 2 UNION SELECT 3);");
  make_store(
      d / "messages_without_uid.db",
      "DROP TABLE messages; CREATE TABLE messages(id INTEGER PRIMARY KEY, account_id INTEGER, folder TEXT, "
      "message_id TEXT);");
  {
    // A table's root page overwritten: the header is fine, the tree is not.
    make_store(d / "damaged.db");
    std::fstream io(d / "damaged.db", std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(4096 * 3);
    const std::string junk(2000, '\x7f');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  EXPECT_TRUE(refusal(d / "missing.db").starts_with("Couldn't read that file \u2014 "));
  EXPECT_EQ(refusal(d / "4095.bin"),
            "That file is too small to be an TavenoDesk backup. It may not have finished downloading.");
  // 4096 bytes passes the size check and fails a later one.
  EXPECT_EQ(refusal(d / "4096.bin"), "Couldn't read that backup \u2014 file is not a database");
  EXPECT_EQ(refusal(d / "text.txt"), "Couldn't read that backup \u2014 file is not a database");
  EXPECT_EQ(
      refusal(d / "no_sequences.db"),
      "That's a database, but not an TavenoDesk one. Choose the .tavenodesk file you saved with \"Save a "
      "backup\".");
  EXPECT_EQ(
      refusal(d / "leads_without_email.db"),
      "That file looks like a database but not like an TavenoDesk backup: its \"leads\" is missing something "
      "TavenoDesk needs. Nothing has been changed. Choose the .tavenodesk file you saved with \"Save a "
      "backup\".");
  EXPECT_NE(refusal(d / "messages_without_uid.db").find("its \"messages\" is missing"), std::string::npos);
  const std::string damaged = refusal(d / "damaged.db");
  EXPECT_TRUE(damaged ==
                  "That backup is damaged, so it hasn't been used. Keep it, and try another copy if you "
                  "have one \u2014 nothing on this computer has been changed." ||
              damaged.starts_with("Couldn't read that backup \u2014 "))
      << damaged;
}

TEST(ReplacedStoreName, StampOrPrevious) {
  EXPECT_EQ(replaced_store_name(1767225600 + 3723), "tavenomail.replaced-20260101-010203.db");
  EXPECT_EQ(replaced_store_name(INT64_MAX), "tavenomail.replaced-previous.db");
}

// ---- the swap ----------------------------------------------------------------------------

// Real file operations, with chosen renames made to fail.
class ScriptedFiles : public SwapFiles {
 public:
  std::set<std::string> failing_renames_from;  // file names whose rename fails
  bool checkpoint_fails = false;
  std::optional<std::string> rename(const fs::path& from, const fs::path& to) override {
    if (failing_renames_from.count(from.filename().string())) return std::string("Permission denied");
    return SwapFiles::rename(from, to);
  }
  std::optional<std::string> checkpoint(const fs::path& store) override {
    if (checkpoint_fails) return std::string("database is locked");
    return SwapFiles::checkpoint(store);
  }
};

struct SwapFixture {
  Folder f;
  testkit::FakeClock clock{(1767225600LL + 3723) * 1000};
  std::vector<std::string> log;
  ScriptedFiles files;
  fs::path store = f.dir / "tavenomail.db";
  fs::path staged = f.dir / "tavenomail.restore-pending.db";
  fs::path aside = f.dir / "tavenomail.replaced-20260101-010203.db";

  SwapFixture() { core::install_clock(&clock); }
  ~SwapFixture() { core::install_clock(nullptr); }

  RestoreResult run() {
    return apply_staged_restore(f.dir, files, [this](std::string_view l) { log.emplace_back(l); });
  }
  static std::int64_t accounts_in(const fs::path& file) {
    db::Connection c = db::open_store_readonly(file);
    db::Statement s = c.prepare("SELECT COUNT(*) FROM accounts");
    s.step();
    return s.column_int(0);
  }
};

constexpr const char* kOneAccount = "INSERT INTO accounts(name, email) VALUES ('Old', 'old@example.com');";
constexpr const char* kTwoAccounts =
    "INSERT INTO accounts(name, email) VALUES ('B1', 'b1@example.com'), ('B2', 'b2@example.com');";

TEST(StagedRestore, NothingStagedDoesNothing) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.moved_aside);
  EXPECT_FALSE(r.fatal);
  EXPECT_TRUE(s.log.empty());
}

TEST(StagedRestore, SuccessKeepsThePreviousStoreAndDropsItsCompanions) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  make_store(s.staged, kTwoAccounts);
  write_bytes(fs::path(s.store.string() + "-shm"), 100);
  const RestoreResult r = s.run();
  ASSERT_TRUE(r.moved_aside);
  EXPECT_EQ(*r.moved_aside, s.aside);
  EXPECT_EQ(s.log, std::vector<std::string>{"restore: swapped in the backup. Previous mail kept at " +
                                            s.aside.string()});
  EXPECT_FALSE(fs::exists(s.staged));
  EXPECT_FALSE(fs::exists(s.store.string() + "-wal"));
  EXPECT_FALSE(fs::exists(s.store.string() + "-shm"));
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 2);
  EXPECT_EQ(SwapFixture::accounts_in(s.aside), 1);
}

TEST(StagedRestore, NoStoreYetTheStagedFileBecomesTheStore) {
  SwapFixture s;
  make_store(s.staged, kTwoAccounts);
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 2);
  EXPECT_FALSE(fs::exists(s.staged));
}

TEST(StagedRestore, RefusedBackupIsDeletedAndTheStoreKept) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  write_bytes(s.staged, 100);
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.moved_aside);
  EXPECT_EQ(s.log,
            std::vector<std::string>{
                "restore: staged backup failed its final check (That file is too small to be an TavenoDesk "
                "backup. It may not have finished downloading.) \u2014 left the current mail alone."});
  EXPECT_FALSE(fs::exists(s.staged));
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 1);
}

TEST(StagedRestore, MoveAsideFailsNothingChanges) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  make_store(s.staged, kTwoAccounts);
  s.files.failing_renames_from = {"tavenomail.db"};
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.moved_aside);
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(s.log,
            std::vector<std::string>{"restore: could not move the current mail aside (Permission denied) "
                                     "\u2014 nothing was changed."});
  EXPECT_TRUE(fs::exists(s.staged));
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 1);
}

TEST(StagedRestore, SwapFailsTheOriginalGoesBack) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  make_store(s.staged, kTwoAccounts);
  s.files.failing_renames_from = {"tavenomail.restore-pending.db"};
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.moved_aside);
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(s.log, std::vector<std::string>{
                       "restore: swap failed (Permission denied) \u2014 putting the original back."});
  EXPECT_TRUE(fs::exists(s.staged));
  EXPECT_FALSE(fs::exists(s.aside));
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 1);
}

TEST(StagedRestore, SwapAndPutBackBothFailStopsStartUp) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  make_store(s.staged, kTwoAccounts);
  s.files.failing_renames_from = {"tavenomail.restore-pending.db", s.aside.filename().string()};
  const RestoreResult r = s.run();
  ASSERT_TRUE(r.fatal);
  EXPECT_EQ(*r.fatal,
            "restore: the swap failed and the current mail could not be put back (Permission denied). "
            "It is kept at " +
                s.aside.string() + ".");
  EXPECT_FALSE(fs::exists(s.store));
  EXPECT_TRUE(fs::exists(s.aside));
  EXPECT_TRUE(fs::exists(s.staged));
}

// A store whose last writer died with its committed rows still in the write-ahead log.
void write_rows_and_die(const fs::path& dir, int rows) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    db::Connection c = db::open_store(dir);
    c.exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE IF NOT EXISTS kept(n INTEGER);");
    for (int i = 0; i < rows; ++i) c.exec("INSERT INTO kept VALUES (" + std::to_string(i) + ")");
    _exit(0);  // no close: the log is never folded in
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::int64_t kept_rows_alone(const fs::path& file) {
  // Copy the main file alone to a fresh folder so no companion can help.
  testkit::TempDataDir other;
  fs::create_directories(other.data_dir());
  const fs::path lone = other.data_dir() / "lone.db";
  fs::copy_file(file, lone);
  db::Connection c = db::open_store_readonly(lone);
  db::Statement st = c.prepare("SELECT COUNT(*) FROM kept");
  st.step();
  return st.column_int(0);
}

TEST(StagedRestore, CommittedRowsInTheLogStayWithThePreviousStore) {
  for (bool checkpoint_fails : {false, true}) {
    SwapFixture s;
    make_store(s.store, kOneAccount);
    write_rows_and_die(s.f.dir, 50);
    ASSERT_GT(fs::file_size(s.store.string() + "-wal"), 0u);
    make_store(s.staged, kTwoAccounts);
    s.files.checkpoint_fails = checkpoint_fails;
    const RestoreResult r = s.run();
    ASSERT_TRUE(r.moved_aside);
    if (!checkpoint_fails) {
      EXPECT_EQ(kept_rows_alone(s.aside), 50);
    } else {
      // The log moved with the store: opened together they hold every row.
      EXPECT_TRUE(fs::exists(s.aside.string() + "-wal"));
      db::Connection c = db::Connection::open(s.aside.string(), 0x8042);
      db::Statement st = c.prepare("SELECT COUNT(*) FROM kept");
      st.step();
      EXPECT_EQ(st.column_int(0), 50);
    }
    EXPECT_FALSE(fs::exists(s.store.string() + "-wal"));
    EXPECT_EQ(SwapFixture::accounts_in(s.store), 2);
  }
}

}  // namespace
}  // namespace taveno::services
