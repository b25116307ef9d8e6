// Saving attachments into the Downloads folder on the real file system: numbering (a planted
// file or dangling link is never replaced), names that try to leave the folder, long names,
// kinds named by content, what is opened and what is refused, the mode and the internet mark, a
// write cut off part-way or refused by the folder's rights leaving no file, and the desktop's
// Downloads lookup. Also the documents list over the store.
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "attachment_files.hpp"
#include "compose_store.hpp"
#include "core/app_error.hpp"
#include "mail/message/attachment_commands.hpp"
#include "platform/downloaded_files.hpp"
#include "platform/shell.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::mail::message {
namespace {

namespace fs = std::filesystem;

using testing::b64;
using testing::kJpeg;
using testing::kPdf;
using testing::kPng;
using testing::read_file;
using testkit::RecordingOpener;

// Saves into home/Downloads below a temporary data folder. That folder is absent until a save
// creates it or a test prepares it. save() is for calls that should succeed, refusal() for those
// that should throw, and save_in_child() for those needing rights or limits the test process could
// not get back.
class SaveAttachment : public ::testing::Test {
 protected:
  fs::path downloads() const { return root_.root() / "home" / "Downloads"; }
  std::string save(const std::string& name, const std::string& bytes, bool open = false) {
    return save_attachment(name, b64(bytes), open, downloads(), opener_);
  }
  // Takes the data already encoded and the folder as an optional, so a test can pass broken base64
  // or no folder at all, which save() cannot express.
  std::string refusal(const std::string& name, const std::string& data_b64, bool open,
                      const std::optional<fs::path>& where) {
    try {
      save_attachment(name, data_b64, open, where, opener_);
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Other);
      return e.text();
    }
    // Reached only when nothing was thrown; the empty answer then fails the caller's comparison as
    // well.
    ADD_FAILURE() << name << " was saved";
    return {};
  }
  std::set<std::string> names_in(const fs::path& dir) const {
    std::set<std::string> out;
    // A folder that cannot be read gives an empty set instead of an exception, so an empty answer
    // alone does not prove that the folder exists.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
    return out;
  }
  // Runs the save in a child process (its own rights and limits), answering its error text.
  std::string save_in_child(const std::function<void()>& restrict, const std::string& name,
                            const std::string& bytes) {
    // The child's memory is its own after the fork, so its error text has to come back through a
    // pipe.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    // The child leaves by _exit, so the fixture's destructors and the test framework's exit code
    // run in the parent alone.
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Must come before the save, and only here: a dropped user id or a lowered hard limit would
      // otherwise stay with all later tests.
      restrict();
      std::string text = "saved";
      try {
        save(name, bytes);
      } catch (const core::AppError& e) {
        text = e.text();
      }
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own writing end by now; with it open, the read loop would never
    // see the end of the data and would hang.
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False when a signal killed the child. A child that exits early by itself passes here, but
    // its empty text fails the caller's comparison.
    EXPECT_TRUE(WIFEXITED(status));
    return text;
  }

  testkit::TempDataDir root_;
  RecordingOpener opener_;
};

TEST_F(SaveAttachment, TakenNamesAreNumberedBeforeTheExtension) {
  // Each name is saved as many times as it has expected results, each save finding the earlier
  // files in place. Without an extension the number goes at the end, and a name of dots alone
  // becomes "attachment".
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> saved;
  } cases[] = {
      {"report.pdf", kPdf, {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"README", "text", {"README", "README (1)"}},
      {"....", "not a pdf", {"attachment", "attachment (1)"}},
  };
  for (const Case& c : cases) {
    for (const std::string& expected : c.saved) {
      const fs::path path = save(c.name, c.bytes);
      EXPECT_EQ(path, downloads() / expected);
      // Read back after every save, so a numbered file must hold the full content too.
      EXPECT_EQ(read_file(path), c.bytes);
    }
  }
  EXPECT_TRUE(opener_.opened().empty());
}

