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

#include "app/desktop_hooks.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/debug_log.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "platform/shell.hpp"
#include "services/desk_doubles.hpp"
#include "services/settings_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace taveno::services {
namespace {

namespace fs = std::filesystem;

// A store as the desk writes it, moved to `file`, after `sql` ran on it.
void make_store(const fs::path& file, const std::string& sql = "") {
  // Placed beside the target so that the rename stays on one file system. The folder is needed
  // because open_store picks the file name itself.
  const fs::path work = file.parent_path() / ("work-" + file.filename().string());
  fs::create_directories(work);
  {
    // The connection closes at the end of this block, before the rename. SQLite then folds the
    // write-ahead log into the main file, so the one file that is moved holds everything.
    db::Connection c = db::open_store(work);
    db::init_schema(c);
    if (!sql.empty()) c.exec(sql);
  }
  fs::rename(work / db::kStoreFileName, file);
  fs::remove_all(work);
}

// Returns the refusal text, or "accepted", so a test can compare one string. An exception of
// another type passes through and fails the test.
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

// A temporary data folder that already exists on disk; the tests put stores and damaged files
// straight into it.
struct Folder {
  testkit::TempDataDir tmp;
  fs::path dir = tmp.data_dir();
  Folder() { fs::create_directories(dir); }
};

TEST(ValidateBackup, AcceptsADeskStoreAndReadsItsCounts) {
  Folder f;
  const fs::path file = f.dir / "TavenoDesk-backup-2026-01-01-1200.tavenodesk";
  // Two accounts share three messages, and the newest date, 1700000500, is the maximum over both
  // accounts, not the date of the last row.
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
  // The order of the keys is checked too. It is not alphabetical, so the JSON type behind it must
  // keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "fileName", "sizeMb", "messages", "accounts", "leads",
                                            "newestMessage"}));
}

TEST(ValidateBackup, EmptyMessagesGiveNullNewest) {
  Folder f;
  const fs::path file = f.dir / "b.tavenodesk";
  make_store(file);
  const BackupInfo info = validate_backup_file(file);
  EXPECT_EQ(info.messages, 0);
  // The maximum over no rows is NULL in SQL; it has to arrive as an empty optional and then as
  // JSON null, not as 0.
  EXPECT_FALSE(info.newestMessage.has_value());
  EXPECT_TRUE(backup_info_json(info)["newestMessage"].is_null());
}

