// The outreach pass reads on its own connection and writes in short slices of the store lock.
// Its decisions must be those of the landed one-hold pass (one_hold_pass): both run on copies of
// one store, a store shaped like bench/outreach's and randomised ones, and must leave the same
// rows, hand the same mails to the send seam and write the same log lines. And a command that
// asks for the store lock while a slice holds it gets it before the next slice.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "mail/mail_account.hpp"
#include "one_hold_pass.hpp"
#include "outreach/engine_pass.hpp"
#include "outreach/reply_detection.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::outreach {
namespace {

using Rows = std::vector<std::string>;

// Every generated date counts from this second and both passes run with the fake clock set to it,
// so what is due, past or still ahead does not depend on the day the test runs.
constexpr std::int64_t kNow = 1772442000;  // Monday 2 March 2026, 09:00 UTC
constexpr std::int64_t kDay = 86400;

// Values bind to ?1, ?2 and so on in argument order. The SQL below reuses a number where one value
// fills two columns, so count the distinct parameters, not the columns, when adding a value.
void insert(db::Connection& c, const char* sql, const auto&... values) {
  db::Statement s = c.prepare(sql);
  s.bind_all(values...);
  s.run();
}

void account(db::Connection& c, std::int64_t id, const std::string& email) {
  insert(
      c,
      "INSERT INTO accounts (id, name, email, smtp_host, smtp_port) VALUES (?1, 'Sales', ?2, '127.0.0.1', 1)",
      id, email);
}
void setting(db::Connection& c, const std::string& key, const std::string& value) {
  insert(c, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
}
// The id doubles as the uid and must be unique within a store. An empty message_id or in_reply_to
// is stored as NULL. The snippet is the first 60 bytes of the body, and each mail is filed under
// account 1, whatever mailbox its addresses name.
void message(db::Connection& c, std::int64_t id, const std::string& folder, const std::string& from,
             const std::string& to, const std::string& subject, std::int64_t date, const std::string& body,
             const std::string& message_id = "", const std::string& in_reply_to = "") {
  insert(
      c,
      "INSERT INTO messages (id, account_id, folder, uid, message_id, subject, snippet, from_addr, to_addrs, "
      "date_ts, body_text, in_reply_to) VALUES (?1, 1, ?2, ?1, NULLIF(?3,''), ?4, ?5, ?6, ?7, ?8, ?9, "
      "NULLIF(?10,''))",
      id, folder, message_id, subject, body.substr(0, 60), from, to, date, body, in_reply_to);
}
// The step is also stored as day_offset, so the real spacing of touches lies in send_at alone. A
// missing retry_after becomes 0, while a missing sent_at, sender or Message-ID stays NULL.
void touch(db::Connection& c, std::int64_t seq, int step, const std::string& subject, const std::string& body,
           const std::string& status, std::int64_t send_at, std::optional<std::int64_t> sent_at,
           std::optional<std::string> from, std::optional<std::string> message_id,
           std::optional<std::int64_t> retry_after = std::nullopt) {
  insert(
      c,
      "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at, sent_at, "
      "sent_from, message_id, retry_after) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, COALESCE(?10, 0))",
      seq, step, subject, body, status, send_at, sent_at, from, message_id, retry_after);
}

// bench/outreach's store at a small size: three mailboxes, active sequences whose first touch is
// due, older sequences of two sent touches, INBOX mail from the other leads and notices naming them.
void bench_like(db::Connection& c) {
  // A fixed seed gives the same draws on each run, so the exact mail count the benchmark test
  // expects stays stable. Adding or moving a draw changes all the data drawn after it.
  std::mt19937 rng(20261216);
  const int leads = 2000, sequences = 200, sent = 800, inbox = 3000, sent_mail = 900, notices = 40;
  // Domains repeat after 997 leads: leads 1, 998 and 1995 all sit at trade1.example, and share the
  // company name Trade 1 too. So a lead with an active sequence has colleagues among the leads
  // that write mail.
  const auto address = [](int n) {
    return "buyer" + std::to_string(n) + "@trade" + std::to_string(n % 997) + ".example";
  };
  // Mailboxes go round in threes. Lead n belongs to agent n % 3 + 1, whose outreach_from setting
  // is mailbox(n), so the sent touches below, which use mailbox(s) for lead s, carry the address
  // of that lead's own agent.
  const auto mailbox = [](int n) { return "sales" + std::to_string(n % 3 + 1) + "@desk.example"; };
  for (int m = 0; m < 3; ++m) {
    account(c, m + 1, mailbox(m));
    setting(c, "outreach_from:agent-" + std::to_string(m + 1), mailbox(m));
  }
  for (int n = 1; n <= leads; ++n)
    insert(
        c,
        "INSERT INTO leads (id, email, name, company, status, agent_id, country) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, 'United Kingdom')",
        n, address(n), "Anna " + std::to_string(n), "Trade " + std::to_string(n % 997),
        n <= sequences ? "contacted" : "new", "agent-" + std::to_string(n % 3 + 1));
  // Sequence and lead share one id: 1 to 200 are active here, and the loop further down gives
  // leads 201 to 600 their finished sequences.
  for (int s = 1; s <= sequences; ++s) {
    insert(c, "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (?1, ?1, 'fairs', 'active')", s);
    // Step 1 was due ten minutes before kNow. Steps 2 and 3 fall three and six days after it, so
    // they are still ahead when the pass runs.
    for (int step = 1; step <= 3; ++step)
      touch(c, s, step, "Samples for {{company}} " + std::to_string(s), "Hi {{first_name}},\n\nOur list.",
            "scheduled", kNow - 600 + (step - 1) * 3 * kDay, std::nullopt, std::nullopt, std::nullopt);
  }
  std::uniform_int_distribution<std::int64_t> ago(kDay, 60 * kDay);
  // Two touches a sequence, hence sent / 2: 400 sequences make the 800 sent touches.
  for (int k = 0; k < sent / 2; ++k) {
    const int s = sequences + 1 + k;
    insert(c, "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (?1, ?1, 'fairs', 'done')", s);
    const std::int64_t first = kNow - ago(rng);
    for (int step = 1; step <= 2; ++step)
      touch(c, s, step, "Samples for {{company}} " + std::to_string(s), "Hi", "sent",
            first + (step - 1) * 3 * kDay, first + (step - 1) * 3 * kDay, mailbox(s),
            "<t" + std::to_string(s) + "-" + std::to_string(step) + "@desk.example>");
  }
  // The range starts after the active sequences, so no mail or notice names one of leads 1 to 200
  // directly; only their domain can match.
  std::uniform_int_distribution<int> someone(sequences + 1, leads);
  // 3000 / 40 makes every 75th INBOX mail a notice.
  const int total = inbox + sent_mail, every = inbox / notices;
  int seen_notices = 0, seen_inbox = 0;
  for (int i = 1; i <= total; ++i) {
    // Mail is spread evenly over 90 days and in date order: mail 1950 of 3900 is 45 days old and
    // the last one falls exactly on kNow. Multiplying before dividing keeps the steps even.
    const std::int64_t date = kNow - 90 * kDay + static_cast<std::int64_t>(i) * 90 * kDay / total;
    // 3900 / 900 + 1 is 5, so every fifth mail is a Sent one, 780 in all. Because seen_inbox does
    // not yet count this mail, i - seen_inbox is the number this Sent mail would have, held to at
    // most sent_mail.
    const bool is_sent = i % (total / sent_mail + 1) == 0 && i - seen_inbox <= sent_mail;
    if (!is_sent) ++seen_inbox;
    // INBOX mails 75, 150 and so on up to 3000 become notices. The second limit matters after
    // that: INBOX mail 3075 is also a multiple of 75, but 40 notices exist by then.
    const bool notice = !is_sent && seen_inbox % every == 0 && seen_notices < notices;
    const std::string person = address(someone(rng));
    if (notice) {
      ++seen_notices;
      message(c, i, "INBOX", "MAILER-DAEMON@mx.example", mailbox(i), "Undelivered Mail Returned to Sender",
              date, "<" + person + ">: host said: 550 5.1.1 user unknown");
    } else {
      // Sender and recipient swap with the folder: Sent mail goes from a desk mailbox to the lead,
      // INBOX mail comes the other way.
      message(c, i, is_sent ? "Sent" : "INBOX", is_sent ? mailbox(i) : person, is_sent ? person : mailbox(i),
              "Order " + std::to_string(i), date, "About the order.",
              "<m" + std::to_string(i) + "@mail.example>");
    }
  }
}

// A store of every kind of lead, sequence and mail the checks tell apart, drawn from `seed`.
void randomised(db::Connection& c, std::uint32_t seed) {
  // All three helpers below draw from this one generator, so the order of calls shapes the store.
  // C++ leaves the order in which function arguments are evaluated open, so a seed may give
  // another store under another compiler. Both passes still start from equal rows, because
  // TwinStores generates once and copies.
  std::mt19937 rng(seed);
  const auto pick = [&](const auto& options) {
    // Each entry is equally likely, so repeating one weights it: with "contacted" listed twice
    // among four statuses, half the leads get it.
    return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(rng)];
  };
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // Both ends are included, and from must not exceed to, or the distribution is undefined.
  const auto within = [&](std::int64_t from, std::int64_t to) {
    return std::uniform_int_distribution<std::int64_t>(from, to)(rng);
  };
  account(c, 1, "sales1@desk.test");
  account(c, 2, "sales2@desk.test");
  setting(c, "outreach_from", "sales1@desk.test");
  // The letter case differs from the account's address on purpose of the comparison: the setting
  // and the account match only when case is ignored. The next setting names a mailbox with no
  // account at all, and agent-a has no setting of its own.
  setting(c, "outreach_from:agent-b", "Sales2@desk.test");
  setting(c, "outreach_from:agent-c", "nobody@desk.test");
  // The cap may be empty, small, not a number, or large. The cap for one mailbox below can also be
  // 0.
  setting(c, "outreach_daily_cap", pick(std::array{"", "3", "abc", "40"}));
  if (chance(50)) setting(c, "outreach_daily_cap:sales2@desk.test", pick(std::array{"1", "0", "5"}));
  if (chance(40)) setting(c, "outreach_paused:agent:agent-a", "1");
  // This entry bears on a lead only in stores where lead 7 happens to draw acme.test.
  if (chance(50)) insert(c, "INSERT INTO lead_rejections (email, reason) VALUES ('p7@acme.test', 'asked')");
  if (chance(50))
    insert(c, "INSERT INTO lead_rejections (domain, company, reason) VALUES ('bolt.test', ?1, 'asked')",
           pick(std::array{"", "Bolt Ltd"}));

  const std::array domains{"acme.test", "bolt.test", "crane.test",       "gmail.com",  "yelp.com",
                           "shop.de",   "dune.test", "visitwales.wales", "eagle.test", "outlook.com"};
  const int leads = 90;
  std::vector<std::string> addresses;
  for (int n = 1; n <= leads; ++n) {
    // Half the leads share the ten listed domains, so several leads meet at one domain. The rest
    // get a domain of their own, such as co12.test for lead 12.
    std::string email = "p" + std::to_string(n) + "@" +
                        (chance(50) ? std::string(pick(domains)) : "co" + std::to_string(n) + ".test");
    // The address keeps its capital in the lead row and in the mails built from addresses, while
    // the rejection for p7 above is in small letters.
    if (chance(10)) email[0] = 'P';
    addresses.push_back(email);
    insert(
        c,
        "INSERT INTO leads (id, email, name, company, status, outcome, replied_at, agent_id, country, "
        "contact_source) VALUES (?1, ?2, ?3, NULLIF(?4,''), ?5, NULLIF(?6,''), ?7, NULLIF(?8,''), ?9, ?10)",
        n, email, "Anna", pick(std::array{"Acme", "", "EXCLUDED Crane", "Bolt {{company}}", "Dune"}),
        pick(std::array{"new", "contacted", "contacted", "bounced"}),
        chance(80) ? std::string() : std::string(pick(std::array{"won", "not_interested", "archived"})),
        chance(10) ? std::optional<std::int64_t>(kNow - within(kDay, 20 * kDay)) : std::nullopt,
        pick(std::array{"", "agent-a", "agent-b", "agent-c"}), pick(std::array{"", "Germany", "France"}),
        pick(std::array{"", "", "contact provider"}));
  }
  // Both count up before use, so ids start at 1. The mail counter runs on through the last loop,
  // since message() needs ids that do not repeat.
  std::int64_t seq = 0, mail = 0;
  std::vector<std::pair<std::string, std::string>> sent_ids;  // (Message-ID, lead address)
  for (int n = 1; n <= leads; ++n) {
    // The chance is drawn once, on entry: one lead in five gets two sequences, the others one.
    for (int k = chance(20) ? 2 : 1; k > 0; --k) {
      ++seq;
      insert(c, "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (?1, ?2, 'fairs', ?3)", seq, n,
             pick(std::array{"active", "active", "active", "paused", "done"}));
      const int touches = static_cast<int>(within(1, 3));
      // The first touch lies up to 12 days back and each later one follows after one to five days,
      // so a sequence can straddle kNow: a start two days ago plus a gap of five puts step 2 three
      // days ahead.
      std::int64_t at = kNow - within(0, 12 * kDay);
      for (int step = 1; step <= touches; ++step, at += within(kDay, 5 * kDay)) {
        // Only a touch more than a day old can be sent, and then in 70 of 100 cases. Steps are
        // drawn separately, so an unsent step may come before a sent one.
        const std::string status =
            at < kNow - kDay && chance(70) ? "sent" : pick(std::array{"scheduled", "failed"});
        const bool sent = status == "sent";
        std::optional<std::string> id;
        // The other sent touches have neither a Message-ID nor a Sent mail, so no reply can be
        // tied to them by id.
        if (sent && chance(70)) {
          id = "<t" + std::to_string(seq) + "-" + std::to_string(step) + "@desk.test>";
          message(c, ++mail, "Sent", "sales1@desk.test", "Anna <" + addresses[n - 1] + ">",
                  "Quick question about pallets", at, "Hello", *id);
          sent_ids.emplace_back(*id, addresses[n - 1]);
        }
        // Besides plain texts, the bodies include a bracketed gap and a placeholder with an
        // unknown name. A sent touch may name its sender in capitals or as an empty string. A
        // failed one gets a retry time within an hour either side of kNow, so some retries are
        // open and others still wait.
        touch(c, seq, step, pick(std::array{"Quick question about pallets", "Samples for {{company}}", "Hi"}),
              pick(std::array{"Hi {{first_name}},\n\nOur list.", "Hi {{first_name}}, our range.",
                              "Hello again.", "See [Calendar Link]", "Hi {{nope}}"}),
              status, at, sent ? std::optional(at) : std::nullopt,
              sent ? std::optional<std::string>(pick(std::array{"sales1@desk.test", "SALES2@desk.test", ""}))
                   : std::nullopt,
              id, status == "failed" ? std::optional(kNow + within(-3600, 3600)) : std::nullopt);
      }
    }
  }
  for (int i = 0; i < 100; ++i) {
    const std::string& who = addresses[static_cast<std::size_t>(within(0, leads - 1))];
    // Mail reaches back 40 days but first touches only 12, so some of it is older than the
    // sequence of the lead it concerns.
    const std::int64_t date = kNow - within(0, 40 * kDay);
    // Eight values are drawn: each numbered case takes one in eight, and the default takes the
    // remaining three.
    switch (within(0, 7)) {
      case 0:
        // A few notices, so that a mailbox is paused for bounces in some stores and not in others.
        if (i % 3 == 0)
          message(c, ++mail, "INBOX", "MAILER-DAEMON@mx.test", "sales1@desk.test", "Undelivered Mail", date,
                  "<" + who +
                      ">: " + pick(std::array{"550 5.1.1 user unknown", "452 mailbox full", "host said"}));
        break;
      case 1:
        message(c, ++mail, "INBOX", who, "sales1@desk.test",
                pick(std::array{"Out of office", "Automatic reply"}), date,
                pick(std::array{"I am back on 12/03.", "Away until the 3rd of march", "Away for a while"}));
        break;
      case 2:
        // With no sent ids the range would run from 0 to -1, which the distribution does not
        // allow, so that draw adds no mail.
        if (!sent_ids.empty()) {
          const auto& [id, to] = sent_ids[static_cast<std::size_t>(within(0, std::ssize(sent_ids) - 1))];
          // The reply quotes a touch's Message-ID and comes either from the lead or from another
          // person, so the sender's address alone does not always lead to the sequence.
          message(c, ++mail, "INBOX", pick(std::array{to, std::string("boss@acme.test")}), "sales1@desk.test",
                  "Re: Quick question about pallets", date,
                  pick(std::array{"Not interested, please remove me.", "Sounds good, call me."}), "", id);
        }
        break;
      case 3:
        // This mail carries no In-Reply-To: only the domain and the subject behind two reply
        // prefixes connect it to a touch. The domain may also be one that no lead has.
        message(c, ++mail, "INBOX", "colleague@" + std::string(pick(domains)), "sales1@desk.test",
                "RE: AW: Quick question about pallets", date, "Forwarded to our buyer.");
        break;
      case 4:
        message(c, ++mail, "INBOX", who, "sales1@desk.test", "Hello", date, "A question about your range.");
        break;
      default:
        message(c, ++mail, "Sent", "sales1@desk.test", who, "Our range", date, "As promised.");
    }
  }
}

// What came to the send seam, one line a mail.
struct Seam {
  std::vector<std::string> mails;
  // The send callback keeps a pointer to this Seam, so the Seam must outlive the pass that holds
  // it. The run methods declare it before the pass for that reason. Accounts are still loaded from
  // the store.
  TouchSending sending() {
    TouchSending out;
    out.load_account = [](db::Connection& c, std::int64_t id) { return mail::load_account(c, id); };
    out.send = [this](const mail::compose::SendAccount& from, const mail::compose::OutgoingMail& m,
                      const mail::compose::SendServices&) {
      mails.push_back(from.email + " > " + m.to + " | " + m.subject + " | " + m.in_reply_to.value_or("") +
                      " | " + m.body);
      return "<sent" + std::to_string(mails.size()) + "@desk.test>";
    };
    return out;
  }
};

// What one pass left and said.
struct Outcome {
  bool emitted = false;
  std::vector<std::string> mails;
  std::vector<std::string> lines;  // the pass's outreach lines of the debug log
  std::vector<StopReport> stop_reports;
  Rows leads, sequences, touches;
  bool operator==(const Outcome&) const = default;
};

// The outreach lines written since line `from`, without the count a throttled line carries when
// it comes again after its hour.
std::vector<std::string> outreach_lines_since(std::size_t from) {
  // The log is shared by all passes of the process, so the caller notes its length before a pass
  // and reads on from there.
  std::vector<std::string> out;
  const auto lines = db::testing::debug_log_messages();
  for (std::size_t i = from; i < lines.size(); ++i) {
    // A stop report logs its own outcome, later, from a task of its own.
    if (!lines[i].starts_with("outreach") || lines[i].find(" said stop; ") != std::string::npos) continue;
    std::string line = lines[i];
    // Both the opening and the ending must match before the line is cut, so other text in brackets
    // stays. "X (and 3 identical since the last one)" becomes "X".
    if (const std::size_t again = line.rfind(" (and ");
        again != std::string::npos && line.ends_with(" identical since the last one)"))
      line.resize(again);
    out.push_back(std::move(line));
  }
  return out;
}

// Two copies of one generated store: the one-hold pass runs on the first, the desk's on the second.
struct TwinStores {
  // Members are built in this order and destroyed in reverse: the clock is in place before a store
  // opens, and the stores are released before the directory and the clock. The clock starts in
  // milliseconds, hence the factor.
  testkit::InstalledFakeClock clock{kNow * 1000};
  testkit::TempDataDir dir;
  std::shared_ptr<db::Db> landed, sliced;
  std::shared_ptr<testkit::RecordingApp> app = std::make_shared<testkit::RecordingApp>();

