// Updates through the command table: the check with its retries, counter and log lines against
// the vendor-site fake, and installs of releases signed here with minisign, good and tampered.
#include "services/updates.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/base64.hpp"
#include "core/build_version.hpp"
#include "net/vendor_site.hpp"
#include "services/desk_doubles.hpp"
#include "services/file_text.hpp"
#include "services/quit_restart.hpp"
#include "services/settings_harness.hpp"
#include "services/sleepers.hpp"
#include "services/updater.hpp"
#include "support/build_paths.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::file_bytes;
using testkit::HttpReply;
using testkit::Sleepers;
using testkit::text_of;
using testkit::write_file;

std::string run(const std::string& command) {
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return command;
}

// A minisign key pair made for the test, without a password.
struct SigningKey {
  fs::path dir;
  std::string public_b64;  // as the build setting holds it: Base64 of the public-key file

  SigningKey(const fs::path& folder, const std::string& name) : dir(folder / name) {
    fs::create_directories(dir);
    run("minisign -G -W -f -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string() +
        " >/dev/null 2>&1");
    public_b64 = core::base64_encode(file_bytes(dir / "key.pub"));
  }

  // The signature text of `bytes`, as minisign writes it.
  std::string signature_text(const std::string& bytes, bool legacy = false) const {
    write_file(dir / "payload", bytes);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / "key.sec").string() + " -m " +
        (dir / "payload").string() + " -x " + (dir / "payload.sig").string() +
        " -t 'timestamp:1767225600 file:tavenodesk' >/dev/null 2>&1 </dev/null");
    return file_bytes(dir / "payload.sig");
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// The debug log's update lines, without their time stamps.
std::vector<std::string> update_lines() {
  std::vector<std::string> out;
  for (const std::string& l : lines(testkit::debug_log_text())) {
    const std::string msg = l.substr(l.find(' ') + 1);
    if (msg.starts_with("update")) out.push_back(msg);
  }
  return out;
}

const std::string kVersion(core::kAppVersion);
const std::string kCheckTarget = "/api/updates/linux/x86_64/" + kVersion;
const std::string kReach =
    "Couldn't reach the update server. If you use a firewall, antivirus or VPN, allow TavenoDesk through "
    "it. ";

// The download page as the texts name it: without "https://", which error texts never carry.
std::string page_text() {
  return net::vendor_site_base().substr(std::string_view("https://").size()) + "/download";
}

std::string download_text() {
  return "The update did not finish downloading. Your current version is untouched. Try again on a better "
         "connection, or download the newest version from " +
         page_text() + " and run it over the top.";
}

std::string signature_text() {
  return "The downloaded update failed its signature check, so it was not installed. Your current version is "
         "untouched. Download the newest version from " +
         page_text() + " and run it over the top.";
}

// A version above the running one.
std::string newer_version() {
  return "99." + kVersion;
}

struct UpdateDesk {
  testkit::DeskCalls desk;
  testkit::InstalledFakeClock clock{1767225600000};
  testkit::FakeCloud cloud;
  Sleepers sleepers;
  std::shared_ptr<testkit::RecordingProcess> process = std::make_shared<testkit::RecordingProcess>();
  fs::path install_dir = desk.dir.root() / "opt";
  fs::path target = install_dir / "tavenodesk";
  std::atomic<bool> ticking{true};
  std::thread ticker;
  SigningKey key{desk.dir.root(), "key"};