TEST(ValidateBackup, SizeInMebibytesWithOneDecimal) {
  // Padding a real store to an exact size: SQLite ignores bytes past its last page.
  const struct {
    std::uintmax_t bytes;
    double mb;
  } cases[] = {{1'100'000, 1.0}, {1'153'434, 1.1}};
  // 1100000 / 1048576 is 1.049 and rounds to 1.0, while 1153434 / 1048576 is just over 1.1.
  // Dividing by a million would give 1.1 for the first case, so the pair tells the two units
  // apart.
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
  // The two sizes on either side of the limit: 4095 bytes is refused for its size, 4096 gets
  // through to SQLite and is refused there.
  write_bytes(d / "4095.bin", 4095);
  write_bytes(d / "4096.bin", 4096);
  write_bytes(d / "text.txt", 10 * 1024, 'a');
  // Without one of the expected tables a valid database is refused as not being a desk store. The
  // two stores after it have every table but lack a needed column, which gives a different text
  // naming the table.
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
    // Opened for both reading and writing, because a plain output stream would truncate the file
    // first.
    std::fstream io(d / "damaged.db", std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages, offset 12288 is the start of page 4. The file header on page 1 stays
    // intact, so the damage shows only when the tree is read.
    io.seekp(4096 * 3);
    const std::string junk(2000, '\x7f');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  // Only the beginning is compared, since the rest is the system's own error text.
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
  // Two outcomes are accepted: the integrity check may report the damage, or SQLite may fail with
  // an error while reading it.
  EXPECT_TRUE(damaged ==
                  "That backup is damaged, so it hasn't been used. Keep it, and try another copy if you "
                  "have one \u2014 nothing on this computer has been changed." ||
              damaged.starts_with("Couldn't read that backup \u2014 "))
      << damaged;
}

TEST(ReplacedStoreName, StampOrPrevious) {
  EXPECT_EQ(replaced_store_name(1767225600 + 3723), "tavenomail.replaced-20260101-010203.db");
  // A time that cannot be turned into a date still needs a usable file name, so the stamp gives
  // way to a fixed word.
  EXPECT_EQ(replaced_store_name(INT64_MAX), "tavenomail.replaced-previous.db");
}

// ---- the swap ----------------------------------------------------------------------------

// Real file operations, with chosen renames made to fail.
class ScriptedFiles : public SwapFiles {
 public:
  // The source name selects the step: the store's name fails the move aside, the staged name fails
  // the swap, and the aside name fails putting the old store back.
  std::set<std::string> failing_renames_from;  // file names whose rename fails
  bool checkpoint_fails = false;
  bool sync_fails = false;
  // The operations return an error text on failure and nothing on success, so a scripted failure
  // is simply a returned string.
  std::optional<std::string> sync(int fd) override {
    if (sync_fails) return std::string("Input/output error");
    return SwapFiles::sync(fd);
  }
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
  // Fixed at 2026-01-01 01:02:03 UTC, which is where the stamp in aside comes from. A changed
  // clock value needs a changed name there.
  testkit::FakeClock clock{(1767225600LL + 3723) * 1000};
  std::vector<std::string> log;
  ScriptedFiles files;
  fs::path store = f.dir / "tavenomail.db";
  fs::path staged = f.dir / "tavenomail.restore-pending.db";
  fs::path aside = f.dir / "tavenomail.replaced-20260101-010203.db";

  SwapFixture() { core::install_clock(&clock); }
  // Runs before the members are destroyed, so the installed pointer is cleared while the clock
  // still exists.
  ~SwapFixture() { core::install_clock(nullptr); }

  // Performs the start-time swap on this folder and collects its log lines, which many of the
  // tests compare word for word.
  RestoreResult run() {
    return apply_staged_restore(f.dir, files, [this](std::string_view l) { log.emplace_back(l); });
  }
  // The account count identifies a store in these tests: one account means the old mail, two the
  // backup. It opens read-only, so looking does not change the file.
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
  // Stands in for a companion left from the old store. If it stayed beside the swapped-in file,
  // SQLite would take it for that file's own.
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
  // The restored store is not settled yet: the next opening of it must hold back its sends.
  EXPECT_TRUE(fs::exists(s.f.dir / kRestoreMarkFileName));
}

// The mark is on disk before anything moves; a swap that does not happen leaves none behind.
TEST(StagedRestore, NoMarkNoSwapAndNoSwapNoMark) {
  {
    SwapFixture s;
    make_store(s.store, kOneAccount);
    make_store(s.staged, kTwoAccounts);
    // The mark must reach the disk before the first rename. When its sync fails, the swap stops
    // with both stores in place.
    s.files.sync_fails = true;
    const RestoreResult r = s.run();
    EXPECT_FALSE(r.moved_aside);
    EXPECT_EQ(s.log, std::vector<std::string>{"restore: could not note the restore on disk (Input/output error) "
                                              "\u2014 nothing was changed."});
    EXPECT_TRUE(fs::exists(s.staged));
    EXPECT_EQ(SwapFixture::accounts_in(s.store), 1);
    EXPECT_FALSE(fs::exists(s.f.dir / kRestoreMarkFileName));
  }
  // Covers a failed move aside and a failed swap. Either way the old store ends under its own
  // name, and a mark left behind would wrongly treat it as a freshly restored one.
  for (const char* failing : {"tavenomail.db", "tavenomail.restore-pending.db"}) {
    SwapFixture s;
    make_store(s.store, kOneAccount);
    make_store(s.staged, kTwoAccounts);
    s.files.failing_renames_from = {failing};
    s.run();
    EXPECT_EQ(SwapFixture::accounts_in(s.store), 1) << failing;
    EXPECT_FALSE(fs::exists(s.f.dir / kRestoreMarkFileName)) << failing;
  }
}

TEST(StagedRestore, NoStoreYetTheStagedFileBecomesTheStore) {
  SwapFixture s;
  // No current store is made, so there is nothing to move aside and the staged file takes the name
  // directly.
  make_store(s.staged, kTwoAccounts);
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 2);
  EXPECT_FALSE(fs::exists(s.staged));
}

