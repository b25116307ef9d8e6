/*
 * Speaks IMAP over one TLS stream: a public call becomes one or more tagged commands, and the
 * untagged responses that arrive before the tagged answer go to a callback that collects the
 * result. Impl::run drives that exchange, run_ok turns a refusal into an error, and run_per_set
 * spreads a long UID set over several commands. absorb_untagged keeps the shared state
 * (capabilities, message count, UIDVALIDITY) current from the responses that pass through it. A
 * caller connects, signs in, selects a folder and then works on its messages. A stream failure or
 * an unreadable response marks the connection broken and closes it, while a plain NO or BAD leaves
 * it usable.
 */
#include "mail/imap/client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace taveno::mail::imap {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The bound of a step when the caller gives no deadline; a caller's deadline replaces it.
constexpr int kCommandBoundSeconds = 30;
// Kept short because the destructor logs out too, so a silent server would hold up whoever lets go
// of the client.
constexpr int kLogoutBoundSeconds = 2;
constexpr const char* kBrokenText = "the IMAP connection was closed after an earlier failure";
constexpr const char* kClosedText = "the mail server closed the connection";
constexpr const char* kUnreadableText = "the mail server sent a response that could not be read";
// A tag is "a" and a decimal counter; room kept for it when sizing a command line.
constexpr std::size_t kTagRoom = 12;

// Has no entry for \Deleted: move and delete_in_place write that flag themselves. The return after
// the switch only serves a value outside the enumerators.
const char* flag_atom(MailFlag f) {
  switch (f) {
    case MailFlag::Seen:
      return "\\Seen";
    case MailFlag::Answered:
      return "\\Answered";
    case MailFlag::Flagged:
      return "\\Flagged";
  }
  return "\\Seen";
}

// One step of the protocol with the deadline it runs under and the seconds its timeout text names.
struct Step {
  std::string name;
  SteadyTime deadline;
  // Goes into the timeout text only; how long the step waits is decided by the deadline.
  long long seconds;
};

// A caller's deadline wins over own_seconds and phase. Steps made from the same caller deadline
// therefore share what is left of it, while with kNoDeadline each step gets a bound of its own.
Step make_step(std::string name, SteadyTime caller, int own_seconds,
               net::DeadlinePhase phase = net::DeadlinePhase::Work) {
  if (caller != kNoDeadline) {
    // Rounded up to whole seconds so the text does not say 0 while time remains: 1500 ms left
    // gives 2, and 1 ms gives 1. A deadline already past would come out negative and is raised to
    // 0.
    auto left = std::chrono::duration_cast<milliseconds>(caller - std::chrono::steady_clock::now()).count();
    return {std::move(name), caller, std::max<long long>(0, (left + 999) / 1000)};
  }
  return {std::move(name), net::scaled_deadline(seconds(own_seconds), phase), own_seconds};
}

// Folder names each server listed in a form that does not decode from modified UTF-7, by server.
// The desk shows such a name as it came and must send it back so, on later connections to that
// server too: encoded again it would name a folder the server does not have. Bounded per
// server, so one that lists endless odd names cannot grow it without end.
class ListedAsIs {
 public:
  // Once a server has 4096 names, further new ones are dropped without notice; those already kept
  // stay for the life of the process.
  void remember(const std::string& server, std::string_view wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& names = names_[server];
    if (names.size() < kMaxPerServer) names.emplace(wire);
  }
  // Looks the server up with find, not with [], so that asking about an unknown server adds no
  // empty entry. The transparent std::less<> lets the name be looked up without building a string.
  bool contains(const std::string& server, std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(server);
    return it != names_.end() && it->second.find(name) != it->second.end();
  }

 private:
  static constexpr std::size_t kMaxPerServer = 4096;
  // Guards names_, which clients on different threads may reach at once through listed_as_is().
  std::mutex mutex_;
  std::map<std::string, std::set<std::string, std::less<>>> names_;
};

// One instance for the whole process, so a name listed through one client is recognised by another
// client of the same server. The language makes the first call's construction thread-safe.
ListedAsIs& listed_as_is() {
  static ListedAsIs names;
  return names;
}

// The stand-in for a message whose FETCH response could not be read: its UID, when the response
// named one, and why.
std::optional<Envelope> set_aside_envelope(const Response& r) {
  // Without a UID the message cannot stand as an envelope. The callers treat that differently:
  // list_envelopes notes it under skipped, envelopes_by_uid drops it.
  if (r.args.empty() || !r.number) return std::nullopt;
  const std::optional<std::uint32_t> uid = r.args[0].number();
  if (!uid) return std::nullopt;
  Envelope e;
  e.seq = *r.number;
  e.uid = *uid;
  e.unreadable = r.text;
  e.set_aside = true;
  return e;
}

}  // namespace

// The state of one connection. broken goes one way: nothing sets it back to false, and connect
// refuses a broken client, so after a failure or a logout a new ImapClient is needed.
struct ImapClient::Impl {
  ImapOptions options;
  net::TlsStream stream;
  std::vector<std::string> caps;
  bool broken = false;
  bool connected = false;
  // Set just before LOGOUT, whose normal course includes an untagged BYE; absorb_untagged would
  // otherwise report that BYE as a lost connection.
  bool logging_out = false;
  // Only counts up, so a late answer to an earlier command cannot carry the tag of the current
  // one.
  std::uint64_t next_tag = 1;
  // The open folder under the name the caller gave. It is empty while a SELECT runs and after one
  // that failed.
  std::optional<std::string> selected;
  // The size of the open folder. EXISTS and EXPUNGE responses may change it during any command,
  // not only during SELECT.
  std::uint32_t exists = 0;
  // The UIDVALIDITY the open folder's SELECT answered; none when the server sent none.
  std::optional<std::uint32_t> uid_validity;
  // While an envelope listing runs: a FETCH response that cannot be read, but came off the wire
  // whole, is handed on as "UNREADABLE" (its message number, its UID as the one argument when
  // known) instead of breaking the connection, so one message never stops a folder's sync.
  bool set_aside_unreadable_fetch = false;
  // Secrets of the sign-in under way; scrubbed from any server text that reaches an error.
  std::vector<std::string> secrets;