  UpdateDesk() {
    detail::set_failed_checks(0);
    cloud.install();
    fs::create_directories(install_dir);
    write_file(target, "old desk");
    fs::permissions(target, fs::perms(0751));
    process->exe = target;
    UpdateSetup setup;
    setup.settings.arch = "x86_64";
    setup.settings.public_key = key.public_b64;
    setup.max_download_bytes = 4096;
    desk.app->registry.manage(std::make_shared<UpdateSetup>(setup));
    desk.app->registry.manage<platform::ProcessControl>(process);
    desk.app->registry.manage(std::make_shared<CopyImage>(CopyImage{sleepers.name}));
    // The second between attempts passes as soon as someone waits for it.
    ticker = std::thread([this] {
      while (ticking) {
        if (clock->sleepers() > 0) clock->advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~UpdateDesk() {
    ticking = false;
    ticker.join();
    detail::set_folder_writable_probe(nullptr);
  }

  testkit::Outcome call(const std::string& name) { return desk.call(name); }

  // The manifest of a release at the fake's download path, signed with `signer` unless given a
  // signature text.
  void offer(const std::string& bytes, std::optional<std::string> signature = std::nullopt,
             const std::string& version = newer_version(), const SigningKey* signer = nullptr) {
    const std::string sig = signature ? *signature : (signer ? *signer : key).signature_text(bytes);
    cloud.vendor.on("GET", kCheckTarget,
                    HttpReply::json(200, json({{"version", version},
                                               {"url", net::vendor_site_base() + "/dl/tavenodesk"},
                                               {"signature", core::base64_encode(sig)}})
                                             .dump()));
    cloud.vendor.on("GET", "/dl/tavenodesk", HttpReply::text(200, bytes));
  }

  std::vector<fs::path> install_dir_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(install_dir)) out.push_back(e.path().filename());
    return out;
  }
};

bool never_writable(const fs::path&) {
  return false;
}

// One case a process: the skip line is throttled process-wide.
void packaged_copy_never_asks(const std::string& how) {
  UpdateDesk d;
  if (how == "folder")
    detail::set_folder_writable_probe(never_writable);
  else
    ::setenv(how.c_str(), "com.tavenolabs.tavenomail", 1);
  EXPECT_EQ(d.call("is_store_build").text, "true");
  EXPECT_EQ(d.call("check_update").text, "null");
  EXPECT_EQ(text_of(d.call("install_update")),
            "This copy was installed by your system's software manager, which keeps it up to date for you.");
  EXPECT_EQ(d.cloud.vendor.request_count(), 0u);
  EXPECT_EQ(update_lines(), std::vector<std::string>{
                                "update check: skipped, packaged build (its package manager updates it)"});
  if (how != "folder") {
    ::unsetenv(how.c_str());
    EXPECT_EQ(d.call("is_store_build").text, "false");
  }
}

TEST(Updates, AFlatpakCopyLeavesUpdatesToItsPackageManager) {
  packaged_copy_never_asks("FLATPAK_ID");
}
TEST(Updates, ASnapCopyLeavesUpdatesToItsPackageManager) {
  packaged_copy_never_asks("SNAP");
}
TEST(Updates, ACopyInAFolderThisUserCannotWriteLeavesUpdatesToItsPackageManager) {
  packaged_copy_never_asks("folder");
}

TEST(Updates, TwoDroppedAttemptsAreRetriedAndLoggedAsExpected) {
  UpdateDesk d;
  d.cloud.vendor.on_sequence("GET", kCheckTarget,
                             {HttpReply::text(500, ""), HttpReply::dropped(), HttpReply::text(204, "")});
  const auto out = d.call("check_update");
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(update_lines(), (std::vector<std::string>{"update check: attempt 1 dropped, retrying (expected)",
                                                      "update check: attempt 2 dropped, retrying (expected)",
                                                      "update check: already on the latest version"}));
  EXPECT_EQ(d.cloud.vendor.requests_to("GET", kCheckTarget).size(), 3u);
  EXPECT_EQ(failed_checks_in_a_row(), 0u);
}

TEST(Updates, OnlyTheFirstTwoFailuresInARowAreExpected) {
  UpdateDesk d;
  std::vector<HttpReply> replies;
  for (int status : {500, 502, 503})
    for (int i = 0; i < 3; ++i) replies.push_back(HttpReply::text(status, ""));
  replies.push_back(HttpReply::text(204, ""));
  for (int i = 0; i < 3; ++i) replies.push_back(HttpReply::text(500, ""));
  d.cloud.vendor.on_sequence("GET", kCheckTarget, replies);
  std::vector<std::string> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(d.call("check_update").text);
  const std::string tail = " \u2014 will check again in 45 minutes (expected)";
  EXPECT_EQ(answers, (std::vector<std::string>{
                         json(kReach + "the update server answered 500 Internal Server Error").dump(),
                         json(kReach + "the update server answered 502 Bad Gateway").dump(),
                         json(kReach + "the update server answered 503 Service Unavailable").dump(), "null",
                         json(kReach + "the update server answered 500 Internal Server Error").dump()}));
  std::vector<std::string> outcomes;
  for (const auto& l : update_lines())
    if (l.find("attempt") == std::string::npos) outcomes.push_back(l);
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{
                "update check failed: the update server answered 500 Internal Server Error" + tail,
                "update check failed: the update server answered 502 Bad Gateway" + tail,
                "update check failed: the update server answered 503 Service Unavailable",
                "update check: already on the latest version",
                "update check failed: the update server answered 500 Internal Server Error" + tail}));
}

