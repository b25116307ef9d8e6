// The Joplin commands through the desk's command table against a loopback stand-in for Joplin's
// Web Clipper service: connecting and forgetting, the notebook and note lists page by page, one
// note, creating and saving notes, and what the page is told when Joplin refuses or is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "joplin/connection.hpp"
#include "joplin/fake_joplin.hpp"
#include "net/http_client.hpp"
#include "net/tls_stream.hpp"
#include "services/settings_harness.hpp"
#include "support/keyring.hpp"
#include "support/loopback_port.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::joplin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::FakeJoplin;
using testkit::HttpReply;
using testkit::MemoryCredentialStore;

const std::string kRejected = kRejectedTokenText;
const std::string kNoteFields =
    "&fields=id,title,parent_id,updated_time&order_by=updated_time&order_dir=DESC&limit=100";

class Joplin : public ::testing::Test {
 protected:
  Joplin() { accounts::install_credential_store(store_); }
  // The credential store, HTTP routes and deadline scale are set through free functions and
  // outlive the fixture, so they are put back here for the tests that follow.
  ~Joplin() override {
    accounts::install_credential_store(nullptr);
    net::clear_http_test_routes();
    net::set_deadline_scale(1.0);
  }

  // As a connect to the fake would leave the store.
  void connected(const std::string& port) {
    store_->put(kJoplinSecretService, "token", joplin_.token());
    store_->put(kJoplinSecretService, "port", port);
  }
  void connected() { connected(std::to_string(joplin_.port())); }

