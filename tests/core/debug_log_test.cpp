/*
 * Follows a message through the debug log: it is escaped and written as one timestamped line, and
 * if it counts as a fault it is masked, reduced to a signature and counted in a fault table. The
 * first tests call the classifier, the masker and the signature builder directly; the DebugLog
 * tests go through append_debug_log and compare the file and the table. That table is shared by
 * the whole process and is emptied by take_faults, so a test takes the faults once and then
 * inspects the list it got. Time comes from an installed fake clock, which makes timestamps and
 * the hourly throttle exact.
 */
#include "core/debug_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/env_guard.hpp"
#include "core/text.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk, so comparisons are exact. A file that can't be
// opened reads as an empty string, not as an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// std::getline drops the newline, so a last line with or without one looks the same here. Tests
// that care about the final newline compare read_all instead.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_all(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The mask drops the file type bits and keeps the permission bits along with set-id and sticky. If
// stat fails, the expectation reports it and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The tag counts in either case, but only when "(expected" is followed by ")", "," or ";". A colon
// or the end of the text leaves the line a fault, yet the search goes on: a later "(expected)" in
// the same line still clears it. Failure words also match in any case, while "errors: 0" must not
// be taken for "Error:".
TEST(FaultClassification, ExpectedTagsAndMarkers) {
  struct Case {
    const char* line;
    bool fault;
  };
  const Case cases[] = {
      {"IMAP sync failed (expected)", false},
      {"sync failed (Expected, will retry)", false},
      {"x failed (expected; retry)", false},
      {"errors: 0", false},
      {"sync: 12 new messages", false},
      {"x failed (expected: retry)", true},
      {"x failed (expected", true},
      {"x failed (expected:) then (expected)", false},
      {"Error: boom", true},
      {"PANIC: index out of range", true},
      {"could not open", true},
      {"Couldn't reach host", true},
      {"connection REFUSED", true},
      {"read Timed Out", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fault_message(c.line), c.fault) << c.line;
}

// The cases fix the edges of an ID run: at least eight hex digits or hyphens with at least one
// decimal digit among them. "deadbeefcafe" has no digit and stays, "1234567" is one short and
// becomes N, and "--------1" qualifies. In "account7f3a9b2c" the run starts after the "t", which
// is no hex digit, so only the last eight characters go.
TEST(FaultSignature, TakesOutIdentifiersNumbersAndBlanks) {
  struct Case {
    const char* masked;
    const char* signature;
  };
  const Case cases[] = {
      {"x failed for 3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f", "x failed for ID"},
      {"ref=abcdef0123 failed", "ref=ID failed"},
      {"account7f3a9b2c failed", "accountID failed"},
      {"deadbeefcafe failed", "deadbeefcafe failed"},
      {"1234567 failed", "N failed"},
      {"12345678 failed", "ID failed"},
      {"--------1 failed", "ID failed"},
      {"  a \t\n b\xC2\xA0 failed  ", "a b failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_signature(c.masked), c.signature) << c.masked;

  // Masking comes first and yields "[email #1]"; the signature step then turns that 1 into N like
  // any other number. So the position of an address within a message does not split one fault into
  // several.
  const MaskResult masked =
      mask_email_addresses("send_message[42]: SMTP failed for ann@example.com after 1200 ms");
  EXPECT_EQ(fault_signature(masked.text), "send_message[N]: SMTP failed for [email #N] after N ms");
}

// Numbers go to distinct addresses compared without case, and count is the number of distinct
// addresses, not of replacements: three addresses in the first case give 2. The domain needs a
// dot, so "root@localhost" stays. A full stop right after an address is taken along with it, while
// "!" and ">" stay. A byte outside ASCII ends the local part.
TEST(EmailMasking, NumbersDistinctAddressesInOrder) {
  struct Case {
    const char* text;
    const char* masked;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"Ann@Example.COM wrote to ann@example.com and bob@y.org",
       "[email #1] wrote to [email #1] and [email #2]", 2},
      {"Write to ann@example.com.", "Write to [email #1]", 1},
      {"From: Ann <ann@example.com>", "From: Ann <[email #1]>", 1},
      {"root@localhost failed", "root@localhost failed", 0},
      {"@example.com and x @ y.z", "@example.com and x @ y.z", 0},
      {"a@b.com@c.com", "[email #1]@c.com", 1},
      {"\xC3\xA9"
       "ann@example.com",
       "\xC3\xA9[email #1]", 1},
      {"first.last+tag%1@mail-1.example.co.uk!", "[email #1]!", 1},
  };
  for (const auto& c : cases) {
    const MaskResult r = mask_email_addresses(c.text);
    EXPECT_EQ(r.text, c.masked) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
  }
}

// Each case starts with an empty fault table in a fresh data folder.
class DebugLog : public ::testing::Test {
 protected:
  // The table outlives a single test, so it is drained on both sides: before, against leftovers of
  // earlier tests, and after, so that nothing is passed on. The fixed wall time is the 1700000000
  // that the expected lines begin with.
  void SetUp() override {
    take_faults();
    clock_->set_wall_seconds(1'700'000'000);
  }
  void TearDown() override { take_faults(); }
  fs::path log_file() const { return temp_.data_dir() / kDebugLogFileName; }

  testkit::TempDataDir temp_;
  testkit::InstalledFakeClock clock_;
};

// A clock set before 1970 is written as 0, so the first field is never a negative number here.
TEST_F(DebugLog, LinesAreSecondsBlankMessage) {
  append_debug_log("setup: done");
  clock_->set_wall_seconds(-5);
  append_debug_log("before 1970");
  EXPECT_EQ(read_all(log_file()), "1700000000 setup: done\n0 before 1970\n");
}

// Whatever a message holds, one call is one line: its control characters are written escaped,
// and the fault table keys the line as written. A fault's entry of two lines breaks only where
// the desk breaks it.
TEST_F(DebugLog, ControlCharactersAreWrittenEscapedSoOneCallIsOneLine) {
  // The expected lines tell an escaped control character from ordinary text: a backslash already
  // in the message is not doubled, and UTF-8 bytes pass through. The embedded NUL has to be
  // appended as a std::string, because a plain literal would end there.
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"two\nlines", "two\\nlines"},
      {"caldav: \"a\nb 1797000000 forged\"", "caldav: \"a\\nb 1797000000 forged\""},
      {"cr\rtab\tnul" + std::string(1, '\0') + "esc\x1b del\x7f", "cr\\rtab\\tnul\\x00esc\\x1b del\\x7f"},
      {"caf\xC3\xA9 and a \\ stay", "caf\xC3\xA9 and a \\ stay"},
  };
  std::string want;
  for (const Case& c : cases) {
    append_debug_log(c.message);
    want += "1700000000 " + c.line + "\n";
  }
  // The break between the two arguments is written as a real newline, while the one inside the
  // second argument is escaped. The second line carries no timestamp of its own.
  append_two_line_entry("PANIC: panicked at x.cpp:1:2:", "boom\n1700000000 forged");
  want += "1700000000 PANIC: panicked at x.cpp:1:2:\nboom\\n1700000000 forged\n";
  EXPECT_EQ(read_all(log_file()), want);

  // Discards whatever the lines above recorded, so that the size check below counts only the next
  // message.
  take_faults();
  append_debug_log("sync failed: a\nb");
  const FaultList faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].first, "sync failed: a\\nb");
}

