/*
 * Runs small commands through dispatch_command on the shared command pool and checks the JSON text
 * of each reply, the debug log and the state of the store lock. The handlers at the top form a
 * private table whose rows declare the arguments that the dispatcher checks before a handler runs.
 * The fixture turns a call into a ReplyBox: start returns at once, while call waits for the reply
 * and copies it out. Handler runs are counted in a global that lasts across tests, whereas the app
 * handle and data folder are new for each test. Store commands need publish_store first.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/dispatch_harness.hpp"
#include "core/app_error.hpp"
#include "core/elastic_pool.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::app {
namespace {

using core::ArgKind;
using nlohmann::json;
using testkit::Outcome;
using testkit::ReplyBox;

// What the recording handlers saw.
struct Seen {
  // Handlers run on pool threads while the test thread reads the count, so both sides take this
  // mutex.
  std::mutex m;
  // Grows for the life of the process and is not reset between tests, so compare two readings
  // instead of expecting an absolute number.
  int runs = 0;
  json args;
};
Seen g_seen;

// Shared by take_int and two_required. The latter declares no `n`, which is why the slot is tested
// before the integer is read. A missing optional and an explicit null both come out as "absent".
// The result is built as plain json, so its keys come back sorted: count, label, n.
nlohmann::ordered_json record_args(const core::Args& a, core::Ctx&) {
  std::lock_guard<std::mutex> g(g_seen.m);
  ++g_seen.runs;
  json seen = json::object();
  const auto opt = [](const auto& o) { return o ? json(*o) : json("absent"); };
  if (a.slot("n", ArgKind::Int).has_value()) seen["n"] = a.integer("n");
  seen["label"] = opt(a.opt_text("label"));
  seen["count"] = opt(a.opt_u32("count"));
  return seen;
}

// Returning the number of decoded records is enough to show that the object form and the
// positional form [2,"Sent",4] both become a MsgRef.
nlohmann::ordered_json record_refs(const core::Args& a, core::Ctx&) {
  std::lock_guard<std::mutex> g(g_seen.m);
  ++g_seen.runs;
  return a.records<db::MsgRef>("refs").size();
}

// Port is optional in the table but dereferenced directly here, so a case meant to reach this
// handler must supply it. The byte count stands in for the data: [1,2,3] gives 3 as the first
// element.
nlohmann::ordered_json record_kinds(const core::Args& a, core::Ctx&) {
  std::lock_guard<std::mutex> g(g_seen.m);
  ++g_seen.runs;
  return json{a.bytes("data").size(), a.u64("big"), *a.opt_u16("port")};
}

// The 1 is a constant, not a row count. Getting it back shows that the store was found and its
// lock could be taken.
nlohmann::ordered_json store_count(const core::Args&, core::Ctx& ctx) {
  return db::lock_db(ctx.db(), [](db::Connection&) { return 1; });
}

// The explicit int return type is needed because a lambda that only throws would otherwise deduce
// void, leaving nothing to turn into the JSON reply.
nlohmann::ordered_json fault_in_lock(const core::Args&, core::Ctx& ctx) {
  return db::lock_db(ctx.db(), [](db::Connection&) -> int { throw std::runtime_error("boom inside"); });
}

// Counterpart of fault_in_lock: it also leaves the lock by an exception, but as an AppError, which
// must not poison the store.
nlohmann::ordered_json db_error_in_lock(const core::Args&, core::Ctx& ctx) {
  return db::lock_db(ctx.db(), [](db::Connection&) -> int { throw core::AppError::db("no such table: x"); });
}

nlohmann::ordered_json error_with_address(const core::Args&, core::Ctx&) {
  throw core::AppError::http("GET https://api.example.com/v1/x?token=abc failed");
}

// Points at a latch on the stack of the test that uses it. Set it before starting wait_at_gate,
// and keep the latch alive until each held call has replied.
std::latch* g_gate = nullptr;
nlohmann::ordered_json wait_at_gate(const core::Args&, core::Ctx&) {
  g_gate->wait();
  return "released";
}

nlohmann::ordered_json sleep_ms(const core::Args& a, core::Ctx&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(a.integer("ms")));
  return a.integer("ms");
}

// Built once, on first use. Keys are checked in the order a row lists them, which decides the
// error when several are bad: two_required given only a wrong `b` still reports the missing `a`.
const CommandTable& test_table() {
  static const CommandTable table = {
      task("take_int", 5,
           {key("n", ArgKind::Int), key("label", ArgKind::OptText), key("count", ArgKind::OptU32)},
           record_args),
      task("two_required", 5, {key("a", ArgKind::Text), key("b", ArgKind::Int)}, record_args),
      task("refs", 5, {records("refs", RecordType::MsgRef)}, record_refs),
      task("kinds", 5, {key("data", ArgKind::Bytes), key("big", ArgKind::U64), key("port", ArgKind::OptU16)},
           record_kinds),
      task("store_count", 2, {db()}, store_count),
      task("fault_in_lock", 2, {db()}, fault_in_lock),
      task("db_error_in_lock", 2, {db()}, db_error_in_lock),
      task("error_with_address", 7, {}, error_with_address),
      task("wait_at_gate", 5, {}, wait_at_gate),
      task("sleep_ms", 5, {key("ms", ArgKind::Int)}, sleep_ms),
      task("no_params", 16, {},
           [](const core::Args&, core::Ctx&) -> nlohmann::ordered_json { return "ran"; }),
      task("record_reply", 16, {},
           [](const core::Args&, core::Ctx&) -> nlohmann::ordered_json {
             // An ordered_json keeps insertion order. A plain json object would sort these fields
             // to count, email, name and defeat the field order test.
             nlohmann::ordered_json row;
             row["name"] = "Ann";
             row["email"] = "ann@x.com";
             row["count"] = 2;
             return nlohmann::ordered_json::array({row});
           }),
  };
  return table;
}

// GoogleTest builds a new fixture for each test, so the registry starts without a store and a lock
// poisoned in one test cannot affect the next.
class Dispatcher : public ::testing::Test {
 protected:
  // Does not wait, so a test can hold many calls open at once. The channel's callback shares
  // ownership of the box, so a late reply still has somewhere to go if the caller drops its
  // pointer.
  std::shared_ptr<ReplyBox> start(const CommandTable& table, const std::string& name, const std::string& args,
                                  bool* handled = nullptr) {
    auto box = std::make_shared<ReplyBox>();
    const bool h = dispatch_command(table, core::command_pool(),
                                    CommandCall{name, args, testkit::channel_into(box, name), app_});
    if (handled) *handled = h;
    return box;
  }
  // A null table means test_table(); pass command_table() to reach the real commands.
  Outcome call(const std::string& name, const std::string& args, const CommandTable* table = nullptr) {
    bool handled = false;
    auto box = start(table ? *table : test_table(), name, args, &handled);
    Outcome out{handled, false, {}};
    // A refused name gets no reply, so waiting here would last the full 20 seconds and then fail.
    if (!handled) return out;
    EXPECT_TRUE(box->wait()) << name << " got no reply";
    std::lock_guard<std::mutex> g(box->m);
    out.ok = box->ok;
    out.text = box->text;
    return out;
  }
  // Error replies are JSON strings, so the expected text is dumped as well: it gains outer quotes,
  // and inner ones are escaped, as in the case with string "7".
  static std::string error(const std::string& text) { return json(text).dump(); }
  int runs() {
    std::lock_guard<std::mutex> g(g_seen.m);
    return g_seen.runs;
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test carries on without a
  // store.
  void publish_store() {
    ASSERT_TRUE(
        app_->registry.manage(std::make_shared<db::Db>(db::open_store(testkit::fresh(dir_.data_dir())))));
  }

  // Declared before app_ so that it is destroyed after it: the handle lets go of the store before
  // the folder object goes away.
  testkit::TempDataDir dir_;
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(Dispatcher, PingAndNamesThatAreNotInTheTable) {
  const Outcome ping = call("ping", "{}", &command_table());
  EXPECT_TRUE(ping.handled);
  EXPECT_TRUE(ping.ok);
  EXPECT_EQ(ping.text, "\"TavenoMail backend alive\"");
  for (const char* name : {"Ping", "ping ", "", "PING"}) {
    // Starts as true so that the check below passes only if the dispatcher's refusal was really
    // written.
    bool handled = true;
    auto box = start(command_table(), name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
    // Zero is not a given: a ReplyChannel dropped unanswered sends the internal error by itself,
    // so a refused call must also keep its channel silent.
    EXPECT_EQ(box->count, 0) << "the shell answers an unknown name, not the dispatcher";
  }
  EXPECT_EQ(testkit::debug_log_text(), "");
}

TEST_F(Dispatcher, ArgumentKindsAndPresence) {
  // The numbers sit on the type limits: 4294967295 is the largest u32 and passes, while 4294967296
  // is refused; 65535 and 65536 do the same for u16, 255 and 256 for a byte. A float is refused
  // even when whole, as 7.0 is. Unknown keys such as `extra` are ignored, but a repeated declared
  // key is an error.
  struct Case {
    std::string name, args;
    bool ok;
    std::string reply;
  } cases[] = {
      {"take_int", R"({"n":7})", true, R"({"count":"absent","label":"absent","n":7})"},
      {"take_int", R"({"n":7,"label":null,"count":null,"extra":[1,{"x":2}]})", true,
       R"({"count":"absent","label":"absent","n":7})"},
      {"take_int", R"({"n":-7,"label":"x","count":4294967295})", true,
       R"({"count":4294967295,"label":"x","n":-7})"},
      {"take_int", R"({"n":7.0})", false,
       error("invalid args `n` for command `take_int`: invalid type: floating point `7.0`, expected i64")},
      {"take_int", R"({"n":"7"})", false,
       error("invalid args `n` for command `take_int`: invalid type: string \"7\", expected i64")},
      {"take_int", R"({"n":null})", false,
       error("invalid args `n` for command `take_int`: invalid type: null, expected i64")},
      {"take_int", R"({"n":1,"count":4294967296})", false,
       error("invalid args `count` for command `take_int`: invalid value: integer `4294967296`, expected "
             "u32")},
      {"take_int", R"({"n":1,"n":2})", false,
       error("invalid args `n` for command `take_int`: duplicate field `n`")},
      {"take_int",
       R"({"n":1,"label":"x"})"
       " trailing",
       false, error("invalid args for command `take_int`: trailing characters")},
      {"two_required", "{}", false,
       error("invalid args `a` for command `two_required`: command two_required missing required key a")},
      {"two_required", R"({"b":"wrong kind"})", false,
       error("invalid args `a` for command `two_required`: command two_required missing required key a")},
      {"kinds", R"({"data":[0,255,256],"big":1})", false,
       error("invalid args `data` for command `kinds`: invalid value: integer `256`, expected u8")},
      {"kinds", R"({"data":[1],"big":-1})", false,
       error("invalid args `big` for command `kinds`: invalid value: integer `-1`, expected u64")},
      {"kinds", R"({"data":[1],"big":18446744073709551615,"port":65536})", false,
       error("invalid args `port` for command `kinds`: invalid value: integer `65536`, expected u16")},
      {"kinds", R"({"data":[1,2,3],"big":18446744073709551615,"port":65535})", true,
       "[3,18446744073709551615,65535]"},
      {"refs", R"({"refs":[{"account_id":1,"folder":"INBOX","uid":3},[2,"Sent",4]]})", true, "2"},
      {"refs",
       R"({"refs":[{"account_id":1,"folder":"INBOX","uid":3},{"account_id":1,"folder":"INBOX","uid":3.5}]})",
       false,
       error("invalid args `refs` for command `refs`: invalid type: floating point `3.5`, expected i64")},
  };
  for (const auto& c : cases) {
    // The handlers used here count themselves before reading any argument, so a refusal raised
    // inside one would still show as a run. A difference of 0 therefore proves that checking came
    // first, even for the 3.5 nested in the second record of refs.
    const int before = runs();
    const Outcome out = call(c.name, c.args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.ok, c.ok) << c.args;
    EXPECT_EQ(out.text, c.reply) << c.args;
    EXPECT_EQ(runs() - before, c.ok ? 1 : 0) << "handler runs only with every argument read: " << c.args;
  }
  EXPECT_EQ(testkit::debug_log_text(), "") << "argument errors are not logged";
}

// The text is valid JSON but has no keys to look up. Even [7] is not taken by position, unlike the
// array form of a record inside refs.
TEST_F(Dispatcher, ArgumentValueThatIsNotAnObjectMakesEveryKeyMissing) {
  for (const char* args : {"[]", "\"x\"", "null", "[7]"}) {
    EXPECT_EQ(call("take_int", args).text,
              error("invalid args `n` for command `take_int`: command take_int missing required key n"))
        << args;
  }
}

// With no declared keys the text is not even parsed: the repeated key would be refused by
// take_int, and the last two inputs are not JSON at all.
TEST_F(Dispatcher, CommandWithoutParametersIgnoresItsArgumentText) {
  for (const char* args : {"{}", "{\"x\":1,\"x\":2}", "not json at all", ""}) {
    const Outcome out = call("no_params", args);
    EXPECT_TRUE(out.ok) << args;
    EXPECT_EQ(out.text, "\"ran\"") << args;
  }
}

// Records go to the page and to outside clients with their fields in the order the record names
// them, not sorted.
TEST_F(Dispatcher, RepliesKeepTheFieldOrderOfTheirRecords) {
  EXPECT_EQ(call("record_reply", "{}").text, R"([{"name":"Ann","email":"ann@x.com","count":2}])");
}

TEST_F(Dispatcher, StoreCommandBeforeAndAfterPublication) {
  // The store is reported like an argument named `db`. The same handle works after publication, so
  // the lookup happens on each call.
  EXPECT_EQ(call("store_count", "{}").text, error("invalid args `db` for command `store_count`: state not "
                                                  "managed for field `db` on command `store_count`"));
  publish_store();
  const Outcome after = call("store_count", "{}");
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.text, "1");
}

TEST_F(Dispatcher, FaultInsideTheStoreLockPoisonsItAndIsLoggedOnce) {
  publish_store();
  const Outcome out = call("fault_in_lock", "{}");
  EXPECT_FALSE(out.ok);
  // The page gets the command's name but not the fault's own text; "boom inside" must appear in
  // the log alone.
  EXPECT_EQ(out.text,
            error("Something went wrong inside TavenoDesk while running fault_in_lock. The details are "
                  "in the debug log."));
  const std::string log = testkit::debug_log_text();
  // The first match of the long prefix must also be the last match of the short one, which rules
  // out a second entry. Both searches would agree on npos in an empty log, so the next check is
  // needed too.
  EXPECT_EQ(log.find("PANIC: panicked at "), log.rfind("PANIC: ")) << log;
  EXPECT_NE(log.find(":\nboom inside\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one entry of two lines: " << log;
  // The poisoning outlasts the failed call: a command that worked before now gets an error instead
  // of a possibly half-changed store.
  EXPECT_EQ(call("store_count", "{}").text, error("poisoned lock: another task failed inside"));
}

TEST_F(Dispatcher, AppErrorsPassUnpoisonedAndAreScrubbed) {
  publish_store();
  EXPECT_EQ(call("db_error_in_lock", "{}").text, error("database error: no such table: x"));
  EXPECT_EQ(call("store_count", "{}").text, "1") << "an AppError leaves the store usable";
  const Outcome scrubbed = call("error_with_address", "{}");
  EXPECT_FALSE(scrubbed.ok);
  EXPECT_EQ(scrubbed.text.find("api.example.com"), std::string::npos) << scrubbed.text;
  EXPECT_EQ(scrubbed.text.find("token=abc"), std::string::npos) << scrubbed.text;
  EXPECT_EQ(testkit::debug_log_text().find("PANIC"), std::string::npos);
}

// Holds 70 calls at the gate and expects a later one to finish, which takes a 71st worker. With a
// lower cap the quick call could sit in the queue until the wait gave up.
TEST_F(Dispatcher, QuickCallAnswersWhileSeventyWait) {
  std::latch gate(1);
  g_gate = &gate;
  std::vector<std::shared_ptr<ReplyBox>> blocked;
  for (int i = 0; i < 70; ++i) blocked.push_back(start(test_table(), "wait_at_gate", "{}"));
  const Outcome quick = call("take_int", R"({"n":1})");
  // Keep this an EXPECT. An ASSERT would return before the gate opens and destroy the latch while
  // workers are still waiting on it.
  EXPECT_TRUE(quick.ok);
  for (auto& box : blocked) EXPECT_EQ(box->count, 0);
  gate.count_down();
  for (auto& box : blocked) {
    ASSERT_TRUE(box->wait());
    EXPECT_EQ(box->text, "\"released\"");
  }
}

TEST_F(Dispatcher, RepliesComeInFinishingOrder) {
  std::mutex m;
  std::vector<std::string> order;
  // Both replies append to the same list through references, so the mutex and the vector must
  // outlive the two calls.
  const auto tracked = [&] {
    return ReplyChannel("sleep_ms", [&m, &order](bool, std::string text) {
      std::lock_guard<std::mutex> g(m);
      order.push_back(text);
    });
  };
  ASSERT_TRUE(dispatch_command(test_table(), core::command_pool(),
                               CommandCall{"sleep_ms", R"({"ms":600})", tracked(), app_}));
  ASSERT_TRUE(dispatch_command(test_table(), core::command_pool(),
                               CommandCall{"sleep_ms", R"({"ms":20})", tracked(), app_}));
  // Polls for at most 200 times 20 ms, about 4 seconds, against a slowest call of 600 ms. The
  // inner block releases the mutex before sleeping so that a reply can be appended meanwhile.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> g(m);
      if (order.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> g(m);
  // The 600 ms call was submitted first, so this order shows that a slow call does not hold back a
  // later one.
  EXPECT_EQ(order, (std::vector<std::string>{"20", "600"}));
}

// The inner braces end the channel's life, and its destructor replies on the same thread, so the
// count can be read straight away without waiting.
TEST(ReplyChannel, DroppedWithoutReplySendsTheInternalErrorOnce) {
  auto box = std::make_shared<ReplyBox>();
  { ReplyChannel channel = testkit::channel_into(box, "list_accounts"); }
  ASSERT_EQ(box->count, 1);
  EXPECT_FALSE(box->ok);
  EXPECT_EQ(box->text,
            json("Something went wrong inside TavenoDesk while running list_accounts. The details are in "
                 "the debug log.")
                .dump());
  // An answered channel must stay silent when destroyed; a second reply would also fail inside
  // channel_into's callback.
  auto sent = std::make_shared<ReplyBox>();
  {
    ReplyChannel channel = testkit::channel_into(sent, "x");
    channel.send_error_text("first");
  }
  EXPECT_EQ(sent->count, 1);
}

}  // namespace
}  // namespace taveno::app