  explicit Impl(ImapOptions o) : options(std::move(o)) {}

  // ---- failures ----

  [[noreturn]] void fail_broken(ImapErrorKind kind, const std::string& text, const std::string& cause = {}) {
    // The stream is closed before the throw because bytes of a half-read response may still be on
    // their way, and a later command would take them for its own answer.
    broken = true;
    stream.close();
    throw_imap_error(kind, text, cause);
  }

  [[noreturn]] void fail_stream(const net::StreamError& e, const Step& step) {
    // The cases need no break, since fail_broken never returns. A kind not listed here falls out
    // of the switch and is reported as a protocol error.
    switch (e.kind()) {
      case net::StreamErrorKind::Timeout:
        fail_broken(ImapErrorKind::Timeout, "the mail server did not answer " + step.name + " within " +
                                                std::to_string(step.seconds) + "s (timed out)");
      case net::StreamErrorKind::Cancelled:
        fail_broken(ImapErrorKind::Cancelled, "the IMAP operation was cancelled");
      case net::StreamErrorKind::Closed:
        fail_broken(ImapErrorKind::Closed, kClosedText, e.cause());
      case net::StreamErrorKind::TooLong:
        fail_broken(ImapErrorKind::Protocol, kUnreadableText, "line too long");
      case net::StreamErrorKind::Resolve:
      case net::StreamErrorKind::Refused:
        fail_broken(ImapErrorKind::Unreachable, e.what(), e.cause());
      case net::StreamErrorKind::Tls:
        fail_broken(ImapErrorKind::Tls, e.what(), e.cause());
    }
    fail_broken(ImapErrorKind::Protocol, kUnreadableText);
  }

  void check_usable() {
    // Tested before connected, so a client that was logged out reports a closed connection and not
    // one that was never opened. The stream can also turn broken by itself, and its state is
    // copied here.
    if (broken || stream.broken()) {
      broken = true;
      throw_imap_error(ImapErrorKind::Closed, kBrokenText);
    }
    if (!connected) throw_imap_error(ImapErrorKind::BadArgument, "the IMAP client is not connected");
  }

  std::string scrub(std::string_view text) const { return core::hide_secrets(text, secrets); }

  // The port is part of the key, so two servers on one host keep separate lists of names.
  std::string server_key() const { return options.host + ":" + std::to_string(options.port); }

  std::string folder_arg(std::string_view name) const {
    return folder_argument(name, listed_as_is().contains(server_key(), name));
  }

  // Holds the secrets of one sign-in for scrubbing, and forgets them however the sign-in ends.
  struct HeldSecrets {
    Impl& m;
    HeldSecrets(Impl& impl, std::vector<std::string> held) : m(impl) { m.secrets = std::move(held); }
    ~HeldSecrets() { m.secrets.clear(); }
    HeldSecrets(const HeldSecrets&) = delete;
    HeldSecrets& operator=(const HeldSecrets&) = delete;
  };

  // ---- reading ----

  Response read_response(const Step& step, std::uint64_t literal_limit) {
    // Declared outside the try so that the ParseError branch can still search the bytes for a
    // FETCH.
    std::string bytes;
    try {
      bytes = stream.read_line(kMaxLine, step.deadline);
      // A line that ends in a literal size such as "{5}" is not the end of the response: the 5
      // bytes follow, then the rest of the line, which may itself end in another literal. The loop
      // joins them until a line ends without one.
      while (auto size = trailing_literal_size(bytes)) {
        // Both limits are tested on the announced size, before any of the literal is read, so a
        // huge number from the server never turns into a huge read.
        if (*size > literal_limit)
          fail_broken(ImapErrorKind::Protocol, kUnreadableText,
                      "a literal of " + std::to_string(*size) + " bytes is over the limit");
        if (bytes.size() + *size > response_limit(literal_limit))
          fail_broken(ImapErrorKind::Protocol, kUnreadableText, "response too long");
        // Puts back the line break between the size and the data, so the parser sees the literal
        // in its wire form.
        bytes += "\r\n";
        bytes += stream.read_exact(static_cast<std::size_t>(*size), step.deadline);
        bytes += stream.read_line(kMaxLine, step.deadline);
      }
      return parse_response(bytes);
    } catch (const net::StreamError& e) {
      fail_stream(e, step);
    } catch (const ParseError& e) {
      // When parse_response throws, the response has already been read to its end, so the next
      // read starts on a fresh one and the connection can go on. Other responses that do not parse
      // still break it.
      if (set_aside_unreadable_fetch) {
        if (const std::optional<UnreadableFetch> fetch = unreadable_fetch(bytes)) {
          Response r;
          r.name = "UNREADABLE";
          r.number = fetch->seq;
          r.text = e.what();
          if (fetch->uid) {
            // The UID travels as an ordinary atom, so set_aside_envelope reads it with the same
            // number() as any other argument.
            Value uid;
            uid.type = Value::Type::Atom;
            uid.text = std::to_string(*fetch->uid);
            r.args.push_back(std::move(uid));
          }
          return r;
        }
      }
      fail_broken(ImapErrorKind::Protocol, kUnreadableText, e.what());
    }
  }

  // Sets set_aside_unreadable_fetch for one listing, however it ends.
  struct SettingAside {
    Impl& m;
    explicit SettingAside(Impl& impl) : m(impl) { m.set_aside_unreadable_fetch = true; }
    ~SettingAside() { m.set_aside_unreadable_fetch = false; }
    SettingAside(const SettingAside&) = delete;
    SettingAside& operator=(const SettingAside&) = delete;
  };

  void write(std::string_view bytes, const Step& step) {
    try {
      stream.write(bytes, step.deadline);
    } catch (const net::StreamError& e) {
      fail_stream(e, step);
    }
  }