TEST(Updates, IdenticalFailuresInsideTheHourAreCountedNotWritten) {
  UpdateDesk d;
  d.cloud.vendor.on("GET", kCheckTarget, HttpReply::text(500, ""));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(d.call("check_update").ok);
    d.clock->advance(std::chrono::minutes(45));
  }
  std::vector<std::string> outcomes;
  for (const auto& l : update_lines())
    if (l.starts_with("update check failed")) outcomes.push_back(l);
  // The second failure repeats the first text within the hour; the third lacks the tail.
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{
                "update check failed: the update server answered 500 Internal Server Error \u2014 will "
                "check again in 45 minutes (expected)",
                "update check failed: the update server answered 500 Internal Server Error"}));
}

TEST(Updates, TheManifestDecidesWhatIsOffered) {
  UpdateDesk d;
  const std::string url = net::vendor_site_base() + "/dl/tavenodesk";
  auto manifest = [&](json m) { return HttpReply::json(200, m.dump()); };
  struct Case {
    const char* name;
    HttpReply reply;
    std::string expect;  // the reply's JSON text
  } cases[] = {
      {"newer",
       manifest({{"version", newer_version()},
                 {"notes", "Faster search"},
                 {"pub_date", "2026-01-14T09:30:05Z"},
                 {"url", url},
                 {"signature", "c2ln"}}),
       nlohmann::ordered_json::parse(R"({"version":")" + newer_version() +
                                     R"(","notes":"Faster search","date":"2026-01-14 9:30:05.0 +00:00:00"})")
           .dump()},
      {"newer, fraction and offset, no notes",
       manifest({{"version", newer_version()},
                 {"pub_date", "2026-03-01T23:05:00.250+02:00"},
                 {"url", url},
                 {"signature", "c2ln"}}),
       R"({"version":")" + newer_version() + R"(","notes":null,"date":"2026-03-01 23:05:00.25 +02:00:00"})"},
      {"equal", manifest({{"version", kVersion}, {"url", url}, {"signature", "c2ln"}}), "null"},
      {"older", manifest({{"version", "0.0.1"}, {"url", url}, {"signature", "c2ln"}}), "null"},
      {"malformed", HttpReply::json(200, R"({"version": 7})"),
       json(kReach +
            "the update manifest is malformed: invalid type: integer `7`, expected a string at line 1 "
            "column 13")
           .dump()},
      {"http url",
       manifest(
           {{"version", newer_version()}, {"url", "http://example.com/tavenodesk"}, {"signature", "c2ln"}}),
       json(kReach + "the update manifest is malformed: the download address is not https").dump()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.cloud.vendor.on("GET", kCheckTarget, c.reply);
    EXPECT_EQ(d.call("check_update").text, c.expect);
  }
}

TEST(Updates, InstallWithNothingNewerStopsNoCopy) {
  UpdateDesk d;
  const pid_t copy = d.sleepers.start(d.sleepers.name, nullptr, d.desk.dir.data_dir());
  d.cloud.vendor.on("GET", kCheckTarget, HttpReply::text(204, ""));
  EXPECT_EQ(text_of(d.call("install_update")), "No update available.");
  EXPECT_TRUE(Sleepers::running(copy));
  EXPECT_TRUE(d.process->calls().empty());
}

