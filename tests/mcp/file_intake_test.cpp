// Files the AI hands over: base64 and data: URLs, signed gateway links checked before any
// download and fetched from a gateway fake with the production link form, content kinds and
// names, and the person's saved files.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/base64.hpp"
#include "core/debug_log.hpp"
#include "docs/zip_builder.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/mcp_desk.hpp"
#include "mcp/tools/file_intake.hpp"
#include "mcp/tools/routines.hpp"
#include "net/http_client.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_https_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using tools::IntakeBudget;
using tools::take_in_ai_files;

// Checks take_in_ai_files and the two My files tools against exact expected texts. The fixture
// sets the clock to kNow and routes kHost to a local HTTPS fake, so serve() and link() must be
// given the same exp for a download to find its answer. A file then goes through refused(), which
// wants a ToolRefusal and returns its text, or through taken(), which wants success. Both make a
// new IntakeBudget for each call, so tests about the limits of one call build a budget themselves
// and pass it from call to call.
constexpr const char* kHost = "files.gw.test";
// Whole seconds, the unit of exp in a link; the fixture's clock takes the same moment times 1000.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kId(24, 'a');
const std::string kSig(64, 'b');
// 13 bytes, so its base64 is 20 characters ending in "==". The padding check and the "13 bytes" in
// the upload answer below depend on that length.
const std::string kPdf = "%PDF-1.4 tiny";
// The length is given because the bytes hold three zeros: without it the string would end after
// the first 8 bytes.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// The default exp is the current second itself, the last moment at which a link is still accepted.
std::string query(std::int64_t exp = kNow) {
  return "id=" + kId + "&exp=" + std::to_string(exp) + "&sig=" + kSig;
}
std::string link(std::int64_t exp = kNow) {
  return std::string("https://") + kHost + "/api/file?" + query(exp);
}

class FileIntake : public ::testing::Test {
 protected:
  // Declared first, so the fake time is in place before the desk and the gateway are built and is
  // taken away after both are gone.
  testkit::InstalledFakeClock clock{kNow * 1000};
  testing::GatewayHostOverride host{kHost};
  testing::McpDesk desk;
  // The certificate is issued for kHost, the name in the links, although the connection really
  // goes to a local port.
  testkit::FakeHttpsServer gateway{testkit::FakeHttpsServer::Mode::Https,
                                   testkit::TestCa::instance().issue({kHost})};

  FileIntake() {
    testkit::TestCa::instance().install_trust();
    // Links carry no port of the fake, so this route is what brings a request for kHost to it.
    net::set_http_test_route(kHost, gateway.port());
  }
  // The body of a destructor runs before the members are destroyed, so the route is gone before
  // the gateway it points to.
  ~FileIntake() override { net::clear_http_test_routes(); }

  // The refusal of one file description, with nothing stored.
  std::string refused(const json& offered) {
    IntakeBudget budget;
    try {
      take_in_ai_files(offered, budget);
    } catch (const tools::ToolRefusal& r) {
      return r.text();
    }
    // An accepted file is a failure here, and the empty text returned then fails the caller's
    // comparison as well.
    ADD_FAILURE() << "accepted: " << offered.dump();
    return {};
  }
  // A ToolRefusal is not caught, so an unexpected refusal ends the test as a failure.
  tools::TakenFile taken(const json& offered) {
    IntakeBudget budget;
    return take_in_ai_files(offered, budget);
  }
  // Answers one exact query, so a link with another exp needs its own call. Tests call it again
  // for the same exp to put a new answer in place of the last.
  void serve(testkit::HttpReply reply, std::int64_t exp = kNow) {
    gateway.on("GET", "/api/file?" + query(exp), std::move(reply));
  }
};

// Wraps the one part that differs between link refusals in the sentence they share.
std::string link_refusal(const std::string& reason) {
  return "That link is refused: " + reason + ". TavenoDesk downloads files only from https://" +
         std::string(kHost) + "/api/file?id=...&exp=...&sig=... Nothing was added.";
}