  // Updates connection state from an untagged response; false when it was consumed here.
  bool absorb_untagged(const Response& r) {
    // A BYE outside LOGOUT means the server is about to hang up. Failing at once saves waiting for
    // a tagged answer that will not come.
    if (r.status == "BYE" && !logging_out) fail_broken(ImapErrorKind::Closed, kClosedText, scrub(r.text));
    if (r.name == "CAPABILITY") {
      // The new list replaces the old one, since a server may withdraw capabilities after sign-in
      // as well as add them. Names are stored in upper case, which has_cap relies on.
      caps.clear();
      for (const Value& v : r.args) caps.push_back(core::ascii_upper(v.str()));
      return false;
    }
    if (r.name == "EXISTS" && r.number) {
      exists = *r.number;
      return false;
    }
    // Each EXPUNGE takes one message off the count, so two of them turn 10 into 8. The test for
    // zero keeps the unsigned count from wrapping round. The response is still passed on to the
    // command's handler.
    if (r.name == "EXPUNGE" && exists > 0) --exists;
    if (r.status == "OK" && r.code.rfind("UIDVALIDITY ", 0) == 0) {
      std::uint32_t value = 0;
      const std::string digits = r.code.substr(std::string("UIDVALIDITY ").size());
      const char* end = digits.data() + digits.size();
      // The whole text must be a number that fits 32 bits: "12x" stops at the x, so at is not end
      // and nothing is stored. select has reset the value beforehand, so it then stays empty.
      const auto [at, ec] = std::from_chars(digits.data(), end, value);
      // An unreadable value is taken for none: the folder's rows are then judged by their
      // Message-IDs alone, as on a server that sends no UIDVALIDITY.
      if (ec == std::errc() && at == end && value != 0) uid_validity = value;
      return false;
    }
    if (!r.status.empty() && r.code.rfind("CAPABILITY ", 0) == 0) caps_from_code(r.code);
    return true;
  }

  void caps_from_code(const std::string& code) {
    caps.clear();
    // "CAPABILITY " is 11 characters long, so in "CAPABILITY IMAP4rev1 MOVE" the scan starts at
    // 11, takes IMAP4REV1 up to the space at 20 and then MOVE from 21. Doubled spaces yield no
    // empty names.
    std::size_t pos = std::string("CAPABILITY ").size();
    while (pos < code.size()) {
      std::size_t sp = code.find(' ', pos);
      if (sp == std::string::npos) sp = code.size();
      if (sp > pos) caps.push_back(core::ascii_upper(code.substr(pos, sp - pos)));
      pos = sp + 1;
    }
  }

  using UntaggedHandler = std::function<void(const Response&)>;
  // Answers a server continuation during the command (AUTHENTICATE); gives the line to send.
  using ContinuationHandler = std::function<std::string(const Response&)>;

  // Sends one command made of `pieces` and reads until its tagged answer, which it returns.
  Response run(const CommandPieces& pieces, const Step& step, const UntaggedHandler& on_untagged = {},
               std::uint64_t literal_limit = kMaxLiteral, const ContinuationHandler& on_continuation = {}) {
    // Each command passes this test before a byte is written. That is why connect must set
    // connected before it asks for the capabilities.
    check_usable();
    std::string tag = "a" + std::to_string(next_tag++);
    bool literal_plus = has_cap("LITERAL+");
    std::string pending = tag + " ";
    for (const CommandPiece& piece : pieces) {
      if (!piece.literal) {
        pending += piece.bytes;
        continue;
      }
      // With LITERAL+ the size is written "{5+}" and the data may follow at once, so the whole
      // command leaves in one write. Without it the line has to end at "{5}" and the data waits
      // for the server's continuation.
      pending += "{" + std::to_string(piece.bytes.size()) + (literal_plus ? "+}\r\n" : "}\r\n");
      if (!literal_plus) {
        write(pending, step);
        pending.clear();
        // Wait for the server's go-ahead; a tagged answer instead means it refused the command.
        for (;;) {
          Response r = read_response(step, literal_limit);
          if (r.kind == Response::Kind::Continuation) break;
          if (r.kind == Response::Kind::Tagged) {
            // The remaining pieces stay unsent. The refusal is returned like any other answer, so
            // the caller judges its status; an answer with a foreign tag is passed over.
            if (r.tag == tag) return r;
            continue;
          }
          // Only responses that absorb_untagged did not use up reach the handler, here as in the
          // loop below.
          if (absorb_untagged(r) && on_untagged) on_untagged(r);
        }
      }
      pending += piece.bytes;
    }
    pending += "\r\n";
    write(pending, step);
    // Reads until the answer with our own tag. A handler that throws leaves that answer unread on
    // a live connection, so it should catch its errors, as list_envelopes does, or break the
    // connection, as list_folders does.
    for (;;) {
      Response r = read_response(step, literal_limit);
      if (r.kind == Response::Kind::Tagged) {
        if (r.tag != tag) continue;
        // Tagged answers do not pass through absorb_untagged, so a capability list in their code,
        // common after sign-in, is picked up here.
        if (r.code.rfind("CAPABILITY ", 0) == 0) caps_from_code(r.code);
        return r;
      }
      if (r.kind == Response::Kind::Continuation) {
        // The go-aheads for literals were consumed while sending, so at this point only a command
        // with a continuation handler can expect one.
        if (!on_continuation)
          fail_broken(ImapErrorKind::Protocol, kUnreadableText, "unexpected continuation");
        write(on_continuation(r) + "\r\n", step);
        continue;
      }
      if (absorb_untagged(r) && on_untagged) on_untagged(r);
    }
  }

  // Runs a command and fails with "<name> failed: <server text>" unless it answers OK.
  Response run_ok(const std::string& name, const CommandPieces& pieces, SteadyTime caller,
                  const UntaggedHandler& on_untagged = {}, std::uint64_t literal_limit = kMaxLiteral,
                  int own_seconds = kCommandBoundSeconds) {
    Step step = make_step(name, caller, own_seconds);
    Response r = run(pieces, step, on_untagged, literal_limit);
    // A NO or BAD leaves the stream in step, so only this command fails and the connection stays
    // open for the next one.
    if (r.status != "OK") throw_imap_error(ImapErrorKind::Refused, name + " failed: " + scrub(r.text));
    return r;
  }

  bool has_cap(std::string_view name) const {
    std::string want = core::ascii_upper(name);
    return std::find(caps.begin(), caps.end(), want) != caps.end();
  }

  // Needs no handler: absorb_untagged stores the untagged CAPABILITY response.
  void refresh_caps(SteadyTime caller) { run_ok("CAPABILITY", {{"CAPABILITY", false}}, caller); }

