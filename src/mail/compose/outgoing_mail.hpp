#pragma once
// One mail handed to the sender, and the part of the sending account that writing and sending
// read. Every road that sends mail (the send command, the outbox, batches, touches, replies)
// fills these two and calls send_mail_smtp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/input_records.hpp"
#include "mail/mail_account.hpp"

namespace taveno::mail::compose {

struct OutgoingMail {
  std::string to;  // as typed: comma-separated, bare addresses or "Name <address>"
  std::string subject;
  std::string body;  // plain text
  std::vector<db::AttachmentInput> attachments;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;  // never written into the message; decides the envelope only
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;  // the answered mail's Message-ID, brackets included
  std::optional<std::string> from_alias;   // an address to show, or a complete From value
  bool auto_reply = false;
  // The Message-ID to write ("<id@domain>"), when the mail was given one before it was sent (a
  // scheduled mail gets its id when it is scheduled); a fresh one when empty.
  std::optional<std::string> message_id;
};

// The sending account: the mail code's own account value (name, email, SMTP host and port,
// secret_ref, auth_kind; the IMAP side for the Sent copy).
using SendAccount = MailAccount;

}  // namespace taveno::mail::compose
