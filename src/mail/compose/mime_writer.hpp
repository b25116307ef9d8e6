#pragma once
// The desk's one writer of outgoing Internet messages: UTF-8 text with CRLF line ends, headers in
// a fixed order, quoted-printable bodies and multipart trees with fresh boundaries. Pure
// functions: no connection, no store, no state between mails. "Now" comes from core::clock();
// the random bytes of Message-IDs and boundaries from `UuidSource` (OpenSSL's when empty).
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/outgoing_mail.hpp"

namespace taveno::mail::compose {

// 16 random bytes per call; shaped into a version-4 UUID by the writer.
using UuidSource = std::function<std::array<unsigned char, 16>()>;

struct WrittenMessage {
  // Built once and shared read-only with the Sent-copy task.
  std::shared_ptr<const std::string> text;
  std::string message_id;  // "<uuid@domain>", as written into the header
};

// Throws AppError Smtp "date format: ..." when the clock is before the year 1900; nothing else
// fails. Field checks (line breaks, addresses) are check_outgoing_mail's; this writes as given.
WrittenMessage write_outgoing_message(const SendAccount& account, const OutgoingMail& mail,
                                      const UuidSource& uuids = {});

// Refuses, with AppError Smtp, any field whose value would add a header line or an SMTP
// command (CR, LF or NUL in To, Cc, Bcc, From, In-Reply-To, attachment name or type), and any
// address in To, Cc, Bcc or From that is not one plain mailbox address.
void check_outgoing_mail(const SendAccount& account, const OutgoingMail& mail);

// One mailbox address as the desk sends to it: a single "@" with text on both sides, at most 254
// bytes, no blank, control character, comma, bracket, quote or other separator.
bool is_plain_address(std::string_view address);

// The Message-ID as written in the first 16 KiB of the header block, or "" when none is there.
std::string read_message_id(std::string_view message);

// The building steps, pure.
std::string encode_header_words(std::string_view text);
std::string encode_quoted_printable(std::string_view text);
std::string encode_address_header(std::string_view value);

struct InlineImage {
  std::string content_id;
  std::string type;
  std::string payload;  // the Base64 text that stood in the HTML
};
struct InlinedHtml {
  std::string html;
  std::vector<InlineImage> images;
};
InlinedHtml inline_data_images(std::string_view html);

// "==tavenomail-KIND-<32 hex>==".
std::string make_boundary(std::string_view kind, const UuidSource& uuids = {});
std::string join_mime_parts(std::string_view boundary, const std::vector<std::string>& parts);
std::string wrap_base64_lines(std::string_view text);

// "Tue, 04 Mar 2025 09:05:07 +0000" for Unix seconds, English names, always UTC.
// Throws AppError Smtp "date format: ..." before the year 1900.
std::string format_mail_date(std::int64_t unix_seconds);

// A fresh Message-ID, "<uuid@domain>" with the domain of the sending address `email`.
std::string make_message_id(const std::string& email, const UuidSource& uuids = {});

// A fresh version-4 UUID, lower-case with hyphens.
std::string make_uuid(const UuidSource& uuids = {});

// The address pieces of a From, To or Cc value, split where encode_address_header splits it
// (commas outside quotes and angle brackets), trimmed, empty ones dropped.
std::vector<std::string> split_address_header(std::string_view value);

}  // namespace taveno::mail::compose
