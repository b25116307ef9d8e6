// --trust-anchor=FILE: the test build adds the file's certificate before anything connects and
// refuses to start on a file it cannot use; the desk users run ignores the flag altogether.
#include "app/trust_anchor_flag.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/trust.hpp"
#include "support/argv.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::app {
namespace {

using testkit::Argv;

// Runs the trust anchor flag against real files and reads the outcome back from the anchor list in
// net. That list outlives a single test, so it is emptied before and after each one. Every test
// gets its own fixture object, and with it its own directory for the files.
class TrustAnchorFlag : public ::testing::Test {
 protected:
  void SetUp() override { net::clear_trust_anchors(); }
  void TearDown() override { net::clear_trust_anchors(); }
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir.root() / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path) << text;
    return path.string();
  }
  testkit::TempDataDir dir;
};

TEST_F(TrustAnchorFlag, TheTestBuildAddsTheCertificate) {
  const std::string ca = testkit::TestCa::instance().ca_pem();
  Argv args({"tavenodesk-automation", "--automation", "--trust-anchor=" + write("ca.pem", ca)});
  EXPECT_EQ(apply_trust_anchor_flags<true>(args.argc(), args.argv()), std::nullopt);
  // Comparing the whole list shows that exactly one anchor was added, with its text unchanged.
  EXPECT_EQ(net::trust_anchors_pem(), std::vector<std::string>{ca});
}

TEST_F(TrustAnchorFlag, TheTestBuildStopsOnAFileItCannotUse) {
  const std::string empty = write("notes.txt", "no certificate here\n");
  Argv no_cert({"tavenodesk-automation", "--trust-anchor=" + empty});
  EXPECT_EQ(apply_trust_anchor_flags<true>(no_cert.argc(), no_cert.argv()),
            "the trust anchor " + empty + " was not used: trust anchor holds no PEM certificate");
  // Only the path is built, no file is written, so opening it fails with the system's own error
  // text.
  const std::string missing = (dir.root() / "missing.pem").string();
  Argv unreadable({"tavenodesk-automation", "--trust-anchor=" + missing});
  EXPECT_EQ(apply_trust_anchor_flags<true>(unreadable.argc(), unreadable.argv()),
            "cannot read the trust anchor " + missing + ": No such file or directory");
  // Neither failed run may leave an anchor behind.
  EXPECT_TRUE(net::trust_anchors_pem().empty());
}

TEST_F(TrustAnchorFlag, TheDeskUsersRunIgnoresTheFlag) {
  // One usable file and one missing path: reading the first would add an anchor, reading the
  // second would return an error.
  Argv args({"tavenodesk", "--trust-anchor=" + write("ca.pem", testkit::TestCa::instance().ca_pem()),
             "--trust-anchor=/nonexistent"});
  EXPECT_EQ(apply_trust_anchor_flags<false>(args.argc(), args.argv()), std::nullopt);
  EXPECT_TRUE(net::trust_anchors_pem().empty());
}

}  // namespace
}  // namespace taveno::app
