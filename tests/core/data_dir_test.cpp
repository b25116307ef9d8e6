/*
 * Checks where the application keeps its data and how private that place is. The folder is chosen
 * from APPDATA, then HOME, then a home lookup that tests can replace, and a relative result counts
 * as no folder at all. The file helpers report failure through an error code, so a false value
 * means success. The permission tests run under a fixed umask and work inside a temporary folder.
 */
#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/app_error.hpp"
#include "core/env_guard.hpp"
#include "core/private_file.hpp"
#include "platform/data_dirs.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::core {
namespace {

namespace fs = std::filesystem;

// This and the next two replace the password database, so the cases do not depend on the account
// that runs them.
std::optional<std::string> no_home() {
  return std::nullopt;
}
std::optional<std::string> db_home() {
  return "/home/from-passwd";
}
std::optional<std::string> relative_home() {
  return "relative";
}

TEST(AppDataDir, ChoosesTheBaseInOrder) {
  struct Case {
    std::optional<std::string> appdata;
    std::optional<std::string> home;
    HomeLookup lookup;
    std::optional<fs::path> expected;
  };
  // An empty APPDATA counts as unset. HOME wins over the lookup whenever it is usable, and a
  // relative answer from the lookup is refused just like a relative HOME.
  const Case cases[] = {
      {"/data/roaming", "/home/u", db_home, fs::path("/data/roaming/com.tavenolabs.tavenomail")},
      {std::nullopt, "/home/u", db_home, fs::path("/home/u/.config/com.tavenolabs.tavenomail")},
      {"", "/home/u", db_home, fs::path("/home/u/.config/com.tavenolabs.tavenomail")},
      {std::nullopt, std::nullopt, db_home, fs::path("/home/from-passwd/.config/com.tavenolabs.tavenomail")},
      {std::nullopt, std::nullopt, no_home, std::nullopt},
      // Relative values would name a folder below wherever the process was started.
      {"roaming", "home", no_home, std::nullopt},
      {std::nullopt, "", relative_home, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new guard for each case, so that its variables do not carry over to the next one.
    test::EnvGuard env;
    env.set("APPDATA", c.appdata);
    env.set("HOME", c.home);
    set_home_lookup(c.lookup);
    EXPECT_EQ(app_data_dir(), c.expected)
        << c.appdata.value_or("(unset)") << " / " << c.home.value_or("(unset)");
    // Both functions must agree on the folder. Where one returns nothing, the other throws.
    if (c.expected) {
      EXPECT_EQ(platform::shell_data_dir(), *c.expected);
    } else {
      try {
        platform::shell_data_dir();
        ADD_FAILURE() << "shell_data_dir resolved";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Other);
        EXPECT_STREQ(e.what(), "unknown path");
      }
    }
  }
}

TEST(AppDataDir, DefaultLookupReadsThePasswordDatabase) {
  test::EnvGuard env;
  env.set("APPDATA", std::nullopt);
  env.set("HOME", std::nullopt);
  const auto home = password_database_home();
  ASSERT_TRUE(home.has_value());  // the test account has an entry
  EXPECT_EQ(app_data_dir(), fs::path(*home) / ".config" / kBundleIdentifier);
}

// The mask drops the file type and keeps the permission bits together with set-user-id,
// set-group-id and sticky, so a stray special bit would fail the comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The umask belongs to the whole process, so it is put back after each test. Under 022 a file made
// with 0666 would come out as 0644, which shows whether the helpers set their own mode.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  testkit::TempDataDir temp_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateFiles, FoldersAre0700WithParentsAndWiderOnesAreNarrowed) {
  const fs::path deep = temp_.root() / "a" / "b" / "data";
  EXPECT_FALSE(ensure_private_dir(deep));
  EXPECT_EQ(mode_of(temp_.root() / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);

  const fs::path wide = temp_.root() / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
  // Set explicitly because mkdir is subject to the umask; the folder must start out wider than
  // 0700 for the narrowing to show.
  ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
  EXPECT_FALSE(ensure_private_dir(wide));
  EXPECT_EQ(mode_of(wide), 0700u);

  std::ofstream(temp_.root() / "file") << "x";
  // A plain file in the way is an error and is not replaced by a folder.
  EXPECT_EQ(ensure_private_dir(temp_.root() / "file"), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(PrivateFiles, FilesAreCreated0600UnderAWideUmask) {
  const fs::path file = temp_.root() / "store.db";
  {
    UniqueFd fd = open_private_file(file, O_WRONLY);
    ASSERT_TRUE(fd);
    // Close-on-exec keeps the open descriptor from passing to a program started later.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(PrivateFiles, AtomicWriteReplacesWhole) {
  const fs::path file = temp_.root() / "mcp.json";
  // The old text is longer than the new one, so writing over it in place without cutting it would
  // leave a tail behind.
  std::ofstream(file) << "old contents that are longer";
  EXPECT_FALSE(write_private_file_atomic(file, "{\"port\":1}"));
  EXPECT_EQ(read_all(file), "{\"port\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
  // One entry in the folder means that no temporary file was left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.root()), fs::directory_iterator()), 1);
}

TEST_F(PrivateFiles, FailedRenameLeavesNoPartialFile) {
  // Renaming a file onto a folder that holds something fails (EISDIR).
  const fs::path target = temp_.root() / "secret.json";
  // The rename is the last step, so the data has already been written to another name when it
  // fails. That copy must be removed, or the secret would stay on disk.
  fs::create_directory(target);
  std::ofstream(target / "keep") << "x";
  const std::error_code ec = write_private_file_atomic(target, "secret");
  EXPECT_TRUE(ec);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(temp_.root())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"secret.json"});
  EXPECT_EQ(read_all(target / "keep"), "x");

  // With no parent folder the write reports an error instead of creating the path.
  EXPECT_TRUE(write_private_file_atomic(temp_.root() / "missing" / "x.json", "secret"));
}

}  // namespace
}  // namespace taveno::core