TEST(Updates, AnInstallThatCannotReachTheServerChangesNothing) {
  UpdateDesk d;
  d.cloud.vendor.on("GET", kCheckTarget, HttpReply::text(503, ""));
  EXPECT_EQ(text_of(d.call("install_update")),
            "Couldn't reach the update server. Check your connection and press Restart again \u2014 nothing "
            "has been "
            "changed. If it keeps failing, you can download the newest version from " +
                page_text() + " and run it over the top.");
  const auto l = update_lines();
  EXPECT_EQ(l.back(),
            "update: install could not reach the update server: the update server answered 503 Service "
            "Unavailable");
  EXPECT_EQ(file_bytes(d.target), "old desk");
}

TEST(Updates, AFailedDownloadLeavesTheDeskAsItWas) {
  UpdateDesk d;
  const pid_t copy = d.sleepers.start(d.sleepers.name, nullptr, d.desk.dir.data_dir());
  struct Case {
    const char* name;
    HttpReply download;
    std::string logged;
  } cases[] = {
      {"404", HttpReply::text(404, "gone"),
       "update: download or install failed: Download request failed with status: 404 Not Found"},
      {"oversized", HttpReply::text(200, std::string(5000, 'x')), "update: download or install failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.offer("new desk");
    d.cloud.vendor.on("GET", "/dl/tavenodesk", c.download);
    EXPECT_EQ(text_of(d.call("install_update")), download_text());
    EXPECT_TRUE(update_lines().back().starts_with(c.logged)) << update_lines().back();
    const auto reqs = d.cloud.vendor.requests_to("GET", "/dl/tavenodesk");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().header("Accept").value_or(""), "application/octet-stream");
  }
  EXPECT_EQ(file_bytes(d.target), "old desk");
  EXPECT_TRUE(Sleepers::running(copy));
  EXPECT_EQ(d.install_dir_files(), std::vector<fs::path>{"tavenodesk"});
}

TEST(Updates, ATamperedOrUnverifiableReleaseIsRefusedBeforeAnyCopyStops) {
  UpdateDesk d;
  SigningKey other(d.desk.dir.root(), "other");
  const pid_t copy = d.sleepers.start(d.sleepers.name, nullptr, d.desk.dir.data_dir());
  const std::string bytes = "new desk build";
  const std::string good = d.key.signature_text(bytes);
  auto sig_lines = lines(good);
  ASSERT_EQ(sig_lines.size(), 4u);
  std::string flipped = bytes;
  flipped[3] ^= 0x01;
  std::string changed_comment = good;
  changed_comment.replace(changed_comment.find("file:tavenodesk"), 15, "file:tavenodesX");
  struct Case {
    const char* name;
    std::string served;     // the bytes downloaded
    std::string signature;  // the signature text
    std::string key;        // the key built in
  } cases[] = {
      {"a flipped byte", flipped, good, d.key.public_b64},
      {"another key id", bytes, other.signature_text(bytes), d.key.public_b64},
      {"a changed trusted comment", bytes, changed_comment, d.key.public_b64},
      {"bad Base64", bytes,
       sig_lines[0] + "\n" + sig_lines[1].substr(0, 20) + "!!\n" + sig_lines[2] + "\n" + sig_lines[3],
       d.key.public_b64},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = d.desk.app->registry.get<UpdateSetup>();
    setup->settings.public_key = c.key;
    d.offer(c.served, c.signature);
    EXPECT_EQ(text_of(d.call("install_update")), signature_text());
    EXPECT_TRUE(update_lines().back().starts_with("update: signature refused: ")) << update_lines().back();
    EXPECT_EQ(file_bytes(d.target), "old desk");
    EXPECT_EQ(d.install_dir_files(), std::vector<fs::path>{"tavenodesk"});
    EXPECT_TRUE(Sleepers::running(copy));
  }
  EXPECT_TRUE(d.process->calls().empty());
}