TEST_F(SaveAttachment, TheContentNamesTheKindAndOnlyInertKindsAreOpened) {
  // The PDF signature adds ".pdf", and the kind is judged by that final name, so the file may be
  // opened although it was sent as .exe.
  EXPECT_EQ(fs::path(save("invoice.exe", kPdf, true)).filename(), "invoice.exe.pdf");
  ASSERT_EQ(opener_.opened().size(), 1u);
  EXPECT_EQ(opener_.opened()[0], "file://" + downloads().string() + "/invoice.exe.pdf");
  EXPECT_EQ(fs::path(save("scan", kPng)).filename(), "scan.png");
  EXPECT_EQ(fs::path(save("photo.jpeg", kJpeg)).filename(), "photo.jpeg");
  // From here on the opener fails. A save still answers with its path, since the file is already
  // in place; a preview reports the same failure as an error.
  opener_.fail_with("no program for this kind");
  EXPECT_EQ(fs::path(save("notes.txt", "hello", true)).filename(), "notes.txt");  // a failed open is no error

  // Counted after the failed open, so the comparison below shows that the program file brought no
  // further request.
  const std::size_t opened = opener_.opened().size();
  // The refusal comes after the write: the error tells the user the file is saved, and the bytes
  // are checked on disk below.
  EXPECT_EQ(
      refusal("setup.exe", b64("MZ\x90"), true, downloads()),
      "Saved to your Downloads folder. TavenoDesk will not open this kind of file for you, because it can "
      "run programs on your computer. Open it yourself only if you were expecting it from someone you know.");
  EXPECT_EQ(opener_.opened().size(), opened);
  EXPECT_EQ(read_file(downloads() / "setup.exe"), "MZ\x90");
  const auto lines = db::testing::debug_log_messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "save_attachment: saved but not opened, setup.exe is not an inert type"),
            lines.end());
  // Without the wish to open, the same file is no error. It gets number 1 because the refused call
  // did save setup.exe.
  EXPECT_EQ(save("setup.exe", "MZ\x90", false), (downloads() / "setup (1).exe").string());
}

TEST_F(SaveAttachment, NamesThatPointElsewhereLandInDownloadsItself) {
  const fs::path home = downloads().parent_path();
  // Covers climbing, absolute, backslash and climbing-in-the-middle names, and one with nothing
  // left once the dots are gone.
  for (const char* name : {"../../.bashrc", "/etc/passwd", "..\\x", "a/../../b", ".."}) {
    const fs::path path = save(name, "x");
    EXPECT_EQ(path.parent_path(), downloads()) << name;
    EXPECT_TRUE(fs::is_regular_file(path)) << name;
  }
  EXPECT_EQ(names_in(home), (std::set<std::string>{"Downloads"}));
  // Two levels above Downloads is the data folder, where "../../.bashrc" would land if it were
  // followed.
  EXPECT_EQ(names_in(root_.root()).count(".bashrc"), 0u);
  // Five names, five files: none of them replaced another.
  EXPECT_EQ(names_in(downloads()).size(), 5u);
}

TEST_F(SaveAttachment, WhatAlreadyHasTheNameIsNeverTouched) {
  for (const bool dangling : {false, true}) {
    // A folder for each round, so the first round's files do not take names in the second.
    const fs::path dir = downloads() / (dangling ? "link" : "file");
    fs::create_directories(dir);
    const fs::path taken = dir / "report.pdf";
    const fs::path target = root_.root() / (dangling ? "missing.pdf" : "other.pdf");
    if (dangling) {
      // exists() follows links and answers false for this one, so a check by exists() alone would
      // take the name for free and the write would create the target.
      fs::create_symlink(target, taken);
    } else {
      std::ofstream(taken) << "mine";
    }
    const fs::path saved = save_attachment("report.pdf", b64(kPdf), false, dir, opener_);
    EXPECT_EQ(saved, dir / "report (1).pdf");
    EXPECT_FALSE(fs::exists(target)) << "written through the link";
    if (!dangling) {
      EXPECT_EQ(read_file(taken), "mine");
    }
    // The link is still a link, and the plain file was not swapped for one.
    EXPECT_EQ(fs::is_symlink(taken), dangling);
  }
}