  void require_selected() const {
    if (!selected) throw_imap_error(ImapErrorKind::BadArgument, "no IMAP folder is open");
  }

  std::size_t set_budget(std::size_t fixed) const {
    // Counts the tag, the fixed text and the closing line break. With a limit of 1000 and 30 bytes
    // of fixed text the overhead is 12 + 30 + 2 = 44, which leaves 1000 - 44 - 1 = 955 for the
    // set. The floor of 16 has room for one UID, whose longest form is 10 digits.
    std::size_t overhead = kTagRoom + fixed + 2;
    return options.max_command_line > overhead + 16 ? options.max_command_line - overhead - 1 : 16;
  }

  // Runs `prefix` + set + `suffix` for each piece of the UID set that fits one line.
  void run_per_set(const std::string& name, const std::string& prefix, const std::vector<std::uint32_t>& uids,
                   const std::string& suffix, SteadyTime caller, const UntaggedHandler& on_untagged = {}) {
    // Each piece is a command of its own. When one is refused the throw stops the rest, but the
    // pieces before it have already taken effect on the server.
    for (const std::string& set : split_uid_set(uids, set_budget(prefix.size() + suffix.size())))
      run_ok(name, {{prefix + set + suffix, false}}, caller, on_untagged);
  }

  std::vector<std::uint32_t> search(const CommandPieces& pieces, SteadyTime caller) {
    std::vector<std::uint32_t> hits;
    run_ok("UID SEARCH", pieces, caller, [&](const Response& r) {
      // Hits are added up over all SEARCH responses of the command, in the server's order.
      // Arguments that are not numbers are left out.
      if (r.name != "SEARCH") return;
      for (const Value& v : r.args)
        if (auto n = v.number()) hits.push_back(*n);
    });
    return hits;
  }

  // Expunging only `uids` needs UIDPLUS; without it a plain EXPUNGE would also erase messages
  // that another client marked \Deleted, so that case is refused before anything changes.
  void check_expunge_possible(const std::vector<std::uint32_t>& uids, SteadyTime caller) {
    if (has_cap("UIDPLUS")) return;
    // NOOP first, so the search sees marks other clients set since the folder was opened.
    run_ok("NOOP", {{"NOOP", false}}, caller);
    std::vector<std::uint32_t> marked = search({{"UID SEARCH DELETED", false}}, caller);
    // For uids 5 and 7 with 7 and 9 marked on the server, 9 is not ours and the command is
    // refused; with only 7 marked it goes ahead. The text reads *selected, so the caller must have
    // passed require_selected.
    std::set<std::uint32_t> ours(uids.begin(), uids.end());
    for (std::uint32_t u : marked)
      if (!ours.count(u))
        throw_imap_error(
            ImapErrorKind::Refused,
            "the mail server cannot expunge single messages (no UIDPLUS) and other messages in " + *selected +
                " are marked deleted");
  }

  void expunge(const std::vector<std::uint32_t>& uids, SteadyTime caller) {
    // The plain EXPUNGE erases whatever is marked in the folder, so check_expunge_possible has to
    // come first, as in move and delete_in_place.
    if (has_cap("UIDPLUS"))
      run_per_set("UID EXPUNGE", "UID EXPUNGE ", uids, "", caller);
    else
      run_ok("EXPUNGE", {{"EXPUNGE", false}}, caller);
  }

  void authenticate(const std::string& mechanism, const std::string& initial, SteadyTime caller) {
    Step step = make_step("AUTHENTICATE", caller, kCommandBoundSeconds, net::DeadlinePhase::Connect);
    bool sasl_ir = has_cap("SASL-IR");
    // With SASL-IR the credentials go out on the command line itself, so the first continuation
    // already counts as a challenge. Without it the first continuation is the server's request for
    // them: the replies are then initial, an empty line, and "*" from there on.
    bool initial_sent = sasl_ir;
    int challenges = 0;
    CommandPieces pieces{{"AUTHENTICATE " + mechanism + (sasl_ir ? " " + initial : ""), false}};
    Response r = run(pieces, step, {}, kMaxLiteral, [&](const Response&) -> std::string {
      if (!initial_sent) {
        initial_sent = true;
        return initial;
      }
      // A challenge after our response is the server's error report (XOAUTH2); an empty answer
      // lets it finish with its tagged NO. Any further challenge cancels the exchange.
      return challenges++ == 0 ? "" : "*";
    });
    finish_sign_in(r, caller);
  }

  void finish_sign_in(const Response& r, SteadyTime caller) {
    if (r.status != "OK") {
      // The text must be scrubbed before the secrets are cleared, or a server that echoes the
      // credentials would put them into the error.
      std::string text = scrub(r.text);
      secrets.clear();
      throw_imap_error(ImapErrorKind::Auth, "authentication failed: " + text);
    }
    secrets.clear();
    // MOVE and UIDPLUS often appear only after sign-in.
    if (r.code.rfind("CAPABILITY ", 0) != 0) refresh_caps(caller);
  }
};

// A folder with either attribute may only be a node that holds other folders, and a SELECT of it
// would fail. Attribute names are compared without regard to ASCII case.
bool Folder::selectable() const {
  return std::none_of(attributes.begin(), attributes.end(), [](const std::string& a) {
    const std::string upper = core::ascii_upper(a);
    return upper == "\\NOSELECT" || upper == "\\NONEXISTENT";
  });
}

