#pragma once
// A private GNU mailutils imap4d for one test process, a second real IMAP server beside Dovecot:
// its own configuration and Maildir folders in a temporary folder, implicit TLS with a test-CA
// certificate on a loopback port chosen at run time, one user with a password, and the server's
// own session transcript for counting what clients sent. Started by the constructor, stopped by
// the destructor, which prints the server log when the running test has failed.
//
// What sets it apart from Dovecot: no MOVE, no UIDPLUS, no SPECIAL-USE, no SASL-IR (LOGIN only),
// namespace "" with "/" as separator, a parent folder listed \NoSelect, UID SEARCH UID answered
// by sequence number, and flag changes of one session shown to another only once it closes the
// folder.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taveno::testkit {

class Imap4d {
 public:
  // `folders` are made at start-up beside INBOX; a name with "/" gets a parent that is only a
  // directory, which the server lists \NoSelect.
  explicit Imap4d(std::vector<std::string> folders = {"Archive", "Junk", "Trash", "Sent"});
  ~Imap4d();
  Imap4d(const Imap4d&) = delete;
  Imap4d& operator=(const Imap4d&) = delete;

  std::uint16_t port() const;
  static const std::string& user();
  static const std::string& password();

  // Runs `commands` (without tags or CRLF) over one session of the harness's own, signed in, and
  // answers every untagged line of their replies. Throws when one is not answered OK.
  std::vector<std::string> session(const std::vector<std::string>& commands) const;
  // Stores `message` in `folder` with optional flags ("\\Seen \\Flagged").
  void append(const std::string& folder, const std::string& message, const std::string& flags = {}) const;
  // The UIDs of `folder`, in sequence order.
  std::vector<std::uint32_t> uids(const std::string& folder) const;
  // The flags of one message as the server lists them ("\\Flagged \\Seen"), without \Recent.
  std::string flags(const std::string& folder, std::uint32_t uid) const;

  // Every command line clients sent (the harness's own sessions included), in order, from the
  // server's transcript; and how many sign-ins succeeded.
  std::vector<std::string> commands() const;
  int sign_ins() const;
  std::string log() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::testkit