TEST_F(FileIntake, Base64FormsAndTheirLimits) {
  // A number under base64 counts as no base64 at all, so the refusal asks for one of the two.
  EXPECT_EQ(refused({{"filename", "a.pdf"}, {"base64", 12}}),
            "Attachment a.pdf needs base64 (the file's bytes) or url.");
  // A url that is present but null still counts as given.
  EXPECT_EQ(refused({{"filename", "a.pdf"}, {"base64", "JVBERi0="}, {"url", nullptr}}),
            "Attachment a.pdf has both base64 and url. Give one.");
  // The data: prefix is cut off before decoding, and the name without an extension gets the one
  // that fits the content.
  EXPECT_EQ(taken({{"filename", "x"}, {"base64", "data:application/pdf;base64," + core::base64_encode(kPdf)}})
                .file.filename,
            "x.pdf");
  // The prefix claims a PDF while the bytes are a PNG. The bytes win, for the type as well as for
  // the extension added to the default name "file".
  const tools::TakenFile png =
      taken({{"base64", "data:application/pdf;base64," + core::base64_encode(kPng)}});
  EXPECT_EQ(png.file.filename, "file.png");
  EXPECT_EQ(png.file.mime, "image/png");
  std::string wrapped = core::base64_encode(kPdf);
  // Line breaks and spaces inside base64 are skipped, so the decoded size is still 13.
  wrapped.insert(4, "\r\n ");
  EXPECT_EQ(taken({{"filename", "r.pdf"}, {"base64", wrapped}}).size, kPdf.size());
  // Takes off both "=" signs, leaving 18 characters; base64 without its padding is refused.
  std::string unfilled = core::base64_encode(kPdf);
  while (unfilled.back() == '=') unfilled.pop_back();
  const std::string unreadable = "r.pdf: base64 could not be read. Send the file's bytes as standard base64.";
  EXPECT_EQ(refused({{"filename", "r.pdf"}, {"base64", unfilled}}), unreadable);
  // "-" and "_" belong to the URL form of base64, not to the standard alphabet.
  EXPECT_EQ(refused({{"filename", "r.pdf"}, {"base64", "JVBERi0-_w=="}}), unreadable);
  // White space alone is readable base64 of nothing, so it is refused as empty and not as
  // unreadable.
  EXPECT_EQ(refused({{"filename", "r.pdf"}, {"base64", " "}}),
            "The file is empty: base64 must carry the file's bytes.");
  // 4,000,008 characters are decoded (and then too large), one more is not decoded at all.
  const std::string at_limit = core::base64_encode("%PDF-" + std::string(3'000'001, 'x'));
  // 5 + 3,000,001 bytes are 3,000,006, which is 1,000,002 groups of three and so 4 times that many
  // characters, with no padding.
  ASSERT_EQ(at_limit.size(), 4'000'008u);
  EXPECT_EQ(refused({{"filename", "big.pdf"}, {"base64", at_limit}}),
            "big.pdf is larger than 3 MB, the most an AI can hand over.");
  // The longer text, with its advice about My files, tells this refusal by encoded length from the
  // one above by decoded size.
  EXPECT_EQ(refused({{"filename", "big.pdf"}, {"base64", at_limit + "A"}}),
            "big.pdf is larger than 3 MB, the most an AI can hand over. Ask the person to add it to My files "
            "themselves, then attach it with attach_file_ids.");
  // Base64 uses nothing of the budget.
  IntakeBudget budget;
  // Six files in one call are more than the four downloads a budget allows, and still none is
  // refused.
  for (int i = 0; i < 6; ++i) take_in_ai_files({{"base64", core::base64_encode(kPdf)}}, budget);
  EXPECT_EQ(budget.downloads, 0u);
  EXPECT_EQ(budget.downloaded_bytes, 0u);
}