// A copy built without the vendor's signing key, or with one that is no key, could verify
// nothing: it never asks the update service, says once why, and has nothing to install.
TEST(Updates, ACopyWithoutAUsableSigningKeyOffersNoUpdate) {
  struct Case {
    const char* name;
    std::string key;
    const char* why;
  };
  const Case cases[] = {
      {"no key", " ", "no update signing key is built into this copy"},
      {"a wrong-length key", core::base64_encode("untrusted comment: k\nRWQAAAA=\n"),
       "the update signing key is not a minisign Ed25519 public key"},
      {"one line only", core::base64_encode("untrusted comment: k"),
       "the update signing key is not a minisign public key"},
      {"not Base64", "RWQ!!not-a-key", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateDesk d;
    d.desk.app->registry.get<UpdateSetup>()->settings.public_key = c.key;
    d.offer("new desk");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.call("check_update").text, "null");
    EXPECT_EQ(text_of(d.call("install_update")), "No update available.");
    EXPECT_EQ(d.cloud.vendor.request_count(), 0u);
    const std::vector<std::string> said = update_lines();
    ASSERT_EQ(said.size(), 1u);
    if (c.why) {
      EXPECT_EQ(said[0], std::string("update check: skipped, ") + c.why);
    } else {
      EXPECT_TRUE(said[0].starts_with("update check: skipped, the update signing key is not valid Base64"))
          << said[0];
    }
    EXPECT_EQ(failed_checks_in_a_row(), 0u);
  }
}

TEST(Updates, AVerifiedReleaseReplacesTheExecutableThenRestarts) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    UpdateDesk d;
    const pid_t copy = d.sleepers.start(d.sleepers.name, nullptr, d.desk.dir.data_dir());
    std::string bytes =
        "\x7f"
        "ELF new desk ";
    for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i);
    const pid_t elsewhere = d.sleepers.start(d.sleepers.name, nullptr,
                                             d.desk.dir.root() / "other-home" / "com.tavenolabs.tavenomail");
    d.offer(bytes, d.key.signature_text(bytes, legacy));
    const auto out = d.call("install_update");
    // The restart double refuses, so the command answers with its text.
    EXPECT_EQ(text_of(out), "Couldn't start the relauncher: Exec format error");
    EXPECT_EQ(file_bytes(d.target), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(d.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(d.install_dir_files(), std::vector<fs::path>{"tavenodesk"});
    EXPECT_FALSE(Sleepers::running(copy));
    EXPECT_TRUE(Sleepers::running(elsewhere));  // another home folder's desk is no copy of this one
    EXPECT_EQ(d.process->calls(), std::vector<std::string>{"restart with arguments"});
    const auto l = update_lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], "update: force-stopped other TavenoDesk processes (1 ended)");
    EXPECT_EQ(l.back(), "update: installed, restarting");
  }
}

struct CmakeRun {
  int status = -1;
  std::string output;
};

CmakeRun run_cmake(const std::string& args) {
  CmakeRun out;
  FILE* pipe = ::popen((std::string(TAVENO_CMAKE_COMMAND) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.output.append(buf, n);
  const int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // CMake wraps its messages; the checks read them as one line.
  std::string flat;
  for (char c : out.output) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!flat.empty() && flat.back() != ' ')) flat.push_back(blank ? ' ' : c);
  }
  out.output = flat;
  return out;
}

