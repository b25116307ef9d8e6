#pragma once
// The envelope of one message as the mail code uses it, read from a FETCH response's
// ENVELOPE, BODYSTRUCTURE, FLAGS, UID and INTERNALDATE items. Every text is valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/protocol.hpp"

namespace taveno::mail::imap {

struct Address {
  std::string name;  // display name, decoded
  std::string mailbox;
  std::string host;
  // mailbox@host (just the mailbox when the host is empty).
  std::string email() const;
};

struct Envelope {
  std::uint32_t seq = 0;
  std::uint32_t uid = 0;
  std::vector<std::string> flags;  // as sent: "\\Seen", "\\Answered", keywords
  std::int64_t date = 0;           // UTC seconds: the Date header, else INTERNALDATE, else 0
  std::string subject;
  std::string message_id;   // as received; "" for NIL
  std::string in_reply_to;  // as received; "" for NIL
  // Group syntax is read and its markers dropped: these hold mailboxes only.
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  // From the BODYSTRUCTURE: a part that the attachment list would show. A false positive is
  // harmless downstream (the store only ever raises its flag), a false negative hides a file.
  bool has_attach = false;
  // Why part of the FETCH item could not be read (a BODYSTRUCTURE nested past the parser's
  // bound, an ENVELOPE of the wrong shape); empty when all of it was read. Such a message is
  // kept with what could be read: uid, flags, date, and whatever else was readable.
  std::string unreadable;
  // Nothing of the message's FETCH response could be read but its UID (a list left unclosed, a
  // value of the wrong shape): it is set aside with `unreadable` saying why, and read again by a
  // later listing.
  bool set_aside = false;

  bool has_flag(std::string_view flag) const;
};

// The first mailbox of a list as mailbox@host, or nothing for an empty list.
std::optional<std::string> first_address(const std::vector<Address>& list);

// Reads the item list of one "* n FETCH (...)" response. An ENVELOPE or BODYSTRUCTURE that
// cannot be read leaves its fields empty and says why in `unreadable`; only a FETCH that is not a
// list or a UID that is not a number throws ParseError.
Envelope envelope_from_fetch(std::uint32_t seq, const Value& items);

// A sender written as one RFC 2047 word holding the whole "Name <address>" (a From header of
// nothing else, or the local part a server made of it): its name and address; nothing for any
// other text.
std::optional<Address> sender_in_one_encoded_word(std::string_view text);

// A header text as UTF-8: RFC 2047 encoded words decoded, raw 8-bit read as UTF-8 when it is
// valid and as Latin-1 otherwise, folding removed.
std::string decode_header_text(std::string_view raw);
// An RFC 5322 date ("Tue, 1 Dec 2026 10:00:00 +0100") as UTC seconds.
std::optional<std::int64_t> parse_header_date(std::string_view text);
// An INTERNALDATE ("01-Dec-2026 10:00:00 +0100") as UTC seconds.
std::optional<std::int64_t> parse_internal_date(std::string_view text);
// Whether a BODYSTRUCTURE holds a part that the attachment listing shows: a non-multipart part
// with a file name or disposition "attachment", except a part with a Content-ID and no name
// (an inline image of the HTML body) and a part of size 0.
bool has_attachment(const Value& bodystructure);

}  // namespace taveno::mail::imap
