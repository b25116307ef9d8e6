#pragma once
// Reading a message's raw source: its recipients as written, its text and HTML bodies, its
// attachment list and the header-derived fields the store keeps. Everything here is pure: it
// takes the bytes fetched from the server and touches neither the store, the network nor the
// debug log. Every text that comes out is valid UTF-8 (bad bytes become U+FFFD), except where
// a comment says otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::mail::parse {

// One entry of a message's attachment list, as the row's attachments_meta keeps it.
struct AttachmentMeta {
  std::string filename;    // cleaned by clean_attachment_filename, or "attachment-" + N
  std::string mime;        // type "/" subtype as the part declares them
  std::uint64_t size = 0;  // decoded bytes

  bool operator==(const AttachmentMeta&) const = default;
};

// One attachment with its decoded data; never stored.
struct FetchedAttachment {
  std::string filename;
  std::string mime;
  std::string data_b64;    // the decoded bytes in standard base64 with "=" fill
  std::uint64_t size = 0;  // number of decoded bytes

  bool operator==(const FetchedAttachment&) const = default;
};

// The result of one parse, between the parse and the store.
struct ParsedBody {
  std::string to_addrs;  // last To header rendered as "Name <addr>, addr"; empty when none
  std::string cc;        // last Cc header, the same way
  std::vector<AttachmentMeta> attachments;
  std::string unsubscribe;  // chosen List-Unsubscribe target; empty when none
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;  // inline cid: images already made data: URLs
  bool has_attach = false;               // attachments is not empty
  bool invite = false;                   // the message carries a meeting request
  // Set only when the From header is one encoded word holding "Name <address>", which the
  // server's envelope cannot read: the sender as the store should show it.
  std::optional<std::string> from_name, from_addr;
};

// Starts the MIME library once per process; later calls do nothing. The app start-up calls it,
// and every parse below calls it too, so a caller that forgets is still safe.
void init_mime_parser();

// Parses one raw message (the bytes of BODY[]). Throws AppError Imap "cannot parse email
// message" when the bytes are not a message at all.
ParsedBody parse_message_source(std::string_view raw);

// The message's listed attachments with their decoded data, in list order (possibly none).
// Throws AppError Imap "cannot parse email message" like parse_message_source.
std::vector<FetchedAttachment> message_attachments(std::string_view raw);

// A mail the desk wrote itself, read back into the fields it was written from: recipients as
// written, the decoded subject, the answered Message-ID, the first plain and the first HTML text
// (each only when the mail has one) and the listed attachments. Bcc never travels in the text.
// Throws AppError Imap "cannot parse email message" like parse_message_source.
struct KeptMail {
  std::string to, cc, subject, text;
  std::optional<std::string> html, in_reply_to;
  std::vector<FetchedAttachment> attachments;
};
KeptMail read_kept_mail(std::string_view raw);

// The iCalendar texts of the message's own parts in part order: each text/calendar part and
// each part whose file name ends in ".ics" (case ignored), transfer-decoded, invalid UTF-8
// replaced, empty ones left out. The same parts set the stored invite flag. Throws AppError Imap
// like parse_message_source.
std::vector<std::string> calendar_texts(std::string_view raw);

// The fields of a delivery-status part (RFC 3464) that say what became of each recipient, one
// "Name: value" line each, recipient after recipient: Final-Recipient, Original-Recipient,
// Action, Status and Diagnostic-Code as the part has them (folded lines unfolded). Empty when no
// group of the part names a recipient or an action. parse_message_source adds them to the text
// body of a message that has such a part.
std::string delivery_status_summary(std::string_view fields);

// The listed attachments without their data.
std::vector<AttachmentMeta> message_attachment_meta(std::string_view raw);

// The snippet: at most 200 characters of single-blank-separated words, taken from the trimmed
// text when it is not blank, else from the HTML with style and script blocks and markup
// removed and the common entities decoded. Empty when neither has words.
std::string body_html_to_text(const std::optional<std::string>& body_text,
                              const std::optional<std::string>& body_html);

// A file name safe to show and to write: control characters, C1 controls and / \ : * ? " < > |
// become "_", blanks and dots at both ends go, and an empty result is "attachment". No length
// limit; whoever writes a file cuts it to the file system's limit.
std::string clean_attachment_filename(std::string_view name);

// The stored form of an attachment list: a compact JSON array of {"filename","mime","size"}
// objects in this key order, "[]" for none.
std::string serialize_attachment_meta(const std::vector<AttachmentMeta>& attachments);

// The two fixed body conversions, stored as they come.
// Text to HTML: "<html><body>" + text with LF as "<br/>", CR dropped, '<' as "&lt;" + "</body></html>".
std::string text_to_html(std::string_view text);
// HTML to text: markup and the head and comments dropped, <br> and </p> as line feeds, white
// space runs as one blank, character references decoded (HTML5 names).
std::string html_to_text(std::string_view html);
// Markup removed and nothing else: every run from "<" up to and including the next ">" (the rest
// of the text when none follows) and every other ">" go; character references stay as written
// and white space stays where it was.
std::string strip_html_tags(std::string_view html);

// The chosen target of a raw List-Unsubscribe value: the first mailto entry, else the first
// http(s) entry, else empty; also empty when the value is not valid UTF-8.
std::string choose_unsubscribe(std::string_view raw_value);

}  // namespace taveno::mail::parse