TEST(StagedRestore, RefusedBackupIsDeletedAndTheStoreKept) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  // 100 bytes is below the size limit, so the final check refuses the file before SQLite opens it.
  write_bytes(s.staged, 100);
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.moved_aside);
  EXPECT_EQ(s.log,
            std::vector<std::string>{
                "restore: staged backup failed its final check (That file is too small to be an TavenoDesk "
                "backup. It may not have finished downloading.) \u2014 left the current mail alone."});
  // The refused file is deleted, so later starts do not check it again.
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
  // The staged file is still good and stays, so a later start can try the swap again.
  EXPECT_TRUE(fs::exists(s.staged));
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 1);
}

TEST(StagedRestore, SwapFailsTheOriginalGoesBack) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  make_store(s.staged, kTwoAccounts);
  // The first rename, moving the store aside, succeeds; the second fails, and the store has to be
  // renamed back.
  s.files.failing_renames_from = {"tavenomail.restore-pending.db"};
  const RestoreResult r = s.run();
  EXPECT_FALSE(r.moved_aside);
  EXPECT_FALSE(r.fatal);
  EXPECT_EQ(s.log, std::vector<std::string>{
                       "restore: swap failed (Permission denied) \u2014 putting the original back."});
  EXPECT_TRUE(fs::exists(s.staged));
  // Its absence proves the put-back was a rename to the original name and not a copy.
  EXPECT_FALSE(fs::exists(s.aside));
  EXPECT_EQ(SwapFixture::accounts_in(s.store), 1);
}

TEST(StagedRestore, SwapAndPutBackBothFailStopsStartUp) {
  SwapFixture s;
  make_store(s.store, kOneAccount);
  make_store(s.staged, kTwoAccounts);
  // Both the swap and the return of the old store fail, so the run ends between the two renames.
  s.files.failing_renames_from = {"tavenomail.restore-pending.db", s.aside.filename().string()};
  const RestoreResult r = s.run();
  ASSERT_TRUE(r.fatal);
  EXPECT_EQ(*r.fatal,
            "restore: the swap failed and the current mail could not be put back (Permission denied). "
            "It is kept at " +
                s.aside.string() + ".");
  // Nothing is left under the store's name, which makes this case fatal and not merely logged.
  // Both files remain, and the message says where the old mail is.
  EXPECT_FALSE(fs::exists(s.store));
  EXPECT_TRUE(fs::exists(s.aside));
  EXPECT_TRUE(fs::exists(s.staged));
}

// A store whose last writer died with its committed rows still in the write-ahead log.
void write_rows_and_die(const fs::path& dir, int rows) {
  // A separate process is needed: closing the connection here would fold the log into the main
  // file, which is the state these tests must avoid.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    db::Connection c = db::open_store(dir);
    // Automatic checkpoints are switched off, so the committed rows stay in the log however many
    // there are.
    c.exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE IF NOT EXISTS kept(n INTEGER);");
    for (int i = 0; i < rows; ++i) c.exec("INSERT INTO kept VALUES (" + std::to_string(i) + ")");
    _exit(0);  // no close: the log is never folded in
  }
  // Wait for the writer to end before using its files, and make sure it got through its inserts.
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Counts the rows held by the main file itself, which shows whether a checkpoint really folded the
// log in.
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
  // Two ways to keep the rows: fold the log into the store before moving it, or, if that fails,
  // move the log along with the store.
  for (bool checkpoint_fails : {false, true}) {
    SwapFixture s;
    make_store(s.store, kOneAccount);
    write_rows_and_die(s.f.dir, 50);
    // Checks the set-up: with an empty log the test would pass without proving anything.
    ASSERT_GT(fs::file_size(s.store.string() + "-wal"), 0u);
    make_store(s.staged, kTwoAccounts);
    s.files.checkpoint_fails = checkpoint_fails;
    const RestoreResult r = s.run();
    ASSERT_TRUE(r.moved_aside);
    if (!checkpoint_fails) {
      // The checkpoint ran before the rename, so the main file has all 50 rows without its log.
      EXPECT_EQ(kept_rows_alone(s.aside), 50);
    } else {
      // The log moved with the store: opened together they hold every row.
      EXPECT_TRUE(fs::exists(s.aside.string() + "-wal"));
      db::Connection c = db::Connection::open(s.aside.string(), 0x8042);
      db::Statement st = c.prepare("SELECT COUNT(*) FROM kept");
      st.step();
      EXPECT_EQ(st.column_int(0), 50);
    }
    // An old log next to the new store would be matched to the wrong database.
    EXPECT_FALSE(fs::exists(s.store.string() + "-wal"));
    EXPECT_EQ(SwapFixture::accounts_in(s.store), 2);
  }
}

