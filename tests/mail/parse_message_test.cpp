// Parsing whole messages: which parts become the text body, the HTML body and the attachment
// list, recipients as the last header states them, charsets, inline images, unsubscribe and
// invites, and hostile or broken input. Each fixture is a small message written here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::mail::parse {
namespace {

// Fixtures are written with "\n"; mail travels with CR LF.
std::string crlf(std::string_view text) {
  // Each LF gets a CR before it, and other bytes, raw 8-bit ones included, pass unchanged. A CR
  // already present is not looked for, so this must run once, on LF-only text; a second run would
  // give CR CR LF.
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Standard base64 with "=" padding and no line breaks. Fixtures use it to encode part bodies and
// tests use it to build the data URIs they expect, so those expected values do not come from the
// code under test.
std::string b64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The size is unsigned, so the bound is written as i + 2 < size; size - 2 would wrap for inputs
  // shorter than two bytes. After the loop i stands on the first byte not yet encoded, with zero,
  // one or two left.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through unsigned char because plain char may be signed: 0x89 would turn
    // negative and the index taken from the top bits would run past the alphabet.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // The 24 bits are split into four groups of six. "fir" gives 0x666972, then the indexes 25,
    // 38, 37 and 50, which spell "Zmly". The first index needs no mask because v stays below 2^24.
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  // One byte left fills two characters and "==" completes the group. The ten bytes of "picture 10"
  // end this way: the last "0" becomes "MA==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left fill three characters and one "=". The "st" at the end of "first" becomes
    // "c3Q=".
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Whatever bytes a message holds, the strings handed out must be valid UTF-8. The bodies are
// optional and are checked only when present. The name of the case goes into the failure message,
// since the callers run this inside a loop over a table.
void expect_all_utf8(const ParsedBody& parsed, const std::string& name) {
  EXPECT_TRUE(core::is_valid_utf8(parsed.to_addrs)) << name;
  EXPECT_TRUE(core::is_valid_utf8(parsed.cc)) << name;
  EXPECT_TRUE(core::is_valid_utf8(parsed.unsubscribe)) << name;
  if (parsed.body_text) {
    EXPECT_TRUE(core::is_valid_utf8(*parsed.body_text)) << name;
  }
  if (parsed.body_html) {
    EXPECT_TRUE(core::is_valid_utf8(*parsed.body_html)) << name;
  }
  for (const auto& a : parsed.attachments) {
    EXPECT_TRUE(core::is_valid_utf8(a.filename)) << name;
    EXPECT_TRUE(core::is_valid_utf8(a.mime)) << name;
  }
}

// The tree is mixed(alternative(plain, related(html, jpeg)), pdf). The HTML names logo1 twice,
// once in each quote style, and also names an identifier that no part carries, so one fixture
// covers repeated, differently quoted and unresolved references.
const std::string kNested = crlf(
    "From: a@example.com\n"
    "To: b@example.com\n"
    "Subject: nested\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=alt\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Plain <version>\n"
    "--alt\n"
    "Content-Type: multipart/related; boundary=rel\n"
    "\n"
    "--rel\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Rich</p><img src=\"cid:logo1\"><img src='cid:logo1'><img src=\"cid:nobody\">\n"
    "--rel\n"
    "Content-Type: image/jpeg\n"
    "Content-ID: <logo1>\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBOR2xvZ28=\n"
    "--rel--\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=\"offer.pdf\"\n"
    "Content-Disposition: attachment; filename=\"offer.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQgdGVzdA==\n"
    "--outer--\n");

TEST(ParseMessage, NestedAlternativeRelatedAndPdf) {
  const ParsedBody parsed = parse_message_source(kNested);
  EXPECT_EQ(parsed.body_text, "Plain <version>") << "the line break before a boundary belongs to it";
  // The fixture's base64 decodes to these eight bytes. They begin like a PNG file, yet the
  // expected URI says image/jpeg: the type comes from the part's header and not from its content.
  const std::string logo = "data:image/jpeg;base64," + b64("\x89PNGlogo");
  // Only the cid reference is replaced, so the quotes around it stay as written, and the reference
  // without a matching part is left alone.
  EXPECT_EQ(parsed.body_html,
            "<p>Rich</p><img src=\"" + logo + "\"><img src='" + logo + "'><img src=\"cid:nobody\">");
  // ASSERT stops the test here when the count is wrong, because the next line reads element 0.
  ASSERT_EQ(parsed.attachments.size(), 1u) << "the inline logo is not listed";
  // The size counts decoded bytes: "%PDF-1.4 test" is 13 long, while its base64 form has 20
  // characters.
  EXPECT_EQ(parsed.attachments[0], (AttachmentMeta{"offer.pdf", "application/pdf", 13}));
  EXPECT_TRUE(parsed.has_attach);
  EXPECT_FALSE(parsed.invite);
  EXPECT_EQ(parsed.to_addrs, "b@example.com");

  // Fetching parses the source again and returns the content as base64 next to the decoded size.
  // Name, type and size must match what the body parse listed, or a stored list and a later fetch
  // would disagree.
  const auto fetched = message_attachments(kNested);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0], (FetchedAttachment{"offer.pdf", "application/pdf", "JVBERi0xLjQgdGVzdA==", 13}));
  EXPECT_EQ(message_attachment_meta(kNested), parsed.attachments);
}