TEST_F(FileIntake, LinksAreCheckedBeforeAnyDownload) {
  const std::string base = std::string("https://") + kHost;
  // Most of these spoil one part of a good link. Where two things are wrong, the reason shows
  // which check comes first: the short id comes with an exp of 1, yet the query is blamed and not
  // the expiry; the 400 extra characters also spoil the query, yet the length is blamed.
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {"http://" + std::string(kHost) + "/api/file?" + query(), "it must start with https://"},
      {base + ":8443/api/file?" + query(), "a port or a sign-in part is not allowed"},
      {"https://user@" + std::string(kHost) + "/api/file?" + query(),
       "a port or a sign-in part is not allowed"},
      {base + "/api/file/?" + query(), "that path is not allowed"},
      {base + "/api/file?" + query() + "#", "a # part is not allowed"},
      {base + "/api/file?id=" + std::string(23, 'a') + "&exp=1&sig=" + kSig,
       "its query is not the one these links carry"},
      {base + "/api/file?id=" + kId + "&exp=1234567890123&sig=" + kSig,
       "its query is not the one these links carry"},
      {base + "/api/file?" + query() + "&x=1", "its query is not the one these links carry"},
      {base + "/api/file?" + query() + "&sig=" + kSig, "its query is not the one these links carry"},
      {base + "/api/file?id=" + kId + "&sig=" + kSig, "it is missing a part"},
      {base + "/api/file?" + query(kNow - 1), "the link has expired; ask for a new one"},
      {"file:///etc/passwd", "it must start with https://"},
      {"https://127.0.0.1/api/file?" + query(), "that host is not allowed"},
      {"https://other.test/api/file?" + query(), "that host is not allowed"},
      {"not a link", "it is not a web address"},
      {base + "/api/file?" + query() + std::string(400, 'x'), "it is too long"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused({{"url", c.url}}), link_refusal(c.reason)) << c.url;
  // A url of the wrong type is refused with the attachment's name and not with the text for bad
  // links.
  EXPECT_EQ(refused({{"filename", "a"}, {"url", 5}}), "Attachment a: url must be text.");
  // Read after the whole table, so it covers each refused link above.
  EXPECT_EQ(gateway.request_count(), 0u);

  // Port 443 written out, upper-case hex, and an exp equal to now all pass.
  const std::string upper =
      "id=" + std::string(24, 'A') + "&exp=" + std::to_string(kNow) + "&sig=" + std::string(64, 'F');
  gateway.on("GET", "/api/file?" + upper, testkit::HttpReply::text(200, kPdf));
  EXPECT_EQ(taken({{"filename", "a.pdf"}, {"url", base + ":443/api/file?" + upper}}).file.filename, "a.pdf");
}