  template <class Generate>
  explicit TwinStores(Generate&& generate) {
    const std::filesystem::path twin = dir.data_dir() / "twin";
    // SQLite creates the database file but not its directory, so this must exist before the copy.
    std::filesystem::create_directories(twin);
    db::Connection first = db::open_store(dir.data_dir());
    db::init_schema(first);
    {
      // The commit must come before the copy, since SQLite refuses to VACUUM inside an open
      // transaction.
      db::Transaction tx(first);
      generate(first);
      tx.commit();
    }
    // VACUUM INTO writes a complete new database and needs a target that is absent or empty, so
    // the twin is opened only afterwards. It also has to run before `first` is moved into its Db.
    db::Statement copy = first.prepare("VACUUM INTO ?1");
    copy.bind(1, (twin / db::kStoreFileName).string());
    copy.run();
    landed = std::make_shared<db::Db>(std::move(first));
    sliced = std::make_shared<db::Db>(db::open_store(twin));
    EXPECT_TRUE(app->registry.manage(sliced));
  }

  // Whole rows are read, so a column added to these tables later is compared too. Ordering by id
  // keeps the lists comparable line by line.
  static Outcome rows(db::Db& store, Outcome out) {
    db::lock_db(store, [&](db::Connection& c) {
      out.leads = db::testing::query_rows(c, "SELECT * FROM leads ORDER BY id");
      out.sequences = db::testing::query_rows(c, "SELECT * FROM sequences ORDER BY id");
      out.touches = db::testing::query_rows(c, "SELECT * FROM sequence_touches ORDER BY id");
    });
    return out;
  }