// A single-part or simple message and what each field becomes.
struct BodyCase {
  const char* name;
  std::string raw;
  // No value means that the message must yield no text body at all, which differs from an empty
  // one.
  std::optional<std::string> text;
  // No value means "must be absent" only when text has no value either; beside an expected text it
  // means that the HTML is not compared.
  std::optional<std::string> html;
};

TEST(ParseMessage, BodyChoiceAndCharsets) {
  // When a message has only one kind of body, the other is made from it: LF becomes <br/> in one
  // direction, and a closing p becomes a line feed in the other. Outside a multipart the final CR
  // LF stays in the text, since no boundary claims it. In the charset cases a byte that cannot be
  // decoded becomes U+FFFD and the text after it survives, as the "!" after 0xFF shows.
  const BodyCase cases[] = {
      {"text only", crlf("Content-Type: text/plain\n\nline 1\na < b\n"), "line 1\r\na < b\r\n",
       "<html><body>line 1<br/>a &lt; b<br/></body></html>"},
      {"HTML only", crlf("Content-Type: text/html\n\n<head><title>x</title></head><p>Hi &amp; bye</p>"),
       "Hi & bye\n", "<head><title>x</title></head><p>Hi &amp; bye</p>"},
      {"no content type is text", crlf("Subject: bare\n\nhello"), "hello", "<html><body>hello</body></html>"},
      {"alternative prefers each kind",
       crlf("Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nT\n--b\n"
            "Content-Type: text/html\n\n<b>H</b>\n--b--\n"),
       "T", "<b>H</b>"},
      {"attachment only",
       crlf("Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n%PDF"),
       std::nullopt, std::nullopt},
      {"ISO-8859-1", crlf("Content-Type: text/plain; charset=ISO-8859-1\n\ncaf\xE9"), "caf\xC3\xA9",
       "<html><body>caf\xC3\xA9</body></html>"},
      {"windows-1252", crlf("Content-Type: text/plain; charset=windows-1252\n\n\x93quoted\x94 \x80"),
       "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC", std::nullopt},
      {"Shift_JIS with a bad byte",
       crlf("Content-Type: text/plain; charset=Shift_JIS\n\n\x93\xFA\x96\x7B \xFF!"),
       "\xE6\x97\xA5\xE6\x9C\xAC \xEF\xBF\xBD!", std::nullopt},
      {"unknown charset label", crlf("Content-Type: text/plain; charset=x-no-such-set\n\nok \xE9"),
       "ok \xEF\xBF\xBD", std::nullopt},
      {"UTF-8 declared over Latin-1 bytes", crlf("Content-Type: text/plain; charset=utf-8\n\ncaf\xE9 ok"),
       "caf\xEF\xBF\xBD ok", std::nullopt},
      {"quoted-printable",
       crlf("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
            "caf=C3=A9 soft=\nbreak"),
       "caf\xC3\xA9 softbreak", std::nullopt},
  };
  for (const auto& c : cases) {
    const ParsedBody parsed = parse_message_source(c.raw);
    EXPECT_EQ(parsed.body_text, c.text) << c.name;
    // The HTML is compared when a value is given, or when neither body is expected. The charset
    // cases that set only the text skip it.
    if (c.html || !c.text) {
      EXPECT_EQ(parsed.body_html, c.html) << c.name;
    }
    expect_all_utf8(parsed, c.name);
  }
}