TEST_F(FileIntake, GatewayAnswersAndTheBudget) {
  testkit::HttpReply named = testkit::HttpReply::text(200, kPdf);
  // With no filename in the call, the name comes from this header, here in quotes because of its
  // space.
  named.headers = {{"Content-Disposition", "attachment; filename=\"Price list.pdf\""}};
  serve(named);
  EXPECT_EQ(taken({{"url", link()}}).file.filename, "Price list.pdf");
  // Without quotes the name ends at the semicolon, and the spaces round it are dropped.
  named.headers = {{"Content-Disposition", "attachment; filename= offer.pdf ; size=3"}};
  serve(named);
  EXPECT_EQ(taken({{"url", link()}}).file.filename, "offer.pdf");

  struct Case {
    testkit::HttpReply reply;
    std::string refusal;
  };
  testkit::HttpReply moved = testkit::HttpReply::text(302, "");
  moved.headers = {{"Location", "https://other.test/"}};
  testkit::HttpReply declared = testkit::HttpReply::text(200, "x");
  // The body is one byte, so a refusal for size can come only from this header, one byte over the
  // limit.
  declared.headers = {{"Content-Length", "3000001"}};
  Case cases[] = {
      {moved, "The link tried to send TavenoDesk somewhere else, which is refused. Nothing was added."},
      {testkit::HttpReply::text(404, "no"),
       "The link answered 404: it may have expired or is not valid. Nothing was added."},
      {declared, "The file at that link is larger than 3 MB, the most an AI can hand over."},
      {testkit::HttpReply::text(200, "%PDF-" + std::string(2'999'996, 'x')),
       "The file at that link is larger than 3 MB, the most an AI can hand over."},
      {testkit::HttpReply::cut_short(200, "%PDF-1"),
       "The file could not be downloaded: the download broke off: "},
      {testkit::HttpReply::dropped(), "The file could not be downloaded: the connection failed: "},
  };
  // The same link is answered differently each time, as serve() replaces the reply before each
  // call.
  for (const Case& c : cases) {
    serve(c.reply);
    const std::string got = refused({{"filename", "a.pdf"}, {"url", link()}});
    // Only the beginning is compared, because the last two refusals go on with a detail of the
    // failure.
    EXPECT_TRUE(got.starts_with(c.refusal)) << got;
    // Neither the signature nor the path may appear in what the AI reads, also when that detail is
    // added.
    EXPECT_EQ(got.find(kSig), std::string::npos) << got;
    EXPECT_EQ(got.find("/api/file"), std::string::npos) << got;
  }
  serve(testkit::HttpReply::text(200, "%PDF-" + std::string(2'999'995, 'x')));
  // 5 + 2,999,995 bytes are exactly the limit and pass; the case above with one byte more was
  // refused.
  EXPECT_EQ(taken({{"filename", "a.pdf"}, {"url", link()}}).size, 3'000'000u);

  // The fifth link of one call, and a call whose 20 seconds have gone.
  serve(testkit::HttpReply::text(200, kPdf));
  IntakeBudget budget;
  // One budget is shared by these calls, so they count as downloads of a single call and use up
  // its four.
  for (int i = 0; i < 4; ++i) take_in_ai_files({{"url", link()}}, budget);
  try {
    take_in_ai_files({{"url", link()}}, budget);
    ADD_FAILURE() << "a fifth download";
  } catch (const tools::ToolRefusal& r) {
    EXPECT_EQ(r.text(), "At most 4 files can be downloaded in one call. Nothing more was added.");
  }
  // The budget is made before the clock moves, because its 20 seconds run from there.
  IntakeBudget late;
  clock->advance(std::chrono::seconds(20));
  try {
    // The clock now stands at kNow + 20, so a link with the default exp would be refused as
    // expired instead.
    take_in_ai_files({{"url", link(kNow + 60)}}, late);
    ADD_FAILURE() << "a download after 20 s";
  } catch (const tools::ToolRefusal& r) {
    EXPECT_EQ(r.text(), "The downloads ran out of time (20 seconds in all). Nothing more was added.");
  }

  // A gateway that stops after its headers and a few bytes: the download ends with the time its
  // call has left (one second of the 20 here) and is refused as broken off.
  testkit::HttpReply stall = testkit::HttpReply::text(200, "%PDF-");
  // Promises 100 bytes and sends 5, so the client goes on waiting for the other 95.
  stall.headers = {{"Content-Length", "100"}};
  serve(stall, kNow + 60);
  {
    IntakeBudget nearly_spent;
    // The clock reaches kNow + 39, which leaves the budget one second and the link still valid.
    clock->advance(std::chrono::seconds(19));
    try {
      take_in_ai_files({{"filename", "a.pdf"}, {"url", link(kNow + 60)}}, nearly_spent);
      ADD_FAILURE() << "a stalled download taken in";
    } catch (const tools::ToolRefusal& r) {
      EXPECT_TRUE(r.text().starts_with("The file could not be downloaded: the download broke off: "))
          << r.text();
      EXPECT_EQ(r.text().find(kSig), std::string::npos) << r.text();
    }
  }

  // A signed link reaches no log line either, whichever tool took it.
  serve(testkit::HttpReply::text(404, "no"), kNow + 60);
  EXPECT_EQ(call_mcp_tool(desk.app(), "upload_my_file", {{"url", link(kNow + 60)}}).kind(),
            ToolOutcome::Kind::Refusal);
  // Without a log file the search below would find nothing and prove nothing.
  ASSERT_TRUE(core::debug_log_path());
  EXPECT_EQ(testkit::debug_log_text().find(kSig), std::string::npos);

  // Every request carried the desk's own agent and nothing else of ours.
  for (const auto& request : gateway.requests()) EXPECT_EQ(request.header("User-Agent"), "TavenoDesk");
}