const std::string kGoogleId = "1234567890123-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
const std::string kGoogleSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";
const std::string kMicrosoftId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The release preset itself, in a fresh build folder: the keys are checked before anything is
// generated, so the refusal comes right after the compiler checks.
TEST(ReleaseBuild, ThePresetRefusesToConfigureWithoutTheVendorsKeys) {
  testkit::TempDataDir dir;
  struct Case {
    const char* name;
    std::string defines;
    std::string missing;
  } cases[] = {
      {"nothing given", "",
       "TAVENO_UPDATER_PUBKEY, TAVENO_GOOGLE_CLIENT_ID, TAVENO_GOOGLE_CLIENT_SECRET, "
       "TAVENO_MICROSOFT_CLIENT_ID"},
      {"an empty key",
       "-DTAVENO_GOOGLE_CLIENT_ID=" + kGoogleId + " -DTAVENO_GOOGLE_CLIENT_SECRET=" + kGoogleSecret +
           " -DTAVENO_MICROSOFT_CLIENT_ID=" + kMicrosoftId,
       "TAVENO_UPDATER_PUBKEY"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path build = dir.root() / ("release-" + std::to_string(++n));
    const CmakeRun out = run_cmake("--preset release -S " + std::string(TAVENO_SOURCE_DIR) + " -B " +
                                   build.string() + " " + c.defines);
    EXPECT_NE(out.status, 0) << out.output;
    EXPECT_NE(
        out.output.find("A release build needs the vendor's own " + c.missing + " (give each with -D)."),
        std::string::npos)
        << out.output;
    EXPECT_FALSE(fs::exists(build / "build.ninja"));
  }
}

// The same check alone, as the configure step runs it: what a release needs, and the flag of a
// release meant for testing. Builds that are no release need nothing.
TEST(ReleaseBuild, TheKeyCheckNamesWhatIsMissing) {
  const std::string all = "-DTAVENO_UPDATER_PUBKEY=UldR -DTAVENO_GOOGLE_CLIENT_ID=" + kGoogleId +
                          " -DTAVENO_GOOGLE_CLIENT_SECRET=" + kGoogleSecret +
                          " -DTAVENO_MICROSOFT_CLIENT_ID=" + kMicrosoftId;
  struct Case {
    const char* name;
    std::string defines;
    std::string missing;  // empty: configure goes on
  } cases[] = {
      {"a dev build", "", ""},
      {"a release with every key", "-DTAVENO_RELEASE=ON " + all, ""},
      {"a release for testing", "-DTAVENO_RELEASE=ON -DTAVENO_TEST_BUILD=ON", ""},
      {"the stand-in Microsoft registration",
       "-DTAVENO_RELEASE=ON " + all + " -DTAVENO_MICROSOFT_CLIENT_ID=4f6d2a1c-8e3b-4c57-9a0d-2b1e7c9f5a34",
       "TAVENO_MICROSOFT_CLIENT_ID"},
      {"no Google secret",
       "-DTAVENO_RELEASE=ON " + all + " -DTAVENO_GOOGLE_CLIENT_SECRET=", "TAVENO_GOOGLE_CLIENT_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CmakeRun out =
        run_cmake(c.defines + " -P " + std::string(TAVENO_SOURCE_DIR) + "/cmake/ReleaseKeys.cmake");
    if (c.missing.empty()) {
      EXPECT_EQ(out.status, 0) << out.output;
      EXPECT_EQ(out.output, "");
    } else {
      EXPECT_NE(out.status, 0);
      EXPECT_NE(
          out.output.find("A release build needs the vendor's own " + c.missing + " (give each with -D)."),
          std::string::npos)
          << out.output;
    }
  }
}

TEST(UpdateDates, DisplayFormAndRefusals) {
  EXPECT_EQ(updater::date_text("2026-01-14T09:30:05Z"), "2026-01-14 9:30:05.0 +00:00:00");
  EXPECT_EQ(updater::date_text("2024-02-29t00:00:00.120000z"), "2024-02-29 0:00:00.12 +00:00:00");
  EXPECT_EQ(updater::date_text("2026-07-01T12:00:00-05:30"), "2026-07-01 12:00:00.0 -05:30:00");
  for (const char* bad :
       {"2026-02-29T00:00:00Z", "2026-01-14 09:30:05Z", "2026-01-14T09:30:05", "2026-13-01T00:00:00Z",
        "2026-01-14T24:00:00Z", "2026-01-14T09:30:05.Z", "yesterday"})
    EXPECT_THROW(updater::date_text(bad), updater::UpdateError) << bad;
  EXPECT_EQ(updater::compare_versions("0.1.138", "0.1.138"), 0);
  EXPECT_EQ(updater::compare_versions("0.1.139", "0.1.138"), 1);
  EXPECT_EQ(updater::compare_versions("0.2", "0.1.999"), 1);
  EXPECT_EQ(updater::compare_versions("0.1.10", "0.1.9"), 1);
  EXPECT_EQ(updater::compare_versions("0.1", "0.1.0"), 0);
  EXPECT_THROW(updater::compare_versions("0.1.x", "0.1"), updater::UpdateError);
}

}  // namespace
}  // namespace taveno::services
