#pragma once
// send_mail_smtp: the one sender of the desk. It writes the message, delivers it under two time
// limits (15 s up to and including the sign-in, 120 s for the sending), starts the Sent copy
// and answers the Message-ID. It takes no store lock and writes no log line; callers log.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/mime_writer.hpp"
#include "mail/compose/outgoing_mail.hpp"
#include "mail/time_limit.hpp"

namespace taveno::mail::compose {

// Where the sender keeps the text of a mail the server is taking until its Sent copy is filed,
// so a desk closed on the way still files it at its next start. Empty members keep nothing.
// Each catches and logs its own failures: keeping the text never fails a send.
struct PendingCopyHooks {
  // Before the mail's envelope and DATA, so the text's write (however long a large mail takes)
  // never lies between the end of the data and the server taking the mail: the account, the
  // Message-ID, the first recipient (for a later notice), the exact text, and whether a person
  // waits for the answer.
  std::function<void(const SendAccount&, const std::string& message_id, const std::string& first_recipient,
                     const std::string& text, bool person_waits)>
      keep;
  // At the end of the data, just before the final ".": from here on the server may have the mail.
  std::function<void(std::int64_t account_id, const std::string& message_id)> data_ended;
  // The server refused the mail or the exchange failed: no copy is owed.
  std::function<void(std::int64_t account_id, const std::string& message_id)> forget;
};

// What the sender needs from above. The secret it signs in with comes from sign_in_secret.
struct SendServices {
  // Starts the Sent copy without waiting for it (normally spawn_save_to_sent); called once per
  // accepted mail with the exact text that went out.
  std::function<void(const SendAccount&, std::shared_ptr<const std::string>)> file_sent_copy;
  // Random bytes for the Message-ID and boundaries; OpenSSL's when empty.
  UuidSource uuids;
  // The end-of-data hook: called with the mail's Message-ID after the whole message went to the
  // server and before the terminating "." (net::SmtpClient::send). A caller writes its
  // hand-over record here; a hook that throws drops the connection without the ".", and the
  // send fails with the hook's exception.
  std::function<void(const std::string& message_id)> at_end_of_data;
  // The kept text: written before the DATA, marked at the end of the data before at_end_of_data.
  PendingCopyHooks pending;
  // The compose window's Send: a person waits for this answer, and a desk closed before they
  // have it tells them at its next start that the mail may have gone.
  bool person_waits = false;
};

// One mail goes to at most this many distinct addresses, To, Cc and Bcc together. Large
// providers refuse more in one message, and every tool that writes mail for an outside AI
// checks its recipients against the same number before it does any work for them.
inline constexpr std::size_t kMaxRecipients = 500;

// "a mail goes to at most 500 recipients (To, Cc and Bcc together); this one names 812"
std::string too_many_recipients_text(std::size_t named);

// Sends one mail. Answers the Message-ID the writer put into it. Every failure is one AppError:
// the field checks, "no valid recipients", "refusing to send: " + too_many_recipients_text, the
// secret's own error, the time-limit texts, or the SMTP client's text (all Smtp but the
// secret's). Blocks up to 15 s + 120 s (scaled in tests).
std::string send_mail_smtp(const SendAccount& account, const OutgoingMail& mail,
                           const SendServices& services);

// The explicit envelope's reading of one To, Cc or Bcc field: split at every comma; the text
// between the first "<" and the last ">" (trimmed) or a bare piece holding "@"; in field order.
std::vector<std::string> parse_address_list(std::string_view field);

// A phase that passes its deadline is abandoned with AppError Smtp time_limit_text(label, seconds).
// The deadline is scaled for tests (net::deadline_scale); the text keeps the nominal seconds.
using mail::time_limit_text;

}  // namespace taveno::mail::compose