TEST_F(FileIntake, KindsAndNames) {
  // A Word file is a ZIP, told from other ZIPs by the entry inside it; the plain one below has no
  // such entry and is refused at the end.
  const std::string docx = testkit::ZipBuilder().add("word/document.xml", "<w/>").bytes();
  const std::string plain_zip = testkit::ZipBuilder().add("notes.txt", "hi").bytes();
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg";
  // Sends the bytes through the whole intake, so the name returned is the one the file would be
  // stored under.
  auto name_of = [&](const std::string& name, const std::string& bytes) {
    return taken({{"filename", name}, {"base64", core::base64_encode(bytes)}}).file.filename;
  };
  EXPECT_EQ(name_of("../../evil.pdf", kPdf), "evil.pdf");
  // The path goes first and then the leading dot, so no hidden file name is left.
  EXPECT_EQ(name_of("../../.bashrc.pdf", kPdf), "bashrc.pdf");
  EXPECT_EQ(name_of("report", kPdf), "report.pdf");
  EXPECT_EQ(name_of("", kPng), "file.png");
  // The extension is matched without regard to case, and "JPEG" is kept as written and not turned
  // into "jpg".
  EXPECT_EQ(name_of("photo.JPEG", jpeg), "photo.JPEG");
  // Without its leading dot the name is just "pdf", which has no extension, so one is added.
  EXPECT_EQ(name_of(".pdf", kPdf), "pdf.pdf");
  EXPECT_EQ(name_of("notes", docx), "notes.docx");
  // The characters < > : | ? * and the control character are removed, not replaced.
  EXPECT_EQ(name_of("a<b>:c|d?e*\x01.pdf", kPdf), "abcde.pdf");
  // The name is cut to 120 characters before the extension is added, so the result has 124.
  EXPECT_EQ(name_of(std::string(130, 'n'), kPdf), std::string(120, 'n') + ".pdf");
  EXPECT_EQ(
      refused({{"filename", "invoice.pdf"}, {"base64", core::base64_encode(kPng)}}),
      "invoice.pdf is named .pdf but its content is a png file. Nothing was added; send it with a name that "
      "matches what it is.");
  // 117 + 4 is 121 characters, so the cut to 120 takes the final "f". The extension is read after
  // the cut, as ".pd", and does not match the content.
  EXPECT_EQ(refused({{"filename", std::string(117, 'n') + ".pdf"}, {"base64", core::base64_encode(kPdf)}}),
            std::string(117, 'n') +
                ".pdf is named .pd but its content is a pdf file. Nothing was added; send it with "
                "a name that matches what it is.");
  // Being a ZIP is not enough, and the name does not help either: the content has to be one of the
  // six kinds.
  EXPECT_EQ(
      refused({{"filename", "a.zip"}, {"base64", core::base64_encode(plain_zip)}}),
      "a.zip is not a PDF, Word (docx), Excel (xlsx), PowerPoint (pptx), PNG or JPG file, judged by its "
      "content. Only those can be added.");
}

TEST_F(FileIntake, MyFiles) {
  auto call = [&](const std::string& tool, const json& args = json::object()) {
    return call_mcp_tool(desk.app(), tool, args);
  };
  EXPECT_EQ(call("list_my_files").text(),
            "My files is empty. The person saves files to it from TavenoDesk's compose window (My files).");
  const ToolOutcome added =
      call("upload_my_file", {{"filename", "b.pdf"}, {"base64", core::base64_encode(kPdf)}});
  ASSERT_EQ(added.kind(), ToolOutcome::Kind::Answer) << added.text();
  // Gives the id of the last insert on this connection, so it must be read before the next row
  // goes in.
  const std::int64_t id = db::lock_db(desk.store(), [](db::Connection& c) { return c.last_insert_rowid(); });
  EXPECT_EQ(added.text(), "Added b.pdf (application/pdf, 13 bytes) to My files as file " +
                              std::to_string(id) +
                              ", marked \"Added by AI\". Attach it with attach_file_ids: [" +
                              std::to_string(id) + "] in create_draft or update_draft.");
  // Written straight to the table without added_by, so this row stands for a file the person
  // saved. It gets the next id.
  desk.desk.exec(
      "INSERT INTO pinned_files (filename, mime, size, data_b64) VALUES ('A.pdf', 'application/pdf', 1, "
      "'x')");
  // A.pdf comes first although its id is higher, so the list is not in rising order of id.
  EXPECT_EQ(
      call("list_my_files").text(),
      "[\n  {\n    \"id\": " + std::to_string(id + 1) +
          ",\n    \"name\": \"A.pdf\",\n    \"size_bytes\": 1,\n    \"type\": \"application/pdf\"\n  },\n  "
          "{\n    \"id\": " +
          std::to_string(id) +
          ",\n    \"name\": \"b.pdf\",\n    \"size_bytes\": 13,\n    \"type\": \"application/pdf\"\n  }\n]");
  // With b.pdf these make 100 files added by an AI. The table then holds 101 rows, as A.pdf does
  // not count towards the limit.
  for (int i = 0; i < 99; ++i)
    desk.desk.exec(
        "INSERT INTO pinned_files (filename, mime, size, data_b64, added_by) VALUES ('f', 'x', 1, 'x', "
        "'ai')");
  const ToolOutcome full =
      call("upload_my_file", {{"filename", "c.pdf"}, {"base64", core::base64_encode(kPdf)}});
  EXPECT_EQ(full.kind(), ToolOutcome::Kind::Refusal);
  EXPECT_EQ(full.text(),
            "My files already holds 100 files added by an AI, the most allowed. Ask the person to "
            "remove some in Settings, My files.");
}

}  // namespace
}  // namespace taveno::mcp