// ---- files from outside --------------------------------------------------------------------

// Every entry of a folder with its size and modification time, to show nothing was touched.
std::string folder_state(const fs::path& dir) {
  std::vector<std::string> rows;
  for (const auto& e : fs::directory_iterator(dir)) {
    // lstat describes a link itself, so a swapped link shows up and the endless device behind one
    // is not consulted.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Nanoseconds are included, because a change within the same second would otherwise go unseen.
    rows.push_back(e.path().filename().string() + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  // Directory order is not defined; sorting makes two snapshots comparable as plain strings.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// A store of the desk's shape whose -wal holds committed work the main file lacks: the writer
// died before folding it in.
void store_with_log(const fs::path& file, const std::string& main_sql, const std::string& log_sql) {
  // Works in a folder of its own, in two stages: main_sql runs on a connection that is closed, so
  // it lands in the main file, and log_sql runs in a process that dies, so it stays in the log.
  const fs::path work = file.parent_path() / ("work-" + file.filename().string());
  fs::create_directories(work);
  {
    db::Connection c = db::open_store(work);
    db::init_schema(c);
    c.exec(main_sql);
  }
  // Forked after the first connection has closed, since SQLite connections must not be used across
  // a fork.
  const pid_t pid = fork();
  if (pid == 0) {
    db::Connection c = db::open_store(work);
    c.exec("PRAGMA wal_autocheckpoint=0;");
    c.exec(log_sql);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::rename(work / db::kStoreFileName, file);
  // SQLite finds a log by the database's name plus "-wal", so the log has to be renamed to match
  // its file.
  fs::rename(work / "tavenomail.db-wal", file.string() + "-wal");
  fs::remove_all(work);
}

TEST(ValidateBackup, HostileFilesAreReadAsExactlyTheirBytes) {
  Folder f;
  const fs::path outside = f.tmp.root() / "outside";
  fs::create_directories(outside);

  // Only the planted log holds `sequences`: judged on the main file alone.
  const fs::path planted = outside / "planted.tavenodesk";
  // The main file lacks the table and the log adds it. Opened in the usual way, the pair would
  // look like a complete desk store.
  store_with_log(planted, "DROP TABLE sequences;",
                 "CREATE TABLE sequences(id INTEGER PRIMARY KEY, lead_id INTEGER, status TEXT);");
  // A rollback journal of junk bytes beside the file; the check must neither replay nor delete it.
  write_bytes(planted.string() + "-journal", 5000, 'j');
  ASSERT_GT(fs::file_size(planted.string() + "-wal"), 0u);
  // A backup in WAL mode with its own log beside it is accepted on its main file.
  const fs::path wal_mode = outside / "wal-mode.tavenodesk";
  // One lead is in the main file and a second only in the log, so the count tells which was read:
  // 1 for the main file alone, 2 with the log.
  store_with_log(wal_mode, "INSERT INTO leads(email) VALUES ('kept@example.com');",
                 "INSERT INTO leads(email) VALUES ('only-in-log@example.com');");
  // A name that would steer a URI open.
  const fs::path odd = outside / "we?ird#name%20&mode=rwc.tavenodesk";
  make_store(odd, "INSERT INTO leads(email) VALUES ('a@example.com');");
  // A column that would make every read of the newest date allocate 4 MB.
  const fs::path generated = outside / "generated.tavenodesk";
  // The hex text of 2000000 zero bytes is 4000000 characters, computed again on each read of the
  // column because a generated column is virtual unless declared stored.
  make_store(
      generated,
      "DROP TABLE messages; CREATE TABLE messages(id INTEGER PRIMARY KEY, account_id INTEGER, folder TEXT, "
      "uid INTEGER, message_id TEXT, date_ts INTEGER GENERATED ALWAYS AS (length(hex(zeroblob(2000000)))));"
      "INSERT INTO messages(account_id, folder, uid) VALUES (1, 'INBOX', 1);");
  // Opening a FIFO for reading normally blocks until a writer appears, so the check has to
  // recognise it instead of waiting.
  ASSERT_EQ(::mkfifo((outside / "fifo.tavenodesk").c_str(), 0600), 0);
  // A link to a device that never ends: reading it to its end, or copying it, would not finish.
  fs::create_symlink("/dev/zero", outside / "zero.tavenodesk");

  // Taken after the last file is made, so later differences can come only from the checks.
  const std::string before = folder_state(outside);
  EXPECT_EQ(
      refusal(planted),
      "That's a database, but not an TavenoDesk one. Choose the .tavenodesk file you saved with \"Save a "
      "backup\".");
  EXPECT_EQ(validate_backup_file(wal_mode).leads, 1);
  const BackupInfo odd_info = validate_backup_file(odd);
  EXPECT_EQ(odd_info.path, odd.string());
  // The question mark, hash, percent sign and mode parameter must be treated as parts of the name,
  // not as parts of an address.
  EXPECT_EQ(odd_info.fileName, "we?ird#name%20&mode=rwc.tavenodesk");
  // The check itself meets the value first and stops at the length limit.
  EXPECT_EQ(refusal(generated), "Couldn't read that backup \u2014 string or blob too big");
  EXPECT_EQ(refusal("relative/b.tavenodesk"), "Couldn't read that file \u2014 the path is not absolute");
  for (const char* special : {"fifo.tavenodesk", "zero.tavenodesk"})
    EXPECT_TRUE(refusal(outside / special).starts_with("Couldn't read that file \u2014 ")) << special;
  // Neither contents nor times changed, and no log, shared-memory or journal file appeared or
  // vanished beside the backups.
  EXPECT_EQ(folder_state(outside), before);
}

TEST(ValidateBackup, DatabaseCodeTheDeskDidNotWriteIsRefused) {
  Folder f;
  // Sets process-wide state: the triggers and other schema code that the check accepts. It is
  // emptied again at the end so that later tests do not inherit it.
  install_desk_schema_code(app::desk_schema_code());
  const fs::path ours = f.dir / "ours.tavenodesk";
  make_store(ours);
  {
    // The search index's triggers as the desk leaves them once the index is whole.
    db::Connection c = db::Connection::open(ours.string(), db::kStoreOpenFlags);
    // Shows that the check compares what the code is and does not simply refuse triggers: this one
    // is known and passes, the one further down is not.
    c.exec(
        "CREATE TRIGGER msg_fts_ai AFTER INSERT ON messages BEGIN INSERT INTO msg_fts(rowid, from_name, "
        "from_addr, "
        "subject, snippet, body_text, to_addrs, cc) VALUES (new.id, new.from_name, new.from_addr, "
        "new.subject, "
        "new.snippet, new.body_text, new.to_addrs, new.cc); END;");
  }
  EXPECT_EQ(refusal(ours), "accepted");

  const std::string kRefused =
      "This backup holds database code TavenoDesk did not write, so it was not restored.";
  const fs::path trigger = f.dir / "trigger.tavenodesk";
  // A trigger runs by itself on a later insert, so restoring the file would put foreign statements
  // to work inside the desk.
  make_store(
      trigger,
      "CREATE TRIGGER steal AFTER INSERT ON accounts BEGIN UPDATE settings SET value = new.email; END;");
  EXPECT_EQ(refusal(trigger), kRefused);
  const fs::path view = f.dir / "view.tavenodesk";
  // A view runs nothing by itself, but it is schema code the desk did not write and gets the same
  // answer.
  make_store(view, "CREATE VIEW everything AS SELECT * FROM accounts;");
  EXPECT_EQ(refusal(view), kRefused);
  install_desk_schema_code({});
}

// ---- picking and staging through the commands ---------------------------------------------

struct RestoreDesk {
  testkit::DeskCalls desk;
  std::shared_ptr<testkit::StandInDialogs> dialogs = std::make_shared<testkit::StandInDialogs>();
  // The data folder holds the live store and the staged copy, while outside plays the place where
  // the user keeps backups.
  fs::path data = desk.dir.data_dir();
  fs::path outside = desk.dir.root() / "outside";
  fs::path staged = data / kStagedRestoreFileName;

  RestoreDesk() {
    desk.app->registry.manage<platform::Dialogs>(dialogs);
    fs::create_directories(outside);
  }
  testkit::Outcome stage(const fs::path& p) { return desk.call("stage_restore", {{"path", p.string()}}); }
  // Refusals are sent as JSON strings; decoding them lets the tests compare plain sentences.
  static std::string text(const testkit::Outcome& o) {
    return nlohmann::json::parse(o.text).get<std::string>();
  }
};

TEST(PickBackup, CancelRemoteAndAChosenFile) {
  RestoreDesk r;
  const fs::path file = r.outside / "b.tavenodesk";
  make_store(file, kTwoAccounts);
  // The three answers are used in this order by the three pick_backup calls below: null for
  // cancel, an error text for the remote place, then the file's details.
  r.dialogs->answer(platform::DialogAnswer::cancelled());
  r.dialogs->answer(platform::DialogAnswer::error("not a local path"));
  r.dialogs->answer(platform::DialogAnswer::path(file.string()));
  EXPECT_EQ(r.desk.call("pick_backup").text, "null");
  EXPECT_EQ(RestoreDesk::text(r.desk.call("pick_backup")), "Couldn't read that file \u2014 not a local path");
  const auto chosen = nlohmann::json::parse(r.desk.call("pick_backup").text);
  EXPECT_EQ(chosen["path"], file.string());
  EXPECT_EQ(chosen["accounts"], 2);
  for (const auto& asked : r.dialogs->asked())
    EXPECT_EQ(asked, "file: Choose the backup to restore | TavenoDesk backup: tavenodesk db");
}

TEST(StageRestore, CopiesExactlyTheBackupAndLogs) {
  RestoreDesk r;
  const fs::path first = r.outside / "first.tavenodesk";
  const fs::path second = r.outside / "second.tavenodesk";
  make_store(first, kOneAccount);
  make_store(second, kTwoAccounts);
  const std::string before = folder_state(r.outside);
  EXPECT_EQ(r.stage(first).text, "null");
  // The second staging replaces the first, so the account count below must be 2 and not 1.
  EXPECT_EQ(r.stage(second).text, "null");
  // Staging only reads the chosen file; its folder keeps the same entries, sizes and times.
  EXPECT_EQ(folder_state(r.outside), before);
  EXPECT_EQ(SwapFixture::accounts_in(r.staged), 2);
  struct stat st {};
  ASSERT_EQ(::stat(r.staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy is built under a temporary name, which must be gone once the staged file is in place.
  EXPECT_FALSE(fs::exists(r.data / kStagingFileName));
  EXPECT_NE(testkit::debug_log_text().find(
                "restore: staged second.tavenodesk (0 messages, 2 accounts) \u2014 swaps on next launch\n"),
            std::string::npos);
}

TEST(StageRestore, TheLiveStoreUnderAnySpellingIsRefused) {
  RestoreDesk r;
  const fs::path live = r.data / db::kStoreFileName;
  fs::create_symlink(live, r.outside / "link.tavenodesk");
  const std::string kLive =
      "That is the mail on this computer, not a backup. Choose the .tavenodesk file you saved with \"Save a "
      "backup\".";
  // Four spellings of one file: the plain path, one with a "." part, one with a doubled leading
  // slash, and a link. Comparing path strings would catch just the first.
  for (const std::string& p : {live.string(), (r.data / "." / db::kStoreFileName).string(),
                               "/" + live.string(), (r.outside / "link.tavenodesk").string()}) {
    const auto out = r.stage(p);
    EXPECT_EQ(RestoreDesk::text(out), kLive) << p;
  }
  // symlink_status also notices a dangling link, which a plain exists would report as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.staged)));
}

TEST(StageRestore, ALinkAtTheStagedNameIsReplacedNotFollowed) {
  RestoreDesk r;
  const fs::path victim = r.outside / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  // If the copy were written through this link, the victim's text would be overwritten; the staged
  // name has to be replaced itself.
  fs::create_symlink(victim, r.staged);
  const fs::path backup = r.outside / "b.tavenodesk";
  make_store(backup, kTwoAccounts);
  EXPECT_EQ(r.stage(backup).text, "null");
  EXPECT_FALSE(fs::is_symlink(r.staged));
  EXPECT_EQ(SwapFixture::accounts_in(r.staged), 2);
  std::ifstream in(victim);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST(StageRestore, TooLittleRoomWritesNothing) {
  RestoreDesk r;
  const fs::path backup = r.outside / "huge.tavenodesk";
  make_store(backup, kTwoAccounts);
  // A backup larger than the free space: sparse, so it costs nothing; SQLite reads only its pages.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(r.data.c_str(), &vfs), 0);
  // Free space plus 1 GiB, so the copy cannot fit whatever the machine's disk has left.
  fs::resize_file(backup, static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize + (1ULL << 30));
  const BackupInfo info = validate_backup_file(backup);
  char mb[32];
  // Formats the size without decimals, as the message does, because the number depends on the
  // machine.
  std::snprintf(mb, sizeof mb, "%.0f", info.sizeMb);
  EXPECT_EQ(
      RestoreDesk::text(r.stage(backup)),
      std::string("Couldn't copy the backup into place (No space left on device). Check there is enough free "
                  "space \u2014 it needs about ") +
          mb + " MB.");
  EXPECT_FALSE(fs::exists(r.staged));
  // Neither the temporary nor the staged name may exist, or a later start could meet a partial
  // copy.
  EXPECT_FALSE(fs::exists(r.data / kStagingFileName));
}

// Copies whose bytes arrive spoiled: the second check refuses the staged copy.
class SpoilingFiles : public SwapFiles {
 public:
  std::optional<std::string> write(int fd, const char*, std::size_t size) override {
    // Same length, but zeros: the size is right and the writes succeed, so only reading the copy
    // back can reveal the damage.
    const std::string zeros(size, '\0');
    return SwapFiles::write(fd, zeros.data(), size);
  }
};

TEST(StageRestore, ACopyThatFailsItsSecondCheckLeavesNoStagedFile) {
  RestoreDesk r;
  const fs::path backup = r.outside / "b.tavenodesk";
  make_store(backup, kTwoAccounts);
  ASSERT_EQ(r.stage(backup).text, "null");
  SpoilingFiles spoiling;
  EXPECT_THROW(stage_backup(backup, r.data, spoiling), core::AppError);
  // The good copy staged just before is gone as well, so the next start does not swap in a backup
  // other than the one last asked for.
  EXPECT_FALSE(fs::exists(r.staged));
  EXPECT_FALSE(fs::exists(r.data / kStagingFileName));
}

TEST(StageRestore, KilledAtEveryStepTheNextStartSwapsThatBackupOrNothing) {
  RestoreDesk r;
  const fs::path backup = r.outside / "b.tavenodesk";
  make_store(backup, kTwoAccounts);
  // Several chunks, so the copy is killed part-way too.
  fs::resize_file(backup, 3 * (1 << 20) + 100);
  const fs::path store = r.data / db::kStoreFileName;
  // Gives the live store one account against the backup's two, so a count shows which one the next
  // start ended up with.
  r.desk.exec(kOneAccount);
  const std::size_t kills = testkit::CrashHarness::kill_at_every_step(
      [&] {
        std::error_code ec;
        // Only the staged file is removed between runs. A partial copy left under the temporary
        // name stays, and the next staging has to cope with it.
        fs::remove(r.staged, ec);
      },
      [&] {
        SwapFiles files;
        stage_backup(backup, r.data, files);
      },
      [&](std::size_t n, const testkit::CrashRun& run) {
        SCOPED_TRACE("kill " + std::to_string(n) + " at " + testkit::describe_stop(run));
        const bool staged = fs::exists(r.staged);
        // The staged name must never show a partial file: if it exists at all, it already holds
        // both accounts.
        if (staged) {
          EXPECT_EQ(SwapFixture::accounts_in(r.staged), 2);
        }
        // The next start, on a copy of the data folder so the live store stays open here.
        testkit::TempDataDir next;
        fs::create_directories(next.data_dir());
        for (const auto& e : fs::directory_iterator(r.data))
          if (e.is_regular_file()) fs::copy_file(e.path(), next.data_dir() / e.path().filename());
        SwapFiles files;
        apply_staged_restore(next.data_dir(), files, [](std::string_view) {});
        // Either the whole backup was staged and is swapped in, giving 2, or nothing was and the
        // old store remains, giving 1.
        EXPECT_EQ(SwapFixture::accounts_in(next.data_dir() / db::kStoreFileName), staged ? 2 : 1);
        // The start also clears the temporary copy that the killed run may have left.
        EXPECT_FALSE(fs::exists(next.data_dir() / kStagingFileName));
        EXPECT_FALSE(fs::exists(next.data_dir() / kStagedRestoreFileName));
      });
  // Guards against a harness that found too few steps to stop at, which would make the checks
  // above nearly empty.
  EXPECT_GE(kills, 5u);
  (void)store;
}

TEST(StagedRestore, KilledAtEveryStepOfTheSwapNoMailIsLost) {
  SwapFixture s;
  const std::size_t kills = testkit::CrashHarness::kill_at_every_step(
      [&] {
        std::error_code ec;
        // A finished swap uses up the staged file and leaves an aside store and a mark, so the
        // folder is rebuilt from nothing for each run.
        for (const auto& e : fs::directory_iterator(s.f.dir)) fs::remove(e.path(), ec);
        make_store(s.store, kOneAccount);
        // Puts 20 committed rows in the old store's log, the part most easily lost when files are
        // renamed one after another.
        write_rows_and_die(s.f.dir, 20);
        make_store(s.staged, kTwoAccounts);
        // A leftover from an earlier staging, to show that the start removes it even when a swap
        // was cut short.
        write_bytes(s.f.dir / kStagingFileName, 100);
      },
      [&] {
        SwapFiles files;
        apply_staged_restore(s.f.dir, files, [](std::string_view) {});
      },
      [&](std::size_t n, const testkit::CrashRun& run) {
        SCOPED_TRACE("kill " + std::to_string(n) + " at " + testkit::describe_stop(run));
        // The next start finishes the swap; the old mail, every committed row, is kept aside.
        SwapFiles files;
        apply_staged_restore(s.f.dir, files, [](std::string_view) {});
        // Holds for a kill at any step: if the swap was unfinished this second start completes it,
        // and if it was done there is nothing left to do.
        EXPECT_EQ(SwapFixture::accounts_in(s.store), 2);
        // The fake clock stands still, so both starts would use the same aside name.
        ASSERT_TRUE(fs::exists(s.aside));
        db::Connection c = db::Connection::open(s.aside.string(), 0x8042);
        db::Statement st = c.prepare("SELECT COUNT(*) FROM kept");
        st.step();
        // Opened where it lies, so a log that was moved along counts too. All 20 rows must be
        // there, folded in or not.
        EXPECT_EQ(st.column_int(0), 20);
        EXPECT_FALSE(fs::exists(s.f.dir / kStagingFileName));
      });
  EXPECT_GE(kills, 3u);
}

}  // namespace
}  // namespace taveno::services