struct AddressCase {
  const char* name;
  // Must end with a line feed, because the test appends the Subject line directly.
  std::string headers;
  std::string to;
  std::string cc;
};

TEST(ParseMessage, LastToAndCc) {
  // Entries are written as "Name <address>", or as the bare address when the name is blank, and
  // joined with ", ". Quotes around a name are dropped and a group gives its members without its
  // own name. A repeated header replaces the earlier one and is not merged with it. Text without
  // an address gives an empty string, not an error.
  const AddressCase cases[] = {
      {"named and bare", "To: \"  Ann Lee \" <ann@example.com>, bob@example.com\n",
       "Ann Lee <ann@example.com>, bob@example.com", ""},
      {"blank display name", "To: \"   \" <ann@example.com>\n", "ann@example.com", ""},
      {"empty group", "To: undisclosed-recipients:;\n", "", ""},
      {"group members in order", "To: Team: a@example.com, \"B\" <b@example.com>;, c@example.com\n",
       "a@example.com, B <b@example.com>, c@example.com", ""},
      {"the last header counts",
       "To: first@example.com\nCc: one@example.com\nTo: last@example.com\nCc: two@example.com\n",
       "last@example.com", "two@example.com"},
      {"encoded and folded name", "Cc: =?UTF-8?B?SsO2cmc=?=\n <jorg@example.com>\n", "",
       "J\xC3\xB6rg <jorg@example.com>"},
      {"raw 8-bit name read as Latin-1", "To: J\xF6rg <jorg@example.com>\n", "J\xC3\xB6rg <jorg@example.com>",
       ""},
      {"not an address list", "To: just some words\n", "", ""},
  };
  for (const auto& c : cases) {
    const ParsedBody parsed = parse_message_source(crlf(c.headers + "Subject: s\n\nbody"));
    EXPECT_EQ(parsed.to_addrs, c.to) << c.name;
    EXPECT_EQ(parsed.cc, c.cc) << c.name;
  }
}

// A From header of one encoded word holding "Name <address>" gives the sender the envelope
// could not read; any other From leaves the stored sender alone.
TEST(ParseMessage, ASenderInOneEncodedWord) {
  // The angle brackets are inside the base64, so the header shows no address until the encoded
  // word is decoded; the decoded text then has to be split into name and address.
  const ParsedBody parsed = parse_message_source(
      crlf("From: =?utf-8?B?QW5uYSBNw7xsbGVyIDxhbm5hQGV4YW1wbGUub3JnPg==?=\nSubject: s\n\nbody"));
  EXPECT_EQ(parsed.from_name, std::optional<std::string>("Anna M\xC3\xBCller"));
  EXPECT_EQ(parsed.from_addr, std::optional<std::string>("anna@example.org"));
  // These must leave both fields unset: a plain header, an encoded name with its address outside
  // the encoded word, and an encoded word that holds no address.
  for (const char* from : {"Bob <bob@example.org>", "=?utf-8?q?Bob?= <bob@example.org>", "=?utf-8?q?Bob?="}) {
    const ParsedBody plain =
        parse_message_source(crlf(std::string("From: ") + from + "\nSubject: s\n\nbody"));
    EXPECT_FALSE(plain.from_addr) << from;
    EXPECT_FALSE(plain.from_name) << from;
  }
}