  // Past the hour of every throttled line an earlier pass wrote, at the same wall time.
  void next_hour() {
    clock->advance(std::chrono::hours(2));
    // The wall time is set last, so each pass sees kNow however far the advance moved it. This
    // call takes seconds, unlike the constructor.
    clock->set_wall_seconds(kNow);
  }

  Outcome run_landed() {
    // The sweep throttle is kept outside the stores, so each run clears it; otherwise the pass run
    // first could influence the second.
    reset_reply_sweep_throttle();
    next_hour();
    Seam seam;
    // Taken just before the pass is built, so that only this pass's lines are compared.
    const std::size_t from = db::testing::debug_log_messages().size();
    Outcome out;
    testing::OneHoldPass pass(*landed, seam.sending());
    out.emitted = pass.run();
    out.stop_reports = pass.stop_reports();
    out.mails = seam.mails;
    out.lines = outreach_lines_since(from);
    return rows(*landed, std::move(out));
  }

  // The steps mirror run_landed so that the pass itself is the only difference. This one also
  // needs the app, in whose registry the sliced store was placed.
  Outcome run_sliced(const PassSlices& slices = {}) {
    reset_reply_sweep_throttle();
    next_hour();
    Seam seam;
    const std::size_t from = db::testing::debug_log_messages().size();
    Outcome out;
    OutreachPass pass(*app, *sliced, seam.sending(), slices);
    out.emitted = pass.run();
    out.stop_reports = pass.stop_reports();
    out.mails = seam.mails;
    out.lines = outreach_lines_since(from);
    return rows(*sliced, std::move(out));
  }
};

PassSlices slices_of(std::size_t groups) {
  PassSlices slices;
  slices.groups = groups;
  return slices;
}

void expect_same(const Outcome& landed, const Outcome& sliced) {
  EXPECT_EQ(sliced.emitted, landed.emitted);
  EXPECT_EQ(sliced.mails, landed.mails);
  EXPECT_EQ(sliced.stop_reports, landed.stop_reports);
  // The lambda runs only when the check fails. It pairs lines by position up to the longer list
  // and shows "(none)" past the end of the shorter, so one extra line early on makes the later
  // pairs differ as well.
  EXPECT_EQ(sliced.lines, landed.lines) << [&] {
    std::string diff;
    for (std::size_t i = 0; i < std::max(sliced.lines.size(), landed.lines.size()); ++i) {
      const std::string a = i < landed.lines.size() ? landed.lines[i] : "(none)";
      const std::string b = i < sliced.lines.size() ? sliced.lines[i] : "(none)";
      if (a != b) diff += "\n  landed: " + a + "\n  sliced: " + b;
    }
    return diff;
  }();
  EXPECT_EQ(sliced.leads, landed.leads);
  EXPECT_EQ(sliced.sequences, landed.sequences);
  EXPECT_EQ(sliced.touches, landed.touches);
}

TEST(SlicedPassSameness, TheBenchmarksStoreGetsTheLandedDecisions) {
  TwinStores t(bench_like);
  const Outcome landed = t.run_landed();
  // The store gives every kind of turn: refusals, bounces and the four claims.
  EXPECT_EQ(landed.mails.size(), 4u);
  EXPECT_GT(landed.lines.size(), 100u);
  // Slices of a few statements, so the writes cross many slice boundaries.
  expect_same(landed, t.run_sliced(slices_of(7)));
}

TEST(SlicedPassSameness, RandomisedStoresGetTheLandedDecisions) {
  // Over the seeds, every kind of decision comes up.
  std::map<std::string, int> seen;
  // The slice size varies with the seed from one to five groups: seed 5 gives 1 and seed 4 gives
  // 5, so slice boundaries fall in different places.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TwinStores t([&](db::Connection& c) { randomised(c, seed); });
    const Outcome landed = t.run_landed();
    expect_same(landed, t.run_sliced(slices_of(1 + seed % 5)));
    seen["mail"] += static_cast<int>(landed.mails.size());
    seen["stop report"] += static_cast<int>(landed.stop_reports.size());
    for (const std::string& line : landed.lines)
      for (const char* kind :
           {"is away", "bounced (", "not mailing", "refusing to mail", "has already replied",
            "paused for bounces", "REFUSING to send", "cannot send"})
        if (line.find(kind) != std::string::npos) ++seen[kind];
  }
  // Two keys are set by the counts above, and a log kind enters the map only when some line
  // contains it. Reaching ten takes all eight kinds.
  EXPECT_EQ(seen.size(), 10u);
}