TEST_F(SaveAttachment, FailuresSayWhatWentWrongAndWriteNothing) {
  EXPECT_TRUE(refusal("a.pdf", "not base64!", false, downloads()).starts_with("decode: "));
  // The data is decoded before the folder is made, so bad data leaves no empty Downloads behind.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_EQ(refusal("a.pdf", b64(kPdf), false, std::nullopt), "no downloads dir: the home folder is unknown");

  // A folder the user may not write to.
  fs::create_directories(downloads());
  // Everyone but the owner may list and enter the folder, not create files in it.
  fs::permissions(downloads(), fs::perms(0755));
  const std::string text = save_in_child(
      [] {
        // Root is not held back by permission bits, so a child started as root first becomes user
        // 65534. This cannot be undone, hence the child process.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
      },
      "a.pdf", kPdf);
  EXPECT_EQ(text, "write: Permission denied");
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(SaveAttachment, AWriteCutOffPartWayLeavesNoFile) {
  // Four times the 64 KiB limit set below: the file is created and partly filled before the write
  // fails, so an empty folder afterwards means the partial file was removed.
  const std::string big(256 * 1024, 'x');
  const std::string text = save_in_child(
      [] {
        // By default this signal kills the process; ignored, it lets the write return the "File
        // too large" error, which the save can then report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      },
      "report.pdf", big);
  EXPECT_EQ(text, "write: File too large");
  EXPECT_TRUE(names_in(downloads()).empty());
}

TEST_F(SaveAttachment, LongNamesKeepTheirExtensionAndStillNumber) {
  std::string stem;
  while (stem.size() < 296) stem += "ü";  // two bytes each: the cut must not split one
  // 148 characters of two bytes and the extension make 300 bytes, more than the 255 a file name
  // may have.
  const std::string name = stem + ".pdf";
  const fs::path first = save(name, kPdf);
  const fs::path second = save(name, kPdf);
  for (const fs::path& p : {first, second}) {
    const std::string written = p.filename().string();
    EXPECT_LE(written.size(), 255u);
    EXPECT_TRUE(written.ends_with(".pdf")) << written;
    EXPECT_TRUE(g_utf8_validate(written.data(), static_cast<gssize>(written.size()), nullptr));
  }
  // The number needs room as well: " (1).pdf" takes 8 bytes and leaves at most 247 for the stem,
  // which is 246 in whole characters. Cutting first and numbering afterwards could pass the limit.
  EXPECT_TRUE(second.filename().string().ends_with(" (1).pdf"));
  EXPECT_NE(first, second);
}

TEST_F(SaveAttachment, SavedFilesAreNeverExecutableAndCarryTheInternetMark) {
  // With no umask the modes on disk are exactly those the save asked for. A usual umask of 022
  // would turn 0666 into 0644 and 0777 into 0755 and hide a request that is too wide.
  const mode_t old = ::umask(0);
  const fs::path path = save("tool.sh", "#!/bin/sh\n");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(downloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Only where the file system takes user attributes; elsewhere the save succeeds all the same.
  const fs::path probe = downloads() / "probe";
  std::ofstream(probe) << "p";
  // Tries an attribute of its own, so that a missing mark is accepted only where the file system
  // could not have stored one.
  const bool attributes = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  char mark[64] = {};
  const ssize_t n =
      ::getxattr(path.c_str(), std::string(platform::kOriginAttribute).c_str(), mark, sizeof mark);
  if (attributes) {
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), platform::kInternetOrigin);
  } else {
    EXPECT_LT(n, 0);
  }
}

// Without a home folder nothing is saved; then the home folder's Downloads; then the desktop's
// own setting, which the command uses. (GLib keeps a setting it once read, so the order matters.)
TEST(DownloadsFolder, TheHomeFolderThenTheDesktopSetting) {
  testkit::TempDataDir root;
  const fs::path config = root.root() / "config";
  fs::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto app = std::make_shared<testkit::TestApp>();
  auto opener = std::make_shared<RecordingOpener>();
  // Registered under the Opener interface, so the command's request goes to the recorder and not
  // to the desktop.
  ASSERT_TRUE(app->registry.manage(std::shared_ptr<platform::Opener>(opener)));
  const nlohmann::json args = {{"filename", "a.pdf"}, {"dataB64", b64(kPdf)}, {"open", true}};

  ::unsetenv("HOME");
  // Asked before any user-dirs.dirs file exists, so neither source can name a folder.
  EXPECT_EQ(platform::downloads_dir(), std::nullopt);
  // The command's answers are JSON, which is why the error text carries its own quotes.
  EXPECT_EQ(testkit::call_command("save_attachment", args, app).text,
            "\"no downloads dir: the home folder is unknown\"");

  ::setenv("HOME", (root.root() / "home").c_str(), 1);
  EXPECT_EQ(platform::downloads_dir(), root.root() / "home" / "Downloads");

  const fs::path chosen = root.root() / "Saved mail files";
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << chosen.string() << "\"\n";
  // GLib keeps the folders it has already looked up; without the reload the new file would go
  // unnoticed.
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(platform::downloads_dir(), chosen);
  const testkit::Outcome out = testkit::call_command("save_attachment", args, app);
  EXPECT_TRUE(out.ok) << out.text;
  // The chosen folder was never created by the test, so the save makes it, spaces in its name
  // included.
  EXPECT_EQ(out.text, nlohmann::json((chosen / "a.pdf").string()).dump());
  EXPECT_EQ(read_file(chosen / "a.pdf"), kPdf);
  // Both calls asked for opening, but only the second saved a file, so one request is right.
  EXPECT_EQ(opener->opened().size(), 1u);
}

class Documents : public compose::testing::ComposeStore {};

TEST_F(Documents, NewestMessagesWithAttachmentsFirst) {
  add_account(1);
  add_account(2);
  // The date grows with the uid, so the newest message is number 320. The multiples of 31, from 31
  // to 310, are the 10 without attachments, which leaves 310 to list.
  for (int i = 1; i <= 320; ++i) {
    exec("INSERT INTO messages (account_id, folder, uid, subject, date_ts, has_attach) VALUES (1, 'INBOX', " +
         std::to_string(i) + ", 's" + std::to_string(i) + "', " + std::to_string(1000 + i) + ", " +
         (i % 31 == 0 ? "0" : "1") + ")");
  }
  const auto five = answer("documents", {{"limit", 5}});
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["uid"], 320);
  EXPECT_EQ(five[1]["uid"], 319);
  for (const auto& m : five) EXPECT_EQ(m["has_attach"], true);
  // 300 is the limit when none is given, and a null counts as none; -1 lifts it and yields all
  // 310.
  EXPECT_EQ(answer("documents").size(), 300u);
  EXPECT_EQ(answer("documents", {{"limit", nullptr}}).size(), 300u);
  EXPECT_EQ(answer("documents", {{"limit", -1}}).size(), 310u);
  exec(
      "INSERT INTO messages (account_id, folder, uid, subject, date_ts, has_attach) VALUES (2, 'SENT', 1, "
      "'x', 1, 1)");
  // The added message has another account, another folder and the oldest date, and it still
  // counts: the list spans accounts and folders.
  EXPECT_EQ(answer("documents", {{"limit", -1}}).size(), 311u);
}

}  // namespace
}  // namespace taveno::mail::message