TEST(ParseMessage, UnsubscribeFromTheLastHeader) {
  // Two rules meet here. The mailto in the first header is ignored because only the last header
  // counts, and within that one the mailto wins although a web link comes before it. The scheme is
  // matched without regard to case and returned as written.
  EXPECT_EQ(
      parse_message_source(crlf("List-Unsubscribe: <mailto:old@example.com>\n"
                                "List-Unsubscribe: <https://ex.com/u>,\n <MAILTO:new@example.com>\n\nx"))
          .unsubscribe,
      "MAILTO:new@example.com");
  // One invalid UTF-8 byte makes the whole value count as absent; it is not read as Latin-1, as a
  // raw name in an address header is.
  EXPECT_EQ(parse_message_source(crlf("List-Unsubscribe: <https://ex.com/\xE9>\n\nx")).unsubscribe, "");
  EXPECT_EQ(parse_message_source(crlf("Subject: none\n\nx")).unsubscribe, "");
}

// A message with one extra part after a text body.
std::string with_part(std::string_view part_headers, std::string_view part_body) {
  // Every line in part_headers must end with a line feed, because the single one added here makes
  // the blank line before the body. The line feed added after the body belongs to the boundary and
  // is not counted in the part's size. Line endings are converted here, so callers pass LF-only
  // text.
  return crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n--b\n" +
              std::string(part_headers) + "\n" + std::string(part_body) + "\n--b--\n");
}

TEST(ParseMessage, Invites) {
  // Lower case and the blanks around the value are deliberate: the method has to be trimmed and
  // compared without regard to case.
  const std::string request = "BEGIN:VCALENDAR\nMETHOD: request \nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\n";
  const std::string cancel = "BEGIN:VCALENDAR\nMETHOD:CANCEL\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\n";
  // The calendar text itself states no method; the case that uses it has one only as a parameter
  // of Content-Type.
  const std::string no_method = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\n";
  // The method alone is not enough: with a VTODO in place of a VEVENT this is no invite.
  const std::string no_event = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n";
  struct InviteCase {
    const char* name;
    std::string raw;
    bool invite;
  };
  // A calendar part is known by its type or, for a generic type, by an .ics file name in any case.
  // A cancellation does not end the search, so a request in a later part still counts. That
  // request is encoded before the line endings are converted, so its decoded lines end in a bare
  // LF.
  const InviteCase cases[] = {
      {".ics attachment, request in lower case",
       with_part("Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                 "filename=\"Invite.ICS\"\n",
                 request),
       true},
      {"method CANCEL", with_part("Content-Type: text/calendar\n", cancel), false},
      {"text/calendar without METHOD", with_part("Content-Type: TEXT/Calendar; method=REQUEST\n", no_method),
       true},
      {"no VEVENT", with_part("Content-Type: text/calendar\n", no_event), false},
      {"a cancel, then a request",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/calendar\n\n" + cancel +
            "--b\nContent-Type: text/calendar\nContent-Transfer-Encoding: base64\n\n" + b64(request) +
            "\n--b--\n"),
       true},
      {"a request inside an attached message does not count",
       with_part("Content-Type: message/rfc822\n", "Content-Type: text/calendar\n\n" + request), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message_source(c.raw).invite, c.invite) << c.name;
}