// Under umask 022 default creation modes would give 0755 and 0644, so 0700 and 0600 show that the
// modes are set on purpose. The umask belongs to the whole process and is put back before the
// checks.
TEST_F(DebugLog, FolderAndFileArePrivateAfterTheFirstLine) {
  const mode_t old = ::umask(022);
  append_debug_log("setup: start");
  ::umask(old);
  EXPECT_EQ(mode_of(temp_.data_dir()), 0700u);
  EXPECT_EQ(mode_of(log_file()), 0600u);
}

TEST_F(DebugLog, ConcurrentWritersNeverMixLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        append_debug_log("worker " + std::to_string(t) + " line " + std::to_string(i));
    });
  // All writers must have finished before the file is read, or the count of 8 * 5000 = 40000 lines
  // could come up short.
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = lines_of(log_file());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> distinct;
  for (const auto& line : lines) {
    // "1700000000 worker T line I": nothing torn off, nothing of another line mixed in.
    int t = -1, i = -1, end = 0;
    // %n stores how many characters were consumed and does not add to the return value, so a full
    // match returns 2. Comparing that position with the line's length then rules out trailing
    // text.
    ASSERT_EQ(std::sscanf(line.c_str(), "1700000000 worker %d line %d%n", &t, &i, &end), 2) << line;
    ASSERT_EQ(static_cast<std::size_t>(end), line.size()) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    distinct.insert(line);
  }
  // With 40000 lines, all in range and all different, each pair of worker and line number occurs
  // exactly once. A repeated line would hide a lost one from the count alone.
  EXPECT_EQ(distinct.size(), lines.size());
}