// A command that asks for the store lock while a write slice holds it takes the lock before the
// pass's next slice begins.
TEST(SlicedPassWaiters, ACommandStartedInASliceRunsBeforeTheNextOne) {
  TwinStores t(bench_like);
  std::atomic<int> slices{0};
  std::atomic<bool> command_done{false};
  // -1 means the third slice was never reached, 0 that it began before the command was done, and 3
  // that the command came first.
  std::atomic<int> command_ran_before{-1};
  std::thread command;
  PassSlices sliced = slices_of(50);
  // This runs inside a slice, on the pass's thread and with the store lock held, so the command
  // can only queue until it returns.
  sliced.in_slice = [&] {
    const int n = ++slices;
    if (n == 2) {
      command = std::thread([&] {
        db::lock_db(*t.sliced, [&](db::Connection& c) {
          c.prepare("SELECT COUNT(*) FROM leads").run();
          // Set while the command still holds the lock. The next slice cannot start before that
          // hold ends, so it is sure to see the flag; set after the release, it could be missed.
          command_done = true;
        });
      });
      // The command is queued behind this slice's hold.
      while (t.sliced->lock_waiters() == 0) std::this_thread::yield();
    } else if (n == 3) {
      command_ran_before = command_done ? 3 : 0;
    }
  };
  t.run_sliced(sliced);
  // The thread uses locals of this test by reference, so it has to end before they go.
  command.join();
  // More than three slices shows that the pass still had writes to do after the command was let
  // in.
  EXPECT_GT(slices.load(), 3);
  EXPECT_EQ(command_ran_before.load(), 3);
}

}  // namespace
}  // namespace taveno::outreach