TEST(ParseMessage, AttachmentListingAndNames) {
  struct ListCase {
    const char* name;
    std::string raw;
    // In list order. An empty list also means that has_attach must be false.
    std::vector<AttachmentMeta> expected;
  };
  // Sizes are decoded bytes after CR LF conversion: the attached message has 14 + 4 + 10 = 28. A
  // nameless part is numbered by its place in the finished list, so the named GIF uses up 2 and
  // the PDF after it becomes attachment-3. The PNG, a nameless image with a Content-ID, is left
  // out and takes no number, although its disposition says attachment; the GIF has a Content-ID
  // too but is listed under its name.
  const ListCase cases[] = {
      {"winmail.dat is listed as it is",
       with_part(
           "Content-Type: application/ms-tnef; name=\"winmail.dat\"\nContent-Transfer-Encoding: base64\n",
           b64("\x78\x9f\x3e\x22TNEF")),
       {{"winmail.dat", "application/ms-tnef", 8}}},
      {"RFC 2231 continued name with charset",
       with_part("Content-Type: application/pdf\nContent-Disposition: attachment;\n"
                 " filename*0*=UTF-8''%E2%82%AC%20rates;\n filename*1*=%20report.pdf\n",
                 "x"),
       {{"\xE2\x82\xAC rates report.pdf", "application/pdf", 1}}},
      {"RFC 2231 Latin-1 name",
       with_part(
           "Content-Type: text/plain\nContent-Disposition: attachment; filename*=iso-8859-1''caf%E9.txt\n",
           "x"),
       {{"caf\xC3\xA9.txt", "text/plain", 1}}},
      {"RFC 2047 name",
       with_part("Content-Type: application/pdf; name=\"=?UTF-8?B?w6lsw6h2ZS5wZGY=?=\"\n"
                 "Content-Disposition: attachment\n",
                 "x"),
       {{"\xC3\xA9l\xC3\xA8ve.pdf", "application/pdf", 1}}},
      {"raw 8-bit name read as Latin-1",
       with_part(
           "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"r\xE9sum\xE9.pdf\"\n",
           "x"),
       {{"r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", 1}}},
      {"raw UTF-8 name",
       with_part("Content-Type: text/plain; name=\"\xE2\x82\xAC.txt\"\nContent-Disposition: attachment\n",
                 "x"),
       {{"\xE2\x82\xAC.txt", "text/plain", 1}}},
      {"unsafe name cleaned",
       with_part("Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"re: "
                 "offer/final*.pdf\"\n",
                 "x"),
       {{"re_ offer_final_.pdf", "application/pdf", 1}}},
      {"no Content-Type",
       with_part("Content-Disposition: attachment; filename=data.bin\n", "xyz"),
       {{"data.bin", "application/octet-stream", 3}}},
      {"a message that is one attachment",
       crlf("Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n%PDF"),
       {{"a.pdf", "application/pdf", 4}}},
      {"type without subtype",
       with_part("Content-Type: image\nContent-Disposition: attachment\n", "x"),
       {{"attachment-1", "image", 1}}},
      {"empty part is not listed",
       with_part("Content-Type: application/pdf\nContent-Disposition: attachment\n", ""),
       {}},
      {"attached message is one leaf",
       with_part("Content-Type: message/rfc822\n", "Subject: inner\n\nInner body"),
       {{"attachment-1", "message/rfc822", 28}}},
      {"nameless, named, nameless are numbered over listed parts",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
            "--b\nContent-Type: image/png\nContent-ID: <inline>\nContent-Disposition: attachment\n\nskipped\n"
            "--b\nContent-Type: application/zip\nContent-Disposition: attachment\n\nzz\n"
            "--b\nContent-Type: image/gif; name=named.gif\nContent-ID: <g>\nContent-Disposition: "
            "attachment\n\ngif\n"
            "--b\nContent-Type: application/pdf\nContent-Disposition: attachment\n\npdf\n--b--\n"),
       {{"attachment-1", "application/zip", 2},
        {"named.gif", "image/gif", 3},
        {"attachment-3", "application/pdf", 3}}},
  };
  for (const auto& c : cases) {
    const ParsedBody parsed = parse_message_source(c.raw);
    EXPECT_EQ(parsed.attachments, c.expected) << c.name;
    EXPECT_EQ(parsed.has_attach, !c.expected.empty()) << c.name;
    // The listing function and the full parse must give the same entries, numbers in made-up names
    // included.
    EXPECT_EQ(message_attachment_meta(c.raw), c.expected) << c.name;
    expect_all_utf8(parsed, c.name);
  }
}