// Only stores the options; the network is first touched in connect.
ImapClient::ImapClient(ImapOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// logout is noexcept and catches everything, so destruction does not throw, but it may wait a
// moment for the server's answer.
ImapClient::~ImapClient() {
  logout();
}

void ImapClient::connect(SteadyTime deadline) {
  Impl& m = *impl_;
  // A client connects once: a second call is refused even while the first connection is healthy.
  if (m.broken || m.connected) throw_imap_error(ImapErrorKind::Closed, kBrokenText);
  // Connection, TLS handshake and greeting are separate steps, so a timeout names the one that
  // stalled and, without a caller deadline, each has its full bound.
  Step tcp = make_step("the connection request", deadline, kCommandBoundSeconds, net::DeadlinePhase::Connect);
  try {
    m.stream.connect(m.options.host, m.options.port, false, tcp.deadline);
  } catch (const net::StreamError& e) {
    m.fail_stream(e, tcp);
  }
  Step tls = make_step("the TLS handshake", deadline, kCommandBoundSeconds, net::DeadlinePhase::Connect);
  try {
    m.stream.start_tls(tls.deadline);
  } catch (const net::StreamError& e) {
    m.fail_stream(e, tls);
  }
  Step greeting = make_step("the greeting", deadline, kCommandBoundSeconds, net::DeadlinePhase::Connect);
  // The greeting comes unasked and without a tag, so it is read directly instead of through run.
  Response r = m.read_response(greeting, kMaxLiteral);
  if (r.kind != Response::Kind::Untagged || r.status == "BYE")
    m.fail_broken(ImapErrorKind::Closed, kClosedText, r.text);
  // PREAUTH means the server already counts the connection as signed in; it is accepted like OK.
  if (r.status != "OK" && r.status != "PREAUTH")
    m.fail_broken(ImapErrorKind::Protocol, kUnreadableText, "the greeting is not OK");
  // Must precede refresh_caps, whose check_usable would otherwise report that the client is not
  // connected.
  m.connected = true;
  if (r.code.rfind("CAPABILITY ", 0) == 0)
    m.caps_from_code(r.code);
  else
    m.refresh_caps(deadline);
}

void ImapClient::login(const std::string& user, const std::string& password, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  // Tried first, even when LOGINDISABLED is listed as well, because that capability forbids the
  // LOGIN command only.
  if (m.has_cap("AUTH=PLAIN")) {
    // SASL PLAIN is an empty authorization identity, the user and the password, parted by NUL
    // bytes: "bob" and "pw" make 7 bytes before base64. The NULs are built with a count because
    // the literal "\0" would convert to an empty string.
    std::string sasl = core::base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + password);
    // Both forms are held, since a server might echo the encoded line as well as the password
    // itself.
    Impl::HeldSecrets held(m, {password, sasl});
    m.authenticate("PLAIN", sasl, deadline);
    return;
  }
  if (m.has_cap("LOGINDISABLED"))
    throw_imap_error(ImapErrorKind::Auth, "the mail server allows no password sign-in");
  Impl::HeldSecrets held(m, {password});
  CommandPieces pieces{{"LOGIN ", false}};
  // A quotable argument joins the last text piece; any other becomes a literal, whose bytes need
  // no escaping.
  auto add_arg = [&](const std::string& arg) {
    if (quotable(arg))
      pieces.back().bytes += quote(arg);
    else
      pieces.push_back({arg, true});
  };
  add_arg(user);
  // After a literal user name the space has to start a new piece. Added to the literal it would be
  // counted in its size and sent as part of the name.
  if (pieces.back().literal)
    pieces.push_back({" ", false});
  else
    pieces.back().bytes += " ";
  add_arg(password);
  Step step = make_step("LOGIN", deadline, kCommandBoundSeconds, net::DeadlinePhase::Connect);
  Response r = m.run(pieces, step);
  m.finish_sign_in(r, deadline);
}

void ImapClient::login_xoauth2(const std::string& user, const std::string& token, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  if (!m.has_cap("AUTH=XOAUTH2"))
    throw_imap_error(ImapErrorKind::Auth, "the mail server does not offer XOAUTH2 sign-in");
  // "\x01" stands apart from "auth=" because a hex escape takes in every hex digit that follows,
  // and the "a" would become part of it.
  std::string sasl = core::base64_encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
  Impl::HeldSecrets held(m, {token, sasl});
  m.authenticate("XOAUTH2", sasl, deadline);
}

bool ImapClient::has_capability(std::string_view name) const {
  return impl_->has_cap(name);
}

std::vector<Folder> ImapClient::list_folders(SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  std::string command = "LIST \"\" \"*\"";
  // RETURN is LIST-EXTENDED syntax and SPECIAL-USE its option, so both must be offered. Otherwise
  // the plain LIST is sent, and the kinds rest on whatever attributes the server adds by itself.
  if (m.has_cap("LIST-EXTENDED") && m.has_cap("SPECIAL-USE")) command += " RETURN (SPECIAL-USE)";
  std::vector<Folder> folders;
  m.run_ok("LIST", {{command, false}}, deadline, [&](const Response& r) {
    if (r.name != "LIST") return;
    // A LIST response holds the attributes, the delimiter and the name, in that order. The
    // delimiter is not tested here because it may be NIL for a flat folder; f.delimiter then keeps
    // its default.
    if (r.args.size() < 3 || !r.args[0].is_list() || !r.args[2].is_string_like())
      m.fail_broken(ImapErrorKind::Protocol, kUnreadableText, "LIST response of the wrong shape");
    Folder f;
    const std::string& wire = r.args[2].text;
    // The name is recorded here so that folder_arg can recognise it when a caller hands it back.
    if (!decode_mutf7(wire)) listed_as_is().remember(m.server_key(), wire);
    f.name = folder_name_from_wire(wire);
    if (r.args[1].is_string_like()) f.delimiter = r.args[1].str();
    for (const Value& a : r.args[0].items) f.attributes.push_back(a.str());
    auto has = [&](const char* attr) {
      return std::any_of(f.attributes.begin(), f.attributes.end(), [&](const std::string& a) {
        return core::ascii_upper(a) == core::ascii_upper(attr);
      });
    };
    // The first match wins and INBOX is judged by name in any case, so an INBOX that also carries
    // \Sent stays the inbox.
    if (core::ascii_upper(f.name) == "INBOX")
      f.kind = FolderKind::Inbox;
    else if (has("\\Sent"))
      f.kind = FolderKind::Sent;
    else if (has("\\Drafts"))
      f.kind = FolderKind::Drafts;
    else if (has("\\Trash"))
      f.kind = FolderKind::Trash;
    folders.push_back(std::move(f));
  });
  return folders;
}