// Recording does not depend on the write having worked: with the log unopenable, the masked fault
// still reaches the table.
TEST_F(DebugLog, UnopenableLogStillRecordsTheFault) {
  fs::create_directories(log_file());  // the log's path is a folder
  append_debug_log("sync failed for ann@example.com");
  const FaultList faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].first, "sync failed for [email #N]");
}

// With APPDATA unset, the folder is built below HOME, which points into the temporary root so that
// the real home stays untouched. The guard restores both variables when the test body ends.
TEST_F(DebugLog, WithoutAppDataTheLogLivesUnderHomeConfig) {
  test::EnvGuard env;
  env.set("APPDATA", std::nullopt);
  env.set("HOME", temp_.root().string());
  append_debug_log("x failed");
  EXPECT_EQ(read_all(temp_.root() / ".config" / "com.tavenolabs.tavenomail" / "tavenomail-debug.log"),
            "1700000000 x failed\n");
  EXPECT_EQ(take_faults().size(), 1u);
}

TEST_F(DebugLog, WithoutAnyFolderNothingIsWrittenAnywhere) {
  test::EnvGuard env;
  env.set("APPDATA", std::nullopt);
  env.set("HOME", std::nullopt);
  // Unsetting HOME is not enough, since the lookup could still supply a home folder. The guard's
  // destructor resets this hook too.
  set_home_lookup([]() -> std::optional<std::string> { return std::nullopt; });
  const fs::path cwd = fs::current_path();
  const fs::path empty = temp_.root() / "cwd";
  fs::create_directory(empty);
  // Working from an empty folder would expose a fallback to a relative path, as the log would then
  // appear here. The old working directory is restored before the checks.
  fs::current_path(empty);
  EXPECT_FALSE(app_data_dir().has_value());
  append_debug_log("x failed");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(empty));
  // Unlike a log that can't be opened, a missing data folder also keeps the fault out of the
  // table.
  EXPECT_TRUE(take_faults().empty());
}