TEST(ParseMessage, TwelveInlineImagesKeepTheirOwnBytes) {
  std::string html = "<p>";
  std::string parts;
  // img1 is also the start of img10, img11 and img12. Replacing by bare prefix would put the first
  // picture into those references and leave a stray digit behind, so the whole identifier has to
  // match.
  for (int i = 1; i <= 12; ++i) html += "<img src=\"cid:img" + std::to_string(i) + "\">";
  html += "</p>";
  for (int i = 1; i <= 12; ++i) {
    // Here the identifier stands in angle brackets, which are not part of the reference in the
    // HTML. The twin parts below have none, and both forms must match.
    parts += "--rel\nContent-Type: image/png\nContent-ID: <img" + std::to_string(i) +
             ">\nContent-Transfer-Encoding: base64\n\n" + b64("picture " + std::to_string(i)) + "\n";
  }
  // Two parts with one identifier: the first one's picture is used.
  html += "<img src=\"cid:twin\">";
  // Sent without a transfer encoding, so the data URI must hold a fresh base64 of the part's
  // bytes: "first" becomes "Zmlyc3Q=".
  parts += "--rel\nContent-Type: image/gif\nContent-ID: twin\n\nfirst\n";
  parts += "--rel\nContent-Type: image/gif\nContent-ID: twin\n\nsecond\n";
  const std::string raw =
      crlf("Content-Type: multipart/related; boundary=rel\n\n--rel\nContent-Type: text/html\n\n" + html +
           "\n" + parts + "--rel--\n");
  const ParsedBody parsed = parse_message_source(raw);
  std::string expected = "<p>";
  for (int i = 1; i <= 12; ++i) {
    expected += "<img src=\"data:image/png;base64," + b64("picture " + std::to_string(i)) + "\">";
  }
  expected += "</p><img src=\"data:image/gif;base64," + b64("first") + "\">";
  EXPECT_EQ(parsed.body_html, expected);
  // The second twin is never shown, yet it must not turn up as an attachment either.
  EXPECT_TRUE(parsed.attachments.empty());
}

// A delivery report's status fields join the text body, so the recipient and what became of it
// are read even from a report that has no text of its own.
TEST(ParseMessage, DeliveryReportFieldsJoinTheText) {
  const std::string status_only = crlf(
      "From: MAILER-DAEMON@mx.acme.test\nSubject: Delivery Status Notification\nMIME-Version: 1.0\n"
      "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\n\n--b\n"
      "Content-Type: message/delivery-status\n\nReporting-MTA: dns; mx.acme.test\n\n"
      "Final-Recipient: rfc822; ann@acme.test\nAction: failed\nStatus: 5.1.1\nDiagnostic-Code: smtp; 550\n"
      " 5.1.1 user unknown\n\nFinal-Recipient: rfc822; bob@acme.test\nAction: delayed\nStatus: 4.4.7\n--b--\n");
  // The opening block, which names only the reporting server, is left out. Each recipient block
  // follows with LF line ends and a blank line between blocks, and the folded Diagnostic-Code is
  // joined into one line with a single blank.
  EXPECT_EQ(parse_message_source(status_only).body_text,
            "Final-Recipient: rfc822; ann@acme.test\nAction: failed\nStatus: 5.1.1\n"
            "Diagnostic-Code: smtp; 550 5.1.1 user unknown\n\n"
            "Final-Recipient: rfc822; bob@acme.test\nAction: delayed\nStatus: 4.4.7\n");

  const std::string with_text = crlf(
      "From: MAILER-DAEMON@mx.acme.test\nSubject: Delayed Mail\nMIME-Version: 1.0\n"
      "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\n\n--b\n"
      "Content-Type: text/plain\n\nStill trying.\n--b\nContent-Type: message/delivery-status\n\n"
      "Original-Recipient: rfc822; ann@acme.test\nFinal-Recipient: rfc822; ann@acme.test\nAction: delayed\n--b--\n");
  // The fields come out in a fixed order: Final-Recipient precedes Original-Recipient although the
  // report has them the other way round. A blank line separates them from the text part.
  EXPECT_EQ(parse_message_source(with_text).body_text,
            "Still trying.\n\nFinal-Recipient: rfc822; ann@acme.test\nOriginal-Recipient: rfc822; "
            "ann@acme.test\nAction: delayed\n");
  // A plain message is unchanged.
  EXPECT_EQ(parse_message_source(crlf("Subject: x\n\nAction: failed\n")).body_text, "Action: failed\r\n");
}