std::uint32_t ImapClient::select(const std::string& folder, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  if (m.selected && *m.selected == folder) {
    // A server announces mail that arrived after the SELECT only when the client next speaks,
    // and leaves unannounced UIDs out of UID FETCH and UID STORE. A NOOP brings the open folder
    // up to date, so a cached connection acts on new mail instead of silently missing it.
    m.run_ok("NOOP", {{"NOOP", false}}, deadline);
    // absorb_untagged has updated the count during the NOOP if the server announced new or removed
    // messages.
    return m.exists;
  }
  std::string arg = m.folder_arg(folder);
  // Cleared before the command because a failed SELECT leaves no folder open on the server. If
  // run_ok throws, later calls are then refused instead of acting on a folder that is no longer
  // selected.
  m.selected.reset();
  m.exists = 0;
  m.uid_validity.reset();
  m.run_ok("SELECT", {{"SELECT " + arg, false}}, deadline);
  m.selected = folder;
  return m.exists;
}

std::optional<std::uint32_t> ImapClient::uid_validity() const {
  return impl_->selected ? impl_->uid_validity : std::nullopt;
}

EnvelopePage ImapClient::list_envelopes(std::uint32_t size, std::uint32_t page, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  EnvelopePage out;
  std::uint64_t count = m.exists;
  std::uint64_t lo = 1, hi = count;
  if (size > 0) {
    // Pages count back from the highest message number. With 95 messages and a size of 20, page 1
    // skips 20 and gives 56 to 75, page 4 gives 1 to 15, and page 5 skips 100 and returns empty.
    // The product is taken in 64 bits so that a large page cannot wrap round.
    std::uint64_t skip = static_cast<std::uint64_t>(page) * size;
    if (skip >= count) return out;
    hi = count - skip;
    lo = hi > size ? hi - size + 1 : 1;
  }
  // Size 0 asks for the whole folder and bypasses the test above, so an empty folder would
  // otherwise send the range "1:0".
  if (count == 0) return out;
  out.more_below = lo > 1;
  std::string range = std::to_string(lo) + ":" + std::to_string(hi);
  Impl::SettingAside aside(m);
  m.run_ok("FETCH", {{"FETCH " + range + " (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)", false}},
           deadline, [&](const Response& r) {
             // The range test drops responses the server sends about messages outside this page.
             if (r.name == "UNREADABLE" && r.number && *r.number >= lo && *r.number <= hi) {
               if (std::optional<Envelope> e = set_aside_envelope(r))
                 out.envelopes.push_back(std::move(*e));
               else
                 out.skipped.push_back("message " + std::to_string(*r.number) + ": " + r.text);
               return;
             }
             if (r.name != "FETCH" || !r.number || *r.number < lo || *r.number > hi || r.args.empty()) return;
             try {
               Envelope e = envelope_from_fetch(*r.number, r.args[0]);
               out.envelopes.push_back(std::move(e));
             } catch (const ParseError& err) {
               // The response was readable but its envelope was not, so the message is named by
               // its number and the rest of the page goes on.
               out.skipped.push_back("message " + std::to_string(*r.number) + ": " + err.what());
             }
           });
  // Message numbers decide which messages are on the page; the date only orders them within it,
  // newest first, and the higher number wins a tie.
  std::stable_sort(out.envelopes.begin(), out.envelopes.end(), [](const Envelope& a, const Envelope& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.seq > b.seq;
  });
  return out;
}

std::vector<Envelope> ImapClient::envelopes_by_uid(const std::vector<std::uint32_t>& uids,
                                                   SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  // Only requested UIDs are returned, in the order the server sends them. A UID the folder no
  // longer holds is simply absent from the result.
  std::set<std::uint32_t> wanted(uids.begin(), uids.end());
  std::vector<Envelope> out;
  Impl::SettingAside aside(m);
  m.run_per_set("UID FETCH", "UID FETCH ", uids, " (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)", deadline,
                [&](const Response& r) {
                  if (r.name == "UNREADABLE") {
                    std::optional<Envelope> e = set_aside_envelope(r);
                    if (e && wanted.count(e->uid)) out.push_back(std::move(*e));
                    return;
                  }
                  if (r.name != "FETCH" || !r.number || r.args.empty()) return;
                  try {
                    Envelope e = envelope_from_fetch(*r.number, r.args[0]);
                    if (wanted.count(e.uid)) out.push_back(std::move(e));
                  } catch (const ParseError&) {
                    // Without a readable UID the message cannot be named; the others go on.
                  }
                });
  return out;
}

std::vector<std::uint32_t> ImapClient::uids_in(std::uint32_t first, std::uint32_t last, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  std::set<std::uint32_t> found;
  if (first > last) return {};
  const Impl::UntaggedHandler on_fetch = [&](const Response& r) {
    if (r.name != "FETCH" || r.args.empty() || !r.args[0].is_list()) return;
    const auto& items = r.args[0].items;
    // The items are a flat run of names and values: in (UID 42 FLAGS (\Seen)) the value 42 follows
    // the name UID. The bound i + 1 leaves out a last name without a value.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (core::ascii_upper(items[i].str()) != "UID") continue;
      // The range test matters most for the "*" form: in a folder whose highest UID is 850,
      // "900:*" also covers 850, which was not asked for. The set drops repeats and puts the UIDs
      // in ascending order.
      if (auto n = items[i + 1].number(); n && *n >= first && *n <= last) found.insert(*n);
    }
  };
  const std::string from = "UID FETCH " + std::to_string(first) + ":";
  const Step step = make_step("UID FETCH", deadline, kCommandBoundSeconds);
  // Uses run and not run_ok, so a server that rejects the range with its upper number gets a
  // second try with "*". UIDs reported before the refusal stay in found without being doubled, and
  // a second refusal throws.
  if (m.run({{from + std::to_string(last) + " (UID)", false}}, step, on_fetch).status != "OK")
    m.run_ok("UID FETCH", {{from + "* (UID)", false}}, deadline, on_fetch);
  return {found.begin(), found.end()};
}