  // The command's answer as the page receives it: its JSON, or its error text.
  std::string call(const std::string& name, const json& args = json::object()) {
    // A failed command's text is itself a JSON string, so it is parsed to drop the quotes and
    // escapes. A success keeps its raw JSON, which is why an empty answer compares as "null".
    const testkit::Outcome out = desk_.call(name, args);
    return out.ok ? out.text : json::parse(out.text).get<std::string>();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : joplin_.server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string entry(const std::string& user) {
    auto entries = store_->entries();
    auto it = entries.find({kJoplinSecretService, user});
    return it == entries.end() ? "(none)" : it->second;
  }
  // Sends the desk's requests for the default port to the fake.
  void stand_in_for(std::uint16_t port) { net::set_http_test_route("127.0.0.1", joplin_.port(), port); }

  FakeJoplin joplin_;
  testkit::DeskCalls desk_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

// ---- connection ----

TEST_F(Joplin, ConnectTrimsChecksThenStoresTokenAndPort) {
  // The token holds characters that mean something in a query, to show the escaping: '&' goes out
  // as %26 and '=' as %3D, while the store keeps the plain text. A null port selects the default,
  // which the route leads to this fake.
  FakeJoplin clipper("t&k=1");
  net::set_http_test_route("127.0.0.1", clipper.port(), kDefaultPort);
  EXPECT_EQ(call("joplin_connect", {{"token", "  t&k=1  "}, {"port", nullptr}}), "null");
  const auto reqs = clipper.server.requests();
  // Ping comes first and carries no token; the folder list after it tries the token out.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/ping");
  EXPECT_EQ(reqs[1].target, "/folders?token=t%26k%3D1");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Host"), "127.0.0.1:41184");
  EXPECT_EQ(entry("token"), "t&k=1");
  EXPECT_EQ(entry("port"), "41184");
  EXPECT_EQ(call("joplin_connected"), "true");

  // A port of its own is kept as given.
  EXPECT_EQ(call("joplin_connect", {{"token", "T"}, {"port", joplin_.port()}}), "null");
  EXPECT_EQ(entry("port"), std::to_string(joplin_.port()));
}

TEST_F(Joplin, ConnectRefusalsStoreNothing) {
  testkit::FakeHttpsServer foreign(testkit::FakeHttpsServer::Mode::Http);
  foreign.set_fallback(HttpReply::text(200, "hello"));
  EXPECT_EQ(call("joplin_connect", {{"token", " \t "}, {"port", joplin_.port()}}),
            "Paste your Joplin Web Clipper token first.");
  EXPECT_EQ(joplin_.server.request_count(), 0u);
  // The rows run in order against one fake and one store. The wrong-token row comes before the
  // scripted ones because a script for /folders would answer in place of the fake's own token
  // check.
  struct Case {
    std::string what;
    std::uint16_t port;
    std::function<void()> arrange;
    std::string token;
    std::string text;
  } cases[] = {
      {"nothing listening", testkit::free_loopback_port(), [] {}, "T", "No Joplin found on port "},
      {"another service", foreign.port(), [] {}, "T", "No Joplin found on port "},
      {"token check 403", joplin_.port(), [] {}, "wrong", kRejected},
      {"token check 401", joplin_.port(),
       [&] { joplin_.server.on_path("GET", "/folders", HttpReply::json(401, "{}")); }, "T", kRejected},
      {"token check 500", joplin_.port(),
       [&] { joplin_.server.on_path("GET", "/folders", HttpReply::text(500, "")); }, "T", kRejected},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string text = call("joplin_connect", {{"token", c.token}, {"port", c.port}});
    // rfind with position 0 can match only at the start, so this is a prefix test; the "No Joplin"
    // rows check the full text below.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.what << ": " << text;
    if (c.text.starts_with("No Joplin")) {
      EXPECT_EQ(text, "No Joplin found on port " + std::to_string(c.port) +
                          ". Open Joplin desktop → Tools → Options → Web Clipper and turn it on.");
    }
    EXPECT_TRUE(store_->entries().empty()) << c.what;
  }
}

TEST_F(Joplin, APingAnswer404NamingTheServiceStillCountsAsJoplin) {
  // The body is what identifies the service: the status is 404 and the name sits inside other
  // markup. The token check then reaches the fake's own /folders route and passes.
  joplin_.server.on("GET", "/ping", HttpReply::text(404, "<h1>JoplinClipperServer</h1> not here"));
  EXPECT_EQ(call("joplin_connect", {{"token", "T"}, {"port", joplin_.port()}}), "null");
  EXPECT_EQ(entry("token"), "T");
}

TEST_F(Joplin, ATokenCheckThatCannotBeSentIsANetworkErrorWithoutTheToken) {
  FakeJoplin clipper("s3cret-token");
  // Ping still succeeds, so the failure falls on the request whose URL holds the token. The error
  // must not quote that URL, hence the searches for "http" and for part of the token.
  clipper.server.on_path("GET", "/folders", HttpReply::dropped());
  const std::string text = call("joplin_connect", {{"token", "s3cret-token"}, {"port", clipper.port()}});
  EXPECT_EQ(text.rfind("network error: ", 0), 0u) << text;
  EXPECT_EQ(text.find("http"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_TRUE(store_->entries().empty());

  // The token and port are good here, so the error comes from the credential store.
  store_->set_unavailable(true);
  EXPECT_EQ(call("joplin_connect", {{"token", "T"}, {"port", joplin_.port()}}),
            std::string("keychain error: ") + MemoryCredentialStore::kUnavailableText);
}

TEST_F(Joplin, AStoredPortThatIsNoPortMeansTheDefault) {
  // Both ports lead to the same fake, so the Host header is what tells which port the stored text
  // was read as.
  for (std::uint16_t port : {kDefaultPort, std::uint16_t{41185}}) stand_in_for(port);
  // "abc" is no number and 70000 is above 65535, so both fall back to 41184. A leading plus sign
  // is accepted, so "+41185" is read as 41185.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "127.0.0.1:41184"}, {"70000", "127.0.0.1:41184"}, {"+41185", "127.0.0.1:41185"}};
  for (const auto& [stored, host] : cases) {
    connected(stored);
    joplin_.server.clear_requests();
    EXPECT_EQ(call("joplin_folders"), "[]") << stored;
    const auto reqs = joplin_.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Host"), host) << stored;
  }
}

TEST_F(Joplin, AfterDisconnectNothingIsAsked) {
  connected();
  EXPECT_EQ(call("joplin_disconnect"), "null");
  EXPECT_EQ(call("joplin_connected"), "false");
  EXPECT_TRUE(store_->entries().empty());
  const std::pair<const char*, json> commands[] = {
      {"joplin_folders", json::object()},
      {"joplin_notes", {{"folderId", nullptr}}},
      {"joplin_note", {{"id", "n1"}}},
      {"joplin_create_note", {{"title", "T"}, {"body", "B"}, {"parentId", nullptr}}},
      {"joplin_update_note", {{"id", "n1"}, {"title", "T"}, {"body", "B"}}},
  };
  // The arguments are valid, so the answer comes from the missing entries; the zero count below
  // shows that no request was tried first.
  for (const auto& [name, args] : commands) EXPECT_EQ(call(name, args), kNotConnectedText) << name;
  EXPECT_EQ(joplin_.server.request_count(), 0u);

  // Forgetting never fails: with nothing stored, or a store that fails.
  EXPECT_EQ(call("joplin_disconnect"), "null");
  connected();
  // The store fails from here on: disconnecting still answers null, and the connected check
  // reports the failure as false.
  store_->set_unavailable(true);
  EXPECT_EQ(call("joplin_disconnect"), "null");
  EXPECT_EQ(call("joplin_connected"), "false");
}

// Runs without the fixture and its memory store. Installing null removes any substitute, so that
// connect writes to the testkit's keyring and read_joplin_entry reads back from it. The keyring is
// declared first and so outlives the fake and the command table.
TEST(JoplinKeyring, ConnectAndDisconnectThroughTheSecretService) {
  testkit::Keyring keyring;
  accounts::install_credential_store(nullptr);
  FakeJoplin clipper("T");
  testkit::DeskCalls desk;
  EXPECT_EQ(desk.call("joplin_connect", {{"token", " T "}, {"port", clipper.port()}}).text, "null");
  EXPECT_EQ(read_joplin_entry("token"), "T");
  EXPECT_EQ(read_joplin_entry("port"), std::to_string(clipper.port()));
  EXPECT_EQ(desk.call("joplin_connected").text, "true");
  EXPECT_EQ(desk.call("joplin_disconnect").text, "null");
  EXPECT_EQ(desk.call("joplin_connected").text, "false");
  EXPECT_EQ(read_joplin_entry("port"), std::nullopt);
}

// ---- folders and notes ----

TEST_F(Joplin, FoldersArriveFromEveryPageInOrder) {
  connected();
  // The requests name no limit, so the fake uses 100: page 1 holds f0 to f99 with has_more true,
  // as 100 is less than 130, and page 2 holds the other 30.
  for (int i = 0; i < 130; ++i) joplin_.add_folder("f" + std::to_string(i), "Book " + std::to_string(i));
  const json folders = json::parse(call("joplin_folders"));
  ASSERT_EQ(folders.size(), 130u);
  EXPECT_EQ(folders[0].dump(), R"({"id":"f0","title":"Book 0"})");
  EXPECT_EQ(folders[129]["id"], "f129");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /folders?token=T&fields=id,title&page=1",
                                                 "GET /folders?token=T&fields=id,title&page=2"}));
}

TEST_F(Joplin, EndlessListsStopAtTheirPageLimits) {
  connected();
  // The fake holds nothing, so each page is empty yet claims more. An empty page does not end the
  // reading; the cap does, at 50 pages of folders and 30 of notes.
  joplin_.set_endless(true);
  EXPECT_EQ(call("joplin_folders"), "[]");
  EXPECT_EQ(joplin_.server.request_count(), 50u);
  joplin_.server.clear_requests();
  EXPECT_EQ(call("joplin_notes", {{"folderId", nullptr}}), "[]");
  EXPECT_EQ(joplin_.server.request_count(), 30u);
  EXPECT_EQ(targets().back(), "GET /notes?token=T" + kNoteFields + "&page=30");

  // An answer without items is an empty list, not a failure.
  joplin_.server.on_path("GET", "/folders", HttpReply::json(200, R"({"has_more":false})"));
  EXPECT_EQ(call("joplin_folders"), "[]");
}

TEST_F(Joplin, NotesOfAllNotebooksOrOfOne) {
  connected();
  joplin_.add_note({{"id", "n1"}, {"title", "In f1"}, {"parent_id", "f1"}, {"updated_time", 5}});
  joplin_.add_note({{"id", "n2"}, {"title", "In a/b"}, {"parent_id", "a/b"}, {"updated_time", 6}});
  // Null and an empty id both mean all notebooks. The slash in "a/b" must go out as %2F, or the
  // fake would split it into two segments and find no route.
  const struct {
    json folder;
    std::string target;
    std::size_t count;
  } cases[] = {
      {nullptr, "/notes?token=T", 2},
      {"", "/notes?token=T", 2},
      {"f1", "/folders/f1/notes?token=T", 1},
      {"a/b", "/folders/a%2Fb/notes?token=T", 1},
  };
  for (const auto& c : cases) {
    joplin_.server.clear_requests();
    EXPECT_EQ(json::parse(call("joplin_notes", {{"folderId", c.folder}})).size(), c.count) << c.folder;
    EXPECT_EQ(targets(), std::vector<std::string>{"GET " + c.target + kNoteFields + "&page=1"});
  }
}

TEST_F(Joplin, ManyNotesComeNewestFirstWithoutBodies) {
  connected();
  // Times rise from 1000 to 1249, so the newest note is the last one added. At 100 a page the 250
  // notes come as 100, 100 and 50, which makes three requests.
  for (int i = 0; i < 250; ++i)
    joplin_.add_note({{"id", "n" + std::to_string(i)},
                      {"title", "Note"},
                      {"parent_id", "f1"},
                      {"updated_time", 1000 + i},
                      {"body", "text"}});
  const json notes = json::parse(call("joplin_notes", {{"folderId", "f1"}}));
  ASSERT_EQ(notes.size(), 250u);
  EXPECT_EQ(joplin_.server.request_count(), 3u);
  EXPECT_EQ(notes[0]["updated_time"], 1249);
  EXPECT_EQ(notes[249]["updated_time"], 1000);
  // The fake sends only the fields asked for, which leave the body out, so the empty string is
  // filled in by the desk.
  for (const json& n : notes) ASSERT_EQ(n["body"], "");

  // Even a Joplin that sends bodies along gets them dropped from the list.
  joplin_.server.on_path(
      "GET", "/notes",
      HttpReply::json(200, R"({"items":[{"id":"x","body":"secret","updated_time":1}],"has_more":false})"));
  EXPECT_EQ(call("joplin_notes", {{"folderId", nullptr}}),
            R"([{"id":"x","title":"","parent_id":"","updated_time":1,"body":""}])");
}

TEST_F(Joplin, MembersOfAnotherTypeReadAsEmpty) {
  connected();
  // A number as title, and a string, a fraction or nothing as updated_time: each reads as the
  // empty value of its member, and the note stays in the list.
  joplin_.add_note({{"id", "a"}, {"title", 7}, {"parent_id", "f"}, {"updated_time", "x"}});
  joplin_.add_note({{"id", "b"}, {"title", "B"}, {"parent_id", "f"}, {"updated_time", 1.5}});
  joplin_.add_note({{"id", "c"}, {"title", "C"}, {"parent_id", "f"}});
  const json notes = json::parse(call("joplin_notes", {{"folderId", "f"}}));
  ASSERT_EQ(notes.size(), 3u);
  for (const json& n : notes) EXPECT_EQ(n["updated_time"], 0) << n;
  std::vector<std::string> titles;
  for (const json& n : notes) titles.push_back(n["title"]);
  // Sorted so that the check does not depend on how the fake orders updated_time values of
  // different types.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"", "B", "C"}));
}

TEST_F(Joplin, OneNoteWithItsBody) {
  connected();
  // nlohmann::json keeps keys sorted, so the fake sends body first; the answer has a fixed order
  // of its own, id first and body last.
  joplin_.add_note({{"body", "Two crates."},
                    {"updated_time", 1700000000123},
                    {"parent_id", "f1"},
                    {"title", "Order"},
                    {"id", "n1"}});
  EXPECT_EQ(
      call("joplin_note", {{"id", "n1"}}),
      R"({"id":"n1","title":"Order","parent_id":"f1","updated_time":1700000000123,"body":"Two crates."})");
  EXPECT_EQ(targets(),
            std::vector<std::string>{"GET /notes/n1?token=T&fields=id,title,parent_id,updated_time,body"});

  // A note Joplin does not know comes back with empty members.
  EXPECT_EQ(call("joplin_note", {{"id", "gone"}}),
            R"({"id":"","title":"","parent_id":"","updated_time":0,"body":""})");

  // A 200 that is not JSON is an error, unlike the 404 above, whose JSON object merely lacks the
  // note's members.
  joplin_.server.on_path("GET", "/notes/n1", HttpReply::text(200, "<html><body>Joplin</body></html>"));
  EXPECT_EQ(call("joplin_note", {{"id", "n1"}}), "network error: error decoding response body");
}

TEST_F(Joplin, CreatedNotesGoWhereTheyShould) {
  connected();
  // With no notebook at all the note carries none.
  const std::string lone = json::parse(call("joplin_create_note", {{"title", "T"}, {"body", "B"}}));
  EXPECT_EQ(lone.size(), 32u);
  // A notebook that does not exist is left out of the body, not sent as an empty parent_id.
  EXPECT_EQ(joplin_.server.requests().back().body, R"({"body":"B","title":"T"})");

  joplin_.add_folder("f1", "Inbox");
  joplin_.add_folder("f2", "Orders");
  // Null and an empty parent both choose the first notebook. Its id has to be fetched, so those
  // rows make two requests, the list and the POST; a named parent makes one.
  const struct {
    json parent;
    std::string folder;
  } cases[] = {{nullptr, "f1"}, {"", "f1"}, {"f2", "f2"}};
  std::vector<std::string> ids{lone};
  for (const auto& c : cases) {
    joplin_.server.clear_requests();
    const std::string id =
        json::parse(call("joplin_create_note", {{"title", "Tü"}, {"body", "B\n"}, {"parentId", c.parent}}));
    EXPECT_EQ(joplin_.note(id)["parent_id"], c.folder) << c.parent;
    const auto reqs = joplin_.server.requests();
    EXPECT_EQ(reqs.back().method + " " + reqs.back().target, "POST /notes?token=T");
    // Keys are in alphabetical order because nlohmann::json sorts them. The ü goes out as plain
    // UTF-8, while the line break is escaped: the raw string holds a backslash and an n.
    EXPECT_EQ(reqs.back().body, R"({"body":"B\n","parent_id":")" + c.folder + R"(","title":"Tü"})");
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");
    EXPECT_EQ(reqs.size(), c.folder == "f1" ? 2u : 1u) << "the notebooks were listed only when needed";
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // std::unique finds only neighbouring duplicates, hence the sort; getting the end back means
  // that the four ids differ.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(Joplin, AnUpdateChangesTitleAndBody) {
  connected();
  joplin_.add_note(
      {{"id", "n1"}, {"title", "Old"}, {"parent_id", "f1"}, {"body", "old"}, {"updated_time", 1}});
  EXPECT_EQ(call("joplin_update_note", {{"id", "n1"}, {"title", "New"}, {"body", "Three crates."}}), "null");
  const auto reqs = joplin_.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "PUT /notes/n1?token=T");
  // Only the two edited members are sent, and the fake merges them into its note, which is why
  // parent_id still reads f1 below.
  EXPECT_EQ(reqs[0].body, R"({"body":"Three crates.","title":"New"})");
  EXPECT_EQ(joplin_.note("n1")["body"], "Three crates.");
  EXPECT_EQ(joplin_.note("n1")["parent_id"], "f1");
}

TEST_F(Joplin, RefusedSavesAreErrorsNotEmptyAnswers) {
  connected();
  joplin_.add_folder("f1", "Inbox");
  const json update = {{"id", "gone"}, {"title", "T"}, {"body", "unsaved text"}};
  EXPECT_EQ(call("joplin_update_note", update), "Joplin didn't save the note (404 Not Found): Not Found");
  joplin_.server.on_path("PUT", "/notes/gone", HttpReply::json(500, R"({"error":"disk full"})"));
  EXPECT_EQ(call("joplin_update_note", update),
            "Joplin didn't save the note (500 Internal Server Error): disk full");
  // Without a usable error text the message ends after the status: here the body is not JSON, and
  // in the next case the error member is a number.
  joplin_.server.on_path("PUT", "/notes/gone", HttpReply::text(502, "<html>"));
  EXPECT_EQ(call("joplin_update_note", update), "Joplin didn't save the note (502 Bad Gateway)");
  joplin_.server.on_path("POST", "/notes", HttpReply::json(409, R"({"error":5})"));
  EXPECT_EQ(call("joplin_create_note", {{"title", "T"}, {"body", "B"}, {"parentId", "f1"}}),
            "Joplin didn't save the note (409 Conflict)");
}

// The user renewed the Web Clipper token: every command says so instead of answering an empty
// Joplin.
TEST_F(Joplin, ARenewedTokenIsSaidByEveryCommand) {
  connected();
  joplin_.add_folder("f1", "Inbox");
  // No such note exists, but the fake checks the token before it looks for the note, so the answer
  // is 403 and not 404.
  const json update = {{"id", "gone"}, {"title", "T"}, {"body", "unsaved text"}};
  // The stored token now differs from the fake's "T", as it would after a renewal on Joplin's
  // side.
  store_->put(kJoplinSecretService, "token", "old-token");
  const std::pair<const char*, json> commands[] = {
      {"joplin_folders", json::object()},
      {"joplin_notes", {{"folderId", "f1"}}},
      {"joplin_note", {{"id", "n1"}}},
      {"joplin_create_note", {{"title", "T"}, {"body", "B"}, {"parentId", "f1"}}},
      {"joplin_create_note", {{"title", "T"}, {"body", "B"}}},
      {"joplin_update_note", update},
  };
  // The create without a parentId needs the notebook list, whose refusal must not pass for having
  // no notebooks.
  for (const auto& [name, args] : commands) EXPECT_EQ(call(name, args), kRejected) << name << args;
}

TEST_F(Joplin, AStoppedOrFrozenJoplinIsANetworkErrorWithoutAddressOrToken) {
  FakeJoplin clipper("s3cret-token");
  const std::uint16_t gone = testkit::free_loopback_port();
  store_->put(kJoplinSecretService, "token", "s3cret-token");
  store_->put(kJoplinSecretService, "port", std::to_string(gone));
  const std::pair<const char*, json> commands[] = {
      {"joplin_folders", json::object()},
      {"joplin_notes", {{"folderId", "f/1"}}},
      {"joplin_note", {{"id", "n1"}}},
      {"joplin_create_note", {{"title", "T"}, {"body", "B"}, {"parentId", nullptr}}},
      {"joplin_update_note", {{"id", "n1"}, {"title", "T"}, {"body", "B"}}},
  };
  for (const auto& [name, args] : commands) {
    const std::string text = call(name, args);
    // The request URL holds the address, port and token, so no part of it may show in the message,
    // while the reason for the failure must.
    EXPECT_EQ(text.rfind("network error: ", 0), 0u) << name << ": " << text;
    EXPECT_NE(text.find(net::http_phrase::kRefused), std::string::npos) << text;
    EXPECT_EQ(text.find("http"), std::string::npos) << text;
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }

  // A Joplin that takes the request and never answers ends at the client's limit.
  net::set_deadline_scale(0.02);  // 60 s pass in 1.2 s
  store_->put(kJoplinSecretService, "port", std::to_string(clipper.port()));
  // The scripted 20 s lie far beyond the scaled 1.2 s, so the deadline ends the call well before
  // the reply is due.
  clipper.server.on_path("GET", "/folders", HttpReply{200, {}, R"({"items":[]})", 20s, false});
  const auto start = std::chrono::steady_clock::now();
  const std::string text = call("joplin_folders");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text.rfind("network error: ", 0), 0u) << text;
  EXPECT_NE(text.find(net::http_phrase::kTimedOut), std::string::npos) << text;
  // Slightly under 1.2 s, to leave room for timer slack; a quicker end would mean that something
  // other than the deadline ended the call.
  EXPECT_GE(took, 1100ms);
}

TEST_F(Joplin, ArgumentsAreCheckedBeforeAnyRequest) {
  // With a stored connection a request would be possible, so the zero count at the end shows that
  // the arguments were refused first.
  connected();
  // 70000 does not fit a 16-bit port and "41184" is a string, not a number. Those rows give the
  // message only up to the colon; the missing-key rows also name the key.
  const struct {
    const char* name;
    json args;
    std::string text;
  } cases[] = {
      {"joplin_connect",
       {{"token", "T"}, {"port", 70000}},
       "invalid args `port` for command `joplin_connect`: "},
      {"joplin_connect",
       {{"token", "T"}, {"port", "41184"}},
       "invalid args `port` for command `joplin_connect`: "},
      {"joplin_connect",
       {{"port", 41184}},
       "invalid args `token` for command `joplin_connect`: command joplin_connect missing required key "
       "token"},
      {"joplin_note", json::object(),
       "invalid args `id` for command `joplin_note`: command joplin_note missing required key id"},
  };
  for (const auto& c : cases) {
    const std::string text = call(c.name, c.args);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.args << ": " << text;
  }
  EXPECT_EQ(joplin_.server.request_count(), 0u);
}

}  // namespace
}  // namespace taveno::joplin