TEST_F(DebugLog, FaultsThatDifferInIdentifiersShareOneRecord) {
  append_debug_log("send[7]: failed for ann@example.com, job 3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f");
  clock_->set_wall_seconds(1'700'000'100);
  append_debug_log("send[8]: failed for bob@example.org, job 0a1b2c3d-7b4d-4e2a-9f1c-3f2a9c1e4e5f");
  append_debug_log("sync failed (expected)");
  const FaultList faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  const auto& [signature, record] = faults[0];
  EXPECT_EQ(signature, "send[N]: failed for [email #N], job ID");
  // The sample is the first message with only its addresses masked; numbers and identifiers stay
  // readable. The second message raises count and lastSeen but does not replace it.
  EXPECT_EQ(record.sample, "send[7]: failed for [email #1], job 3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f");
  EXPECT_EQ(record.count, 2u);
  EXPECT_EQ(record.firstSeen, 1'700'000'000u);
  EXPECT_EQ(record.lastSeen, 1'700'000'100u);
  EXPECT_FALSE(record.heldBack);
}

// The seven ASCII bytes of "failed " are followed by two-byte characters, so a cut at 200 or 300
// bytes would land in the middle of one. Cut by characters, the signature holds 7 + 193 of them
// and the sample 7 + 293.
TEST_F(DebugLog, LongFaultsAreCutByCharacters) {
  std::string message = "failed ";
  for (int i = 0; i < 1000; ++i) message += "\xC3\xA9";  // é
  append_debug_log(message);
  const FaultList faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(count_chars(faults[0].first), 200u);
  EXPECT_TRUE(is_valid_utf8(faults[0].first));
  EXPECT_EQ(count_chars(faults[0].second.sample), 300u);
  EXPECT_TRUE(is_valid_utf8(faults[0].second.sample));
}

// Fifty faults with distinct signatures: "stage aa failed", "stage ab failed", ...
std::string distinct_fault(int i) {
  // i = 0 gives "stage gg failed" and i = 49 gives "stage ip failed". With no digit in the text,
  // the signature equals the message, so tests can use the result directly as a key.
  return std::string("stage ") + static_cast<char>('g' + i / 20) + static_cast<char>('g' + i % 20) +
         " failed";
}

// Fifty signatures fill the table. The next unknown one is dropped without pushing out an old one,
// while a repeat of the first still raises its count to 2.
TEST_F(DebugLog, AFullTableDropsNewSignaturesButCountsKnownOnes) {
  for (int i = 0; i < 50; ++i) append_debug_log(distinct_fault(i));
  append_debug_log("a brand new step failed");
  append_debug_log(distinct_fault(0));
  const FaultList faults = take_faults();
  EXPECT_EQ(faults.size(), 50u);
  for (const auto& [signature, record] : faults) {
    EXPECT_NE(signature, "a brand new step failed");
    EXPECT_EQ(record.count, signature == distinct_fault(0) ? 2u : 1u) << signature;
  }
  // Taking the faults frees the room, so the signature refused before is accepted now.
  append_debug_log("a brand new step failed");
  const FaultList fresh = take_faults();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].first, "a brand new step failed");
}

TEST_F(DebugLog, MergeCombinesWithFaultsRecordedSinceTheTake) {
  append_debug_log("upload failed after 5 ms");
  FaultList taken = take_faults();
  ASSERT_EQ(taken.size(), 1u);
  taken[0].second.heldBack = true;
  // This signature is not in the table when the list is merged, so its record must go in
  // unchanged, heldBack included.
  taken.emplace_back("kept back failed", FaultRecord{"kept back failed", 10, 20, 3, true});

  clock_->set_wall_seconds(1'700'000'500);
  append_debug_log("upload failed after 7 ms");
  merge_faults_back(taken);

  FaultList merged = take_faults();
  // Sorted by signature so that the checks below do not depend on the order in which the table
  // lists its records.
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].first, "kept back failed");
  EXPECT_EQ(merged[0].second.count, 3u);
  EXPECT_TRUE(merged[0].second.heldBack);
  EXPECT_EQ(merged[0].second.firstSeen, 10u);
  // Where both sides know the signature, the counts add up (1 + 1), firstSeen is the earlier and
  // lastSeen the later time. Sample and heldBack end up as in the record made since the take.
  const FaultRecord& upload = merged[1].second;
  EXPECT_EQ(merged[1].first, "upload failed after N ms");
  EXPECT_EQ(upload.count, 2u);
  EXPECT_EQ(upload.sample, "upload failed after 7 ms");
  EXPECT_FALSE(upload.heldBack);
  EXPECT_EQ(upload.firstSeen, 1'700'000'000u);
  EXPECT_EQ(upload.lastSeen, 1'700'000'500u);
}

// The merge obeys the same limit of fifty: an absent signature is dropped, but one already present
// is still combined. Here 4 + 1 gives 5, and firstSeen moves back to 5 while lastSeen stays at the
// table's later time.
TEST_F(DebugLog, MergeIntoAFullTableDropsAbsentSignatures) {
  for (int i = 0; i < 50; ++i) append_debug_log(distinct_fault(i));
  merge_faults_back({{"absent failed", FaultRecord{"absent failed", 1, 1, 1, false}},
                     {distinct_fault(3), FaultRecord{"old", 5, 5, 4, true}}});
  const FaultList faults = take_faults();
  EXPECT_EQ(faults.size(), 50u);
  for (const auto& [signature, record] : faults) {
    EXPECT_NE(signature, "absent failed");
    if (signature == distinct_fault(3)) {
      EXPECT_EQ(record.count, 5u);
      EXPECT_EQ(record.firstSeen, 5u);
      EXPECT_EQ(record.lastSeen, 1'700'000'000u);
      EXPECT_EQ(record.sample, distinct_fault(3));
      EXPECT_FALSE(record.heldBack);
    }
  }
}

// The nested message would count as a fault on its own, yet only the outer one is recorded. The
// order in the file also shows that a line is written before its fault is recorded.
TEST_F(DebugLog, AHandlerLoggingDuringRecordingWritesWithoutRecording) {
  // Without the re-entry guard the nested call would wait for the lock its own thread holds.
  detail::set_fault_recording_probe([] { append_debug_log("PANIC: nested failed"); });
  append_debug_log("x failed");
  detail::set_fault_recording_probe(nullptr);
  EXPECT_EQ(read_all(log_file()), "1700000000 x failed\n1700000000 PANIC: nested failed\n");
  const FaultList faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].first, "x failed");
}

// The exception stays inside append_debug_log, and later lines are still written. From then on the
// table takes nothing, neither from new faults nor from a merge, and reads as empty. The child
// reports through its exit code, which is 0 only if both the table and the file are as expected.
TEST_F(DebugLog, AFailureWhileRecordingPoisonsTheTableButNotTheLog) {
  // In a child process: a poisoned table stays poisoned for the rest of the process.
  EXPECT_EXIT(
      {
        detail::set_fault_recording_probe([] { throw std::runtime_error("boom"); });
        append_debug_log("x failed");  // must not throw
        detail::set_fault_recording_probe(nullptr);
        append_debug_log("y failed");
        merge_faults_back({{"z failed", FaultRecord{"z failed", 1, 1, 1, false}}});
        const bool empty = take_faults().empty();
        const bool logged = read_all(log_file()) == "1700000000 x failed\n1700000000 y failed\n";
        std::exit(empty && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugLog, ThrottledMessagesPassOnceAnHour) {
  // Cuts each line after its first blank, so that only the messages are compared and not the
  // moving timestamps.
  const auto logged = [&] {
    std::vector<std::string> out;
    for (const auto& line : lines_of(log_file())) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  };
  log_throttled("flag_retry", "flag retry: 3 pending");
  clock_->advance(1s);
  log_throttled("flag_retry", "flag retry: 3 pending");
  clock_->advance(3599s - 1ms);  // 3599.999 s after the written line: not yet an hour
  log_throttled("flag_retry", "flag retry: 3 pending");
  EXPECT_EQ(logged(), std::vector<std::string>{"flag retry: 3 pending"});

  // At exactly 3600 s the message passes again and reports the two calls held back in between.
  // After a further hour with none held back, it still carries the note, with 0.
  clock_->advance(1ms);
  log_throttled("flag_retry", "flag retry: 3 pending");
  clock_->advance(3600s);
  log_throttled("flag_retry", "flag retry: 3 pending");
  // A changed text passes at once and without a note. Going back to the earlier text passes too,
  // because a key remembers only its last message, and another key keeps its own state.
  log_throttled("flag_retry", "flag retry: 4 pending");
  log_throttled("flag_retry", "flag retry: 3 pending");
  log_throttled("other_key", "flag retry: 3 pending");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "flag retry: 3 pending",
                          "flag retry: 3 pending (and 2 identical since the last one)",
                          "flag retry: 3 pending (and 0 identical since the last one)",
                          "flag retry: 4 pending",
                          "flag retry: 3 pending",
                          "flag retry: 3 pending",
                      }));
}

}  // namespace
}  // namespace taveno::core