std::vector<std::string> ImapClient::fetch_source(std::uint32_t uid, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  std::vector<std::string> out;
  m.run_ok(
      "UID FETCH", {{"UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])", false}}, deadline,
      [&](const Response& r) {
        if (r.name != "FETCH" || r.args.empty() || !r.args[0].is_list()) return;
        const auto& items = r.args[0].items;
        std::optional<std::uint32_t> got_uid;
        // Points into the response and is valid only during this callback, so the text is copied
        // out below.
        const Value* body = nullptr;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
          std::string key = core::ascii_upper(items[i].str());
          if (key == "UID") got_uid = items[i + 1].number();
          if (key == "BODY[]") body = &items[i + 1];
        }
        // A response without a UID, or with another message's UID, compares unequal and is left
        // out. When the message is gone the result is an empty vector, not an error. The request
        // says BODY.PEEK[] so that reading does not set \Seen, but the answer names the item
        // BODY[].
        if (got_uid == uid && body && body->is_string_like()) out.push_back(body->text);
      },
      kMaxSourceLiteral);
  return out;
}

std::map<std::uint32_t, std::string> ImapClient::fetch_reply_headers(const std::vector<std::uint32_t>& uids,
                                                                     SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  std::map<std::uint32_t, std::string> out;
  if (uids.empty()) return out;
  const std::set<std::uint32_t> asked(uids.begin(), uids.end());
  m.run_per_set("UID FETCH", "UID FETCH ", uids,
                " (UID BODY.PEEK[HEADER.FIELDS (AUTO-SUBMITTED PRECEDENCE LIST-ID X-AUTO-RESPONSE-SUPPRESS "
                "RETURN-PATH)])",
                deadline, [&](const Response& r) {
                  if (r.name != "FETCH" || r.args.empty() || !r.args[0].is_list()) return;
                  const auto& items = r.args[0].items;
                  std::optional<std::uint32_t> got_uid;
                  const Value* header = nullptr;
                  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                    const std::string key = core::ascii_upper(items[i].str());
                    if (key == "UID") got_uid = items[i + 1].number();
                    // Only the start of the name is compared, because the server repeats the list
                    // of fields after it and may write that list differently.
                    if (key.starts_with("BODY[HEADER.FIELDS")) header = &items[i + 1];
                  }
                  // A server may add FETCH responses of its own (flag changes of other messages).
                  if (got_uid && asked.count(*got_uid) && header && header->is_string_like())
                    out[*got_uid] = header->text;
                });
  return out;
}