TEST(ParseMessage, BrokenInputGivesAResultOrTheParseError) {
  // Each round opens a part inside boundary b(i-1) that declares boundary b(i). With b0 from the
  // first line this makes 1,000 multiparts, none of them closed, around a single text leaf.
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 1; i < 1000; ++i) {
    deep += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i) + "\n\n";
  }
  deep += "--b999\nContent-Type: text/plain\n\ndeep leaf\n";

  struct BrokenCase {
    const char* name;
    std::string raw;
  };
  // These are written with LF and converted at each call. The 1 MB case has two long lines,
  // 1,048,576 letters and as many commas in To, so the address parser also meets a huge list of
  // empty entries. "JVBER" stops in the middle of a base64 group, and with an empty boundary each
  // "--" line is a delimiter.
  const BrokenCase cases[] = {
      {"missing closing boundary",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nnever closed\n"},
      {"truncated last part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n--b\n"
       "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\nContent-Disposition: "
       "attachment\n\nJVBER"},
      {"raw 8-bit headers", "To: \xFF\xFE <a@\xE9.com>\nContent-Type: text/plain; name=\"\xFF.txt\"\n\n\xC3"},
      {"broken encoded word", "To: =?UTF-8?B?####?= <a@example.com>, =?x-bad?Q?=FF?= <b@example.com>\n\nhi"},
      {"1 MB header line",
       "X-Long: " + std::string(1 << 20, 'a') + "\nTo: " + std::string(1 << 20, ',') + "\n\nhi"},
      {"nesting 1,000 deep", deep},
      {"boundary in every line", "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n--\n--\n"},
  };
  for (const auto& c : cases) {
    // Either outcome passes: a result in valid UTF-8, or an AppError with exactly this text. Any
    // other exception is not caught here and fails the test.
    try {
      const ParsedBody parsed = parse_message_source(crlf(c.raw));
      expect_all_utf8(parsed, c.name);
      for (const auto& a : message_attachments(crlf(c.raw)))
        EXPECT_TRUE(core::is_valid_utf8(a.filename)) << c.name;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.text(), "imap error: cannot parse email message") << c.name;
    }
  }
  // The loop above would also accept an error for this input; here the leaf must really be
  // reached. Its CR LF stays because no boundary follows it.
  EXPECT_EQ(parse_message_source(crlf(deep)).body_text, "deep leaf\r\n");

  // Input without any header must be refused, not returned as an empty message. The failure line
  // is reached only when no exception was thrown.
  for (const std::string& not_mail : {std::string(), std::string("garbage")}) {
    try {
      parse_message_source(not_mail);
      ADD_FAILURE() << "parsed: " << not_mail;
    } catch (const core::AppError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::Imap);
      EXPECT_EQ(e.text(), "imap error: cannot parse email message");
    }
  }
}

}  // namespace
}  // namespace taveno::mail::parse
