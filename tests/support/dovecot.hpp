#pragma once
// A private Dovecot IMAP server for one test process: its own configuration, state, log and
// Maildir in a temporary folder, implicit TLS on a loopback port chosen at run time, users from
// a passwd file, XOAUTH2 checked against a loopback token check, and doveadm for seeding and for
// asserting on the server side. Started by the constructor (well under a second), stopped by the
// destructor, which prints the server log when the running test has failed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taveno::testkit {

enum class DovecotCert {
  Loopback,     // from the test CA, for 127.0.0.1 and localhost
  OtherName,    // from the test CA, for another host name only
  Expired,      // for 127.0.0.1 and localhost, expired, from a second CA that the test trusts
  UntrustedCa,  // for 127.0.0.1 and localhost, from a CA that nothing trusts
};

struct DovecotOptions {
  DovecotCert cert = DovecotCert::Loopback;
  // Replaces the capabilities Dovecot announces (before and after sign-in) when set, so a test
  // can take away MOVE, UIDPLUS or LITERAL+. Dovecot adds the AUTH= entries itself before sign-in.
  std::optional<std::string> imap_capability;
  std::string auth_mechanisms = "plain login xoauth2";
  std::optional<std::size_t> imap_max_line_length;
  // The special-use folders made at start-up; a test leaves some out to play an account without
  // a Trash or an Archive folder.
  std::vector<std::string> special_folders = {"Sent", "Drafts", "Trash", "Junk", "Archive"};
  // Folders the user may read, flag and add to but not expunge from, as shared folders are often
  // set up (the ACL plugin with a global ACL file): such a folder answers OK to an expunge and
  // keeps the messages, and refuses a MOVE out of it with "NO [NOPERM] Permission denied".
  std::vector<std::string> folders_without_expunge;
  // Those folders keep no \Deleted mark either (no right to set it), as Courier keeps them: a
  // STORE of the mark is answered OK and dropped, so nothing shows that a removal was tried.
  bool without_deleted_mark = false;
  // Dovecot asks the kit's policy check before each authentication, so sign_in_attempts() counts
  // every attempt, refused ones too, by the time the client has its answer.
  bool count_sign_in_attempts = false;
};

struct ProcessResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};

class Dovecot {
 public:
  explicit Dovecot(DovecotOptions options = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t port() const;        // implicit TLS
  std::uint16_t plain_port() const;  // unencrypted, only for tests of refusing it
  // The LMTP socket through which mail is delivered as a mail server would hand it over.
  std::string lmtp_socket() const;
  // The one user, its password and the access token the token check accepts for it.
  static const std::string& user();
  // A second user, "outside", with no sign-in: the kit's SMTP relay delivers into its INBOX
  // every mail addressed to anybody but user(), so a test can see what reached the world.
  static const std::string& outside_user();
  static const std::string& password();
  static const std::string& good_token();
  // How many token checks Dovecot made.
  int token_checks() const;
  // How many authentications Dovecot began (only with count_sign_in_attempts).
  int sign_in_attempts() const;

  // Folders made at start-up: INBOX, Sent (\Sent), Drafts (\Drafts), Trash (\Trash),
  // Junk (\Junk), Archive (\Archive) and "Entwürfe"; the special ones as the options say.
  // doveadm with this server's configuration, e.g. {"fetch", "-u", user(), "flags", ...}.
  ProcessResult doveadm(const std::vector<std::string>& args, const std::string& input = {}) const;
  // Stores `message` in `folder` (doveadm save) with optional flags ("\\Seen ...").
  void save(const std::string& folder, const std::string& message, const std::string& flags = {}) const;
  // Stores many messages in `folder` at once over one IMAP session of the harness's own (plain
  // LOGIN and APPEND lines, not the client under test); much faster than one doveadm per message.
  // Needs the Loopback certificate and the test CA trusted. `flags` ("\\Seen ...") go on every one.
  void append_all(const std::string& folder, const std::vector<std::string>& messages,
                  const std::string& flags = {}) const;
  // UIDs in `folder` matching a doveadm search query ("all", "seen", "deleted", ...).
  std::vector<std::uint32_t> uids(const std::string& folder, const std::string& query = "all",
                                  const std::string& of_user = user()) const;
  // The flags of one message, as doveadm prints them ("\\Seen \\Flagged").
  std::string flags(const std::string& folder, std::uint32_t uid) const;
  // Flags of every message in `folder` by UID, in one doveadm call.
  std::vector<std::pair<std::uint32_t, std::string>> all_flags(const std::string& folder) const;
  // The raw text of one message.
  std::string text(const std::string& folder, std::uint32_t uid, const std::string& of_user = user()) const;
  std::string log() const;
  // Every line the clients sent after signing in, session by session (Dovecot's raw log; sessions
  // begun in the same second may come in either order), and the number of sign-ins that succeeded.
  std::vector<std::string> commands() const;
  int sign_ins() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A scripted IMAP server for one connection, for the faults a real server will not produce on
// demand: it runs its steps in order on the first connection (TLS with a test-CA certificate for
// the loopback names, or plain TCP) and records every line the client sent.
struct ScriptStep {
  enum class Kind { Expect, Send, Stall, Close, RefuseOthers };
  Kind kind;
  std::string text;  // Expect: the line the client must send (without CRLF); Send: raw bytes
};
ScriptStep expect_line(std::string line);
ScriptStep send_bytes(std::string bytes);
ScriptStep stall();  // keeps the connection open and silent until the server is destroyed
ScriptStep close_connection();
// Stops listening: a client's next connection is refused at once instead of waiting, unanswered,
// for a greeting that never comes.
ScriptStep refuse_other_connections();

class ScriptedImapServer {
 public:
  explicit ScriptedImapServer(std::vector<ScriptStep> steps, bool tls = true);
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  std::uint16_t port() const;
  // Every line the client sent, in order (literal contents included as their lines).
  std::vector<std::string> received() const;
  // How many of them were commands (lines before the first Expect mismatch included).
  std::size_t commands() const;
  // "" while the client followed the script; else what differed.
  std::string mismatch() const;
  // Waits (up to 10 s) until the script has run to its end or a mismatch.
  void wait_done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP proxy on a loopback port in front of another loopback port (a Dovecot's TLS port),
// so a test can make an established connection go quiet or drop at a chosen moment.
class FreezableProxy {
 public:
  explicit FreezableProxy(std::uint16_t target_port);
  ~FreezableProxy();
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;

  std::uint16_t port() const;
  // Stops forwarding on the connections open now and keeps their sockets open; connections
  // made afterwards pass normally.
  void freeze();
  // Closes the connections open now.
  void cut();
  // From now on, closes each new connection as soon as it is accepted.
  void stop();
  // The next connection accepted freezes (as freeze() does) once the server has sent it more
  // than `server_bytes`; the bytes that would pass the mark are held back. Under TLS a test
  // cannot see commands, so it finds the mark from a run of its own (last_server_bytes()).
  void freeze_next_after(std::size_t server_bytes);
  // How many bytes the server has sent the connection accepted last.
  std::size_t last_server_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A small RFC 5322 message for seeding.
std::string sample_message(const std::string& subject,
                           const std::string& date = "Tue, 1 Dec 2026 10:00:00 +0000",
                           const std::string& body = "Hello.");

}  // namespace taveno::testkit