void ImapClient::store_flag(const std::vector<std::uint32_t>& uids, MailFlag flag, bool add,
                            SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  if (uids.empty()) return;
  // .SILENT asks the server not to send the new flags back for each message, as they would not be
  // used here.
  m.run_per_set("UID STORE", "UID STORE ", uids,
                std::string(add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (") + flag_atom(flag) + ")", deadline);
}

void ImapClient::copy(const std::vector<std::uint32_t>& uids, const std::string& target,
                      SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  std::string arg = m.folder_arg(target);
  if (uids.empty()) return;
  m.run_per_set("UID COPY", "UID COPY ", uids, " " + arg, deadline);
}

void ImapClient::move(const std::vector<std::uint32_t>& uids, const std::string& target, SteadyTime deadline,
                      bool* copied, const std::set<std::uint32_t>& held_by_target) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  std::string arg = m.folder_arg(target);
  if (uids.empty()) return;
  // With MOVE the server copies and removes in one step. copied and held_by_target play no part on
  // this path, so the caller's copied keeps the value it had.
  if (m.has_cap("MOVE")) {
    m.run_per_set("UID MOVE", "UID MOVE ", uids, " " + arg, deadline);
    return;
  }
  // Runs before the copy, so a refusal leaves no duplicates in the target folder.
  m.check_expunge_possible(uids, deadline);
  // Messages the target already holds are not copied again but are still removed here: for 4, 5
  // and 6 with 5 held, the copy takes 4 and 6, and all three are then marked and expunged.
  std::vector<std::uint32_t> to_copy;
  for (std::uint32_t uid : uids)
    if (!held_by_target.count(uid)) to_copy.push_back(uid);
  if (!to_copy.empty()) m.run_per_set("UID COPY", "UID COPY ", to_copy, " " + arg, deadline);
  // Set once every copy has succeeded and before anything is marked. If a later step throws, the
  // caller can tell that the target has the messages and that a repeat must not copy them again.
  if (copied) *copied = true;
  m.run_per_set("UID STORE", "UID STORE ", uids, " +FLAGS.SILENT (\\Deleted)", deadline);
  m.expunge(uids, deadline);
}

void ImapClient::delete_in_place(const std::vector<std::uint32_t>& uids, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  if (uids.empty()) return;
  // The check comes before the marking, since our own \Deleted marks would otherwise stay behind
  // after a refusal.
  m.check_expunge_possible(uids, deadline);
  m.run_per_set("UID STORE", "UID STORE ", uids, " +FLAGS.SILENT (\\Deleted)", deadline);
  m.expunge(uids, deadline);
}

std::vector<std::uint32_t> ImapClient::search_text(std::string_view text, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  return m.search(search_text_command(text), deadline);
}

std::vector<std::uint32_t> ImapClient::search_header(std::string_view field, std::string_view value,
                                                     SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  return m.search(search_header_command(field, value), deadline);
}

std::vector<std::uint32_t> ImapClient::search_same_message(const Envelope& envelope, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  const std::string id(core::trim_white_space(envelope.message_id));
  // A Message-ID is searched for by itself; sender, subject and date are used only when it is
  // missing or blank.
  if (!id.empty()) return m.search(search_header_command("Message-ID", id), deadline);
  const std::string from = envelope.from.empty() ? std::string() : envelope.from.front().email();
  // A date window alone would match unrelated mail, so without a sender and a subject nothing is
  // searched.
  if (from.empty() && envelope.subject.empty()) return {};
  std::vector<std::pair<std::string, std::string>> fields;
  if (!from.empty()) fields.emplace_back("From", from);
  if (!envelope.subject.empty()) fields.emplace_back("Subject", envelope.subject);
  std::string window;
  if (envelope.date != 0) {
    const auto day = [](std::int64_t seconds) {
      // The protocol wants English month names, which a fixed table gives whatever the locale.
      static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      const std::time_t t = static_cast<std::time_t>(seconds);
      std::tm tm{};
      gmtime_r(&t, &tm);
      return std::to_string(tm.tm_mday) + "-" + kMonths[tm.tm_mon] + "-" + std::to_string(tm.tm_year + 1900);
    };
    // SENTSINCE includes its day and SENTBEFORE does not, so a message sent on the 10th is looked
    // for from the 9th to the 11th. The day on either side allows for time zones, as the day is
    // worked out in UTC while servers compare the date as written in the header.
    window = "SENTSINCE " + day(envelope.date - 86'400) + " SENTBEFORE " + day(envelope.date + 2 * 86'400);
  }
  return m.search(search_headers_command(window, fields), deadline);
}

std::vector<std::uint32_t> ImapClient::search_unseen(SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  return m.search({{"UID SEARCH UNSEEN", false}}, deadline);
}

void ImapClient::append(const std::string& folder, std::string_view message,
                        const std::vector<MailFlag>& flags, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  // Needs no open folder. Without flags the parenthesised list is left out altogether.
  std::string head = "APPEND " + m.folder_arg(folder) + " ";
  if (!flags.empty()) {
    head += "(";
    for (std::size_t i = 0; i < flags.size(); ++i) head += (i ? " " : "") + std::string(flag_atom(flags[i]));
    head += ") ";
  }
  // Big messages take longer to upload: 30 s and one more second per 256 KiB, at most 600 s.
  int own =
      static_cast<int>(std::min<std::size_t>(600, kCommandBoundSeconds + message.size() / (256 * 1024)));
  // The message goes as a literal, so its line breaks and quotes need no escaping. own counts only
  // when the caller gave no deadline: 10 MiB is 40 blocks of 256 KiB, which makes 70 s.
  m.run_ok("APPEND", {{head, false}, {std::string(message), true}}, deadline, {}, kMaxLiteral, own);
}

void ImapClient::logout() noexcept {
  Impl& m = *impl_;
  // A client that never connected or has already failed skips the command and is only closed. This
  // also makes the destructor's call harmless after an explicit logout.
  if (m.connected && !m.broken && !m.stream.broken()) {
    try {
      m.logging_out = true;
      Step step = make_step("LOGOUT", kNoDeadline, kLogoutBoundSeconds);
      m.run({{"LOGOUT", false}}, step);
    } catch (...) {
      // Best effort: the connection is being given up either way.
    }
  }
  m.connected = false;
  m.broken = true;
  m.stream.close();
}

// Leaves broken alone: a read or write that ends as Cancelled goes through fail_stream, which
// marks the connection and closes it.
void ImapClient::cancel() noexcept {
  impl_->stream.cancel();
}

bool ImapClient::broken() const noexcept {
  return impl_->broken || impl_->stream.broken();
}

std::vector<std::uint32_t> ImapClient::present_uids(const std::vector<std::uint32_t>& uids,
                                                    SteadyTime deadline,
                                                    std::set<std::uint32_t>* marked_deleted) {
  Impl& m = *impl_;
  m.check_usable();
  m.require_selected();
  std::vector<std::uint32_t> hits;
  if (uids.empty()) return hits;
  const std::set<std::uint32_t> asked(uids.begin(), uids.end());
  // Keeps hits free of repeats when a message is reported both for its set and again when asked
  // alone.
  std::set<std::uint32_t> seen;
  const Impl::UntaggedHandler on_fetch = [&](const Response& r) {
    if (r.name != "FETCH" || r.args.empty() || !r.args[0].is_list()) return;
    const auto& items = r.args[0].items;
    std::optional<std::uint32_t> uid;
    bool deleted = false;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      const std::string key = core::ascii_upper(items[i].str());
      if (key == "UID") uid = items[i + 1].number();
      if (key == "FLAGS" && items[i + 1].is_list())
        for (const Value& flag : items[i + 1].items)
          if (core::ascii_upper(flag.str()) == "\\DELETED") deleted = true;
    }
    // A server may add FETCH responses of its own (flag changes of other messages).
    if (!uid || !asked.count(*uid) || !seen.insert(*uid).second) return;
    hits.push_back(*uid);
    if (deleted && marked_deleted) marked_deleted->insert(*uid);
  };
  const std::string prefix = "UID FETCH ";
  // Flags are requested only when the caller wants to know which messages are marked deleted.
  const std::string suffix = marked_deleted ? " (UID FLAGS)" : " (UID)";
  // Whether the server took the question for `set`. Some servers answer a UID set that names a
  // message no longer there with NO or BAD ("Failed to parse message set") instead of leaving it
  // out: for one UID alone that answer means it is gone, for a set each UID is asked alone.
  const auto ask = [&](const std::string& set) {
    const Step step = make_step("UID FETCH", deadline, kCommandBoundSeconds);
    // Uses run because a refusal is an answer here, not an error. Messages reported before the
    // refusal have already been collected by on_fetch.
    const Response r = m.run({{prefix + set + suffix, false}}, step, on_fetch);
    return r.status == "OK";
  };
  for (const std::string& set : split_uid_set(uids, m.set_budget(prefix.size() + suffix.size()))) {
    if (ask(set)) continue;
    // The pieces cut the sorted UIDs asked into runs that follow each other, so the UIDs of this
    // piece are those asked between its first and its last number.
    const auto number_at = [&](std::size_t from, std::size_t to) {
      std::uint32_t n = 0;
      std::from_chars(set.data() + from, set.data() + to, n);
      return n;
    };
    // For the piece "3:5,9" the first separator is at 1 and the last at 3, so lo is 3 and hi is 9.
    // A piece with no separator, such as "42", gives 42 for both.
    const std::size_t first_end = set.find_first_of(":,");
    const std::size_t last_begin = set.find_last_of(":,");
    const std::uint32_t lo = number_at(0, first_end == std::string::npos ? set.size() : first_end);
    const std::uint32_t hi = number_at(last_begin == std::string::npos ? 0 : last_begin + 1, set.size());
    // Asks only for UIDs the server has not yet reported, at the cost of one command each. A piece
    // that was a single UID is not asked again, as its refusal already counts as gone.
    for (auto it = asked.lower_bound(lo); it != asked.end() && *it <= hi; ++it)
      if (!seen.count(*it) && set.find_first_of(":,") != std::string::npos) ask(std::to_string(*it));
  }
  return hits;
}

}  // namespace taveno::mail::imap
