// The outgoing message writer: exact bytes of each tree shape under a fixed clock and fixed
// random bytes, the encoders' edge cases, the From rules, folding of long address lines, and
// an independent reading of every written message by GMime.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <regex>
#include <set>

#include "compose_gmime.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "mail/compose/mime_writer.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mail::compose {
namespace {

using testing::parse_with_gmime;

// Random bytes 0x11.., 0x22.., 0x33.. in turn, so ids and boundaries are known.
UuidSource counting_uuids() {
  // The count lives behind a shared pointer, so every copy of the returned source draws from one
  // sequence. Call 1 fills the 16 bytes with 0x11, call 2 with 0x22, call 15 with 0xFF; call 16
  // would be cut to 0x10. Expected ids therefore depend on how many draws came before them.
  auto n = std::make_shared<unsigned>(0);
  return [n] {
    std::array<unsigned char, 16> b{};
    b.fill(static_cast<unsigned char>(0x11 * (++*n)));
    return b;
  };
}

// Fixture that pins the two inputs that change from run to run, the time and the random bytes, so
// whole messages can be compared as strings.
class WriterTest : public ::testing::Test {
 protected:
  // The clock gets its time before it is installed, so the writer cannot read it unset.
  void SetUp() override {
    clock_.set_wall_seconds(1741079107);  // Tue, 04 Mar 2025 09:05:07 UTC
    core::install_clock(&clock_);
  }
  // The installed pointer refers to a member of this fixture, so it must be withdrawn before the
  // fixture is destroyed.
  void TearDown() override { core::install_clock(nullptr); }

  // Each call starts a new byte sequence, so the Message-ID always comes from 0x11 bytes and the
  // first boundary from 0x22 bytes, even when one test writes several mails.
  std::string write(const OutgoingMail& mail, const SendAccount& account = ann()) {
    return *write_outgoing_message(account, mail, counting_uuids()).text;
  }
  // The domain of this address, shop.test, is what the expected Message-IDs end with.
  static SendAccount ann() {
    SendAccount a;
    a.name = "Ann";
    a.email = "ann@shop.test";
    return a;
  }

  testkit::FakeClock clock_;
};

// Sixteen bytes of 0x11 appear as 4111 and 9111 in the id because the version and variant bits are
// set over them. The text ends without CRLF because the body has no final newline.
const char* const kPlainGolden =
    "Date: Tue, 04 Mar 2025 09:05:07 +0000\r\n"
    "From: Ann <ann@shop.test>\r\n"
    "To: Bob <bob@shop>, cy@farm\r\n"
    "Subject: Hello\r\n"
    "Message-ID: <11111111-1111-4111-9111-111111111111@shop.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "a=3Db\r\n"
    "caf=C3=A9";

// Covers the smallest tree, a single text part with no boundary, so only one draw of random bytes
// is visible in the output.
TEST_F(WriterTest, PlainMailIsByteExact) {
  OutgoingMail mail;
  // The empty entry between the commas must vanish, leaving two recipients both in the written
  // line and in GMime's reading.
  mail.to = "Bob <bob@shop>, , cy@farm";
  mail.subject = "Hello";
  mail.body = "a=b\ncafé";
  mail.html = "   ";  // blank HTML is no HTML
  std::string text = write(mail);
  EXPECT_EQ(text, kPlainGolden);
  // The golden string proves the bytes are as expected; GMime proves that another parser
  // understands them the same way.
  auto parsed = parse_with_gmime(text);
  ASSERT_TRUE(parsed.parsed);
  ASSERT_EQ(parsed.to.size(), 2u);
  EXPECT_EQ(parsed.to[0].address, "bob@shop");
  EXPECT_EQ(parsed.to[1].address, "cy@farm");
}

// Uses every container at once: mixed holds related and the attachments, related holds alternative
// and the pictures, alternative holds the plain and HTML texts.
TEST_F(WriterTest, RelatedAlternativeAndMixedTreesAreByteExact) {
  OutgoingMail mail;
  mail.to = "Zoë <z@farm>";
  mail.cc = "\"Smith, Ann\" <ann.smith@farm>";
  mail.subject = "Grüße";
  mail.body = "Hi";
  // One picture sits in double quotes and one in single quotes, and both must be found. The second
  // payload has seven characters, not a multiple of four, yet comes out unchanged: the payload is
  // carried over as text.
  mail.html = "<p><img src=\"data:image/png;base64,iVBORw0K\"><img src='data:image/gif;base64,R0lG+/='></p>";
  // One value feeds two header lines, In-Reply-To and References.
  mail.in_reply_to = "<orig@farm>";
  // Adds the three lines Auto-Submitted, X-Auto-Response-Suppress and Precedence, which are absent
  // from the plain golden text.
  mail.auto_reply = true;
  // The line break inside the first payload must be removed before wrapping, giving JVBERi0x on
  // one line. The quotes in the file name must come out escaped in both parameters. The second
  // attachment, below, is empty and still gets a complete part.
  mail.attachments = {{"offer \"v2\".pdf", "application/pdf", "JVBE\r\nRi0x"},
                      {"empty.txt", "text/plain", ""}};
  std::string text = write(mail);
  // Boundaries are drawn from the inside out after the Message-ID took 0x11: alternative gets
  // 0x22, related 0x33, mixed 0x44, although mixed comes first in the text. The version and
  // variant bits show here too: 0x22 bytes give 4222a222 in the middle, 0x44 bytes give 44448444.
  // Changing the order of draws changes all three strings.
  const std::string alt = "==tavenomail-alt-2222222222224222a222222222222222==";
  const std::string rel = "==tavenomail-rel-3333333333334333b333333333333333==";
  const std::string mix = "==tavenomail-mix-44444444444444448444444444444444==";
  // Each container's closing line ends in CRLF and is followed directly by the next outer
  // delimiter, with no blank line between them.
  const std::string expected =
      "Date: Tue, 04 Mar 2025 09:05:07 +0000\r\n"
      "From: Ann <ann@shop.test>\r\n"
      "To: =?UTF-8?B?Wm/Dqw==?= <z@farm>\r\n"
      "Cc: \"Smith, Ann\" <ann.smith@farm>\r\n"
      "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
      "Message-ID: <11111111-1111-4111-9111-111111111111@shop.test>\r\n"
      "In-Reply-To: <orig@farm>\r\n"
      "References: <orig@farm>\r\n"
      "Auto-Submitted: auto-replied\r\n"
      "X-Auto-Response-Suppress: All\r\n"
      "Precedence: bulk\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"" +
      mix +
      "\"\r\n\r\n"
      "--" +
      mix +
      "\r\n"
      "Content-Type: multipart/related; boundary=\"" +
      rel +
      "\"\r\n\r\n"
      "--" +
      rel +
      "\r\n"
      "Content-Type: multipart/alternative; boundary=\"" +
      alt +
      "\"\r\n\r\n"
      "--" +
      alt +
      "\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Hi\r\n"
      "--" +
      alt +
      "\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p><img src=3D\"cid:img0@tavenomail\"><img src=3D'cid:img1@tavenomail'></p>\r\n"
      "--" +
      alt +
      "--\r\n"
      "--" +
      rel +
      "\r\n"
      "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <img0@tavenomail>\r\n"
      "Content-Disposition: inline\r\n\r\n"
      "iVBORw0K\r\n"
      "--" +
      rel +
      "\r\n"
      "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <img1@tavenomail>\r\n"
      "Content-Disposition: inline\r\n\r\n"
      "R0lG+/=\r\n"
      "--" +
      rel +
      "--\r\n"
      "--" +
      mix +
      "\r\n"
      "Content-Type: application/pdf; name=\"offer \\\"v2\\\".pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"offer \\\"v2\\\".pdf\"\r\n\r\n"
      "JVBERi0x\r\n"
      "--" +
      mix +
      "\r\n"
      "Content-Type: text/plain; name=\"empty.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"empty.txt\"\r\n\r\n"
      "\r\n"
      "--" +
      mix + "--\r\n";
  EXPECT_EQ(text, expected);
  auto parsed = parse_with_gmime(text);
  ASSERT_TRUE(parsed.parsed);
  EXPECT_EQ(parsed.subject, "Grüße");
  ASSERT_EQ(parsed.to.size(), 1u);
  EXPECT_EQ(parsed.to[0].name, "Zoë");
  ASSERT_EQ(parsed.cc.size(), 1u);
  // The comma belongs to the quoted name, so this must be read as one address and not two.
  EXPECT_EQ(parsed.cc[0].name, "Smith, Ann");
  EXPECT_EQ(parsed.attachment_names, (std::vector<std::string>{"offer \"v2\".pdf", "empty.txt"}));
}

// Checks that containers appear only when needed: HTML without pictures gets no related layer, and
// an attachment beside plain text gets no alternative layer.
TEST_F(WriterTest, AlternativeAloneAndMixedAroundPlainText) {
  OutgoingMail html;
  html.to = "a@x";
  html.body = "t";
  html.html = "<b>no pictures</b>";
  std::string text = write(html);
  EXPECT_NE(
      text.find("MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"==tavenomail-alt-"),
      std::string::npos);
  EXPECT_EQ(text.find("multipart/related"), std::string::npos);

  OutgoingMail plain;
  plain.to = "a@x";
  plain.body = "t";
  plain.attachments = {{"a.bin", "application/octet-stream", std::string(100, 'A')}};
  text = write(plain);
  // With neither alternative nor related to build, mixed takes the second draw, 0x22, where the
  // full tree above gave it 0x44.
  const std::string mix = "==tavenomail-mix-2222222222224222a222222222222222==";
  EXPECT_NE(text.find("Content-Type: multipart/mixed; boundary=\"" + mix + "\"\r\n\r\n--" + mix +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                      "quoted-printable\r\n\r\nt\r\n--" +
                      mix + "\r\n"),
            std::string::npos);
  // A payload of 100 characters is cut at 76, leaving 24 on the last line.
  EXPECT_NE(text.find(std::string(76, 'A') + "\r\n" + std::string(24, 'A') + "\r\n--" + mix + "--\r\n"),
            std::string::npos);
  EXPECT_EQ(parse_with_gmime(text).attachment_names, (std::vector<std::string>{"a.bin"}));
}

TEST(WriterSteps, HeaderWords) {
  // The length is chosen to force a split: 1 byte for x, 19 × 2 for the first letters, 8 × 2 for
  // the next and 1 for y make 56 bytes. The mixed one-byte and two-byte characters would expose a
  // cut in the middle of a character.
  std::string long_subject = "x";
  for (int i = 0; i < 19; ++i) long_subject += "ä";
  for (int i = 0; i < 8; ++i) long_subject += "ö";
  long_subject += "y";
  ASSERT_EQ(long_subject.size(), 56u);
  EXPECT_EQ(encode_header_words("Plain subject"), "Plain subject");
  EXPECT_EQ(encode_header_words(""), "");
  EXPECT_EQ(encode_header_words("Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
  // Being ASCII is not enough to stay plain: the tab is a control character, so the whole value is
  // encoded.
  EXPECT_EQ(encode_header_words("a\tb"), "=?UTF-8?B?YQli?=");
  // The x and all 19 two-byte letters make 39 bytes, which is a character border and also a
  // multiple of three, so the first word needs no padding: 39 / 3 × 4 = 52 characters. The other
  // 17 bytes go into the second word.
  std::string words = encode_header_words(long_subject);
  std::size_t join = words.find("?=\r\n =?UTF-8?B?");
  ASSERT_NE(join, std::string::npos);
  // Searching from four characters on skips the "?=" and the CRLF already found, so a further
  // break would mean a third word.
  EXPECT_EQ(words.find("\r\n", join + 4), std::string::npos);  // exactly two words
  // The first word carries 39 bytes: 52 Base64 characters.
  EXPECT_EQ(join - std::string("=?UTF-8?B?").size(), 52u);
}

// Blanks and tabs are escaped only at the end of a line, where transport may strip them. A line
// holds at most 76 characters counting the soft break's "=", so 80 letters split as 75 and 5.
// After 74 letters even the first escape, three characters long, no longer fits, so the break goes
// before it. Bare LF becomes CRLF, while a lone CR is data and is escaped.
TEST(WriterSteps, QuotedPrintable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=b", "a=3Db"},
      {"end ", "end=20"},
      {"end\t", "end=09"},
      {"tab\tinside", "tab\tinside"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {"é", "=C3=A9"},
      {"one\r\ntwo\n", "one\r\ntwo\r\n"},
      {"lone\rcr", "lone=0Dcr"},
      {std::string(74, 'a') + "é", std::string(74, 'a') + "=\r\n=C3=A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_quoted_printable(c.in), c.out) << c.in;
}

// Commas separate addresses only outside quotes and angle brackets. A quoted name with non-ASCII
// letters loses its quotes when encoded, since encoded words are not decoded inside a quoted
// string.
TEST(WriterSteps, AddressHeader) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Bob <bob@shop>, , cy@farm", "Bob <bob@shop>, cy@farm"},
      {"\"Doe, Jane\" <j@x>,k@x", "\"Doe, Jane\" <j@x>, k@x"},
      {"Zoë <z@farm>", "=?UTF-8?B?Wm/Dqw==?= <z@farm>"},
      {"\"Zoë\" <z@farm>", "=?UTF-8?B?Wm/Dqw==?= <z@farm>"},
      {"<a,b@x>", "<a,b@x>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_address_header(c.in), c.out) << c.in;
}

// The replacement works on the raw text, not on img tags: the first case has none, and the quote
// character ends the payload there. Pictures given as text rather than Base64 stay as they are.
TEST(WriterSteps, InlineImagesLeaveOtherTextAlone) {
  auto r = inline_data_images("a data:image/png;base64,AAAA\"> b data:image/svg+xml,<svg/> c");
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.html, "a cid:img0@tavenomail\"> b data:image/svg+xml,<svg/> c");
  // A text picture followed later by a Base64 one: the text one stays, the later one is taken.
  r = inline_data_images("<img src=\"data:image/svg+xml,<svg/>\"><img src=\"data:image/png;base64,QQ==\">");
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].type, "image/png");
  EXPECT_EQ(r.images[0].payload, "QQ==");
  // Numbers count only the pictures taken out, so the second picture becomes img0.
  EXPECT_EQ(r.html, "<img src=\"data:image/svg+xml,<svg/>\"><img src=\"cid:img0@tavenomail\">");
  EXPECT_EQ(wrap_base64_lines(""), "");
  // A part that already ends in CRLF gets no second one, while "y" gets the one it lacks. A
  // doubled line end would add an empty line to the part's content.
  EXPECT_EQ(join_mime_parts("B", {"x\r\n", "y"}), "--B\r\nx\r\n--B\r\ny\r\n--B--\r\n");
}

// An alias without a name borrows the account's name, one with a name replaces it, and a blank
// alias counts as none. Names with special characters are quoted and escaped, but non-ASCII ones
// become an encoded word without quotes. The id's domain is the piece after the first @, so
// zoe@farm@x gives farm, and an address without @ gets the fixed fallback domain.
TEST_F(WriterTest, FromRulesAndMessageIdDomain) {
  struct Case {
    std::string name, email;
    std::optional<std::string> alias;
    std::string from_line, id_suffix;
  } cases[] = {
      {"Ann", "ann@shop", "sales@shop", "From: Ann <sales@shop>\r\n", "@shop>"},
      {"Ann", "ann@shop", " Sales Desk <sales@shop> ", "From: Sales Desk <sales@shop>\r\n", "@shop>"},
      {"Ann", "ann@shop", "   ", "From: Ann <ann@shop>\r\n", "@shop>"},
      {"Smith, Ann", "ann@shop", std::nullopt, "From: \"Smith, Ann\" <ann@shop>\r\n", "@shop>"},
      {"Acme \"Best\" Inc.", "ann@shop", std::nullopt, "From: \"Acme \\\"Best\\\" Inc.\" <ann@shop>\r\n",
       "@shop>"},
      {"Zoë, Ann", "zoe@farm@x", std::nullopt, "From: =?UTF-8?B?Wm/DqywgQW5u?= <zoe@farm@x>\r\n", "@farm>"},
      {"Ann", "localonly", std::nullopt, "From: Ann <localonly>\r\n", "@tavenomail.local>"},
      {"Ann", "ann@", std::nullopt, "From: Ann <ann@>\r\n", "@>"},
  };
  for (const Case& c : cases) {
    SendAccount account;
    account.name = c.name;
    account.email = c.email;
    OutgoingMail mail;
    mail.to = "t@x";
    mail.from_alias = c.alias;
    // Called directly instead of through write() because the returned id is needed beside the
    // text.
    auto written = write_outgoing_message(account, mail, counting_uuids());
    EXPECT_NE(written.text->find(c.from_line), std::string::npos) << c.name << " / " << *written.text;
    EXPECT_TRUE(written.message_id.ends_with(c.id_suffix)) << written.message_id;
    // The id read out of the text must equal the one returned, for all the domain forms above.
    EXPECT_EQ(read_message_id(*written.text), written.message_id);
    auto parsed = parse_with_gmime(*written.text);
    // GMime's reading is compared only for the ordinary ann@shop rows; the addresses with two @,
    // with none, or with nothing after it are left out.
    if (c.email.find('@') != std::string::npos && !c.email.ends_with("@") &&
        c.email.find("@x") == std::string::npos) {
      ASSERT_EQ(parsed.from.size(), 1u) << c.name;
      // A blank alias is still a set optional, so its row skips this check along with the real
      // aliases.
      if (!c.alias) {
        EXPECT_EQ(parsed.from[0].name, c.name);
      }
    }
  }
}

// A set but empty value differs from an absent one: here both lines are written with nothing after
// the colon, while an absent value leaves them out, as in the plain golden text.
TEST_F(WriterTest, EmptyInReplyToStillWritesBothLines) {
  OutgoingMail mail;
  mail.to = "a@x";
  mail.in_reply_to = "";
  std::string text = write(mail);
  EXPECT_NE(text.find("Message-ID: <11111111-1111-4111-9111-111111111111@shop.test>\r\nIn-Reply-To: \r\n"
                      "References: \r\nMIME-Version: 1.0\r\n"),
            std::string::npos);
}

TEST_F(WriterTest, LongAddressLinesFoldAfterCommas) {
  OutgoingMail mail;
  std::string to;
  // Each entry takes more than 70 bytes, so 80 of them make a value of about 6,000 bytes, several
  // times the longest allowed line.
  for (int i = 0; i < 80; ++i) {
    if (i) to += ", ";
    to += "Recipient Number " + std::to_string(i) + " With A Rather Long Display Name <person" +
          std::to_string(i) + "@example.org>";
  }
  mail.to = to;
  mail.cc = to;
  std::string text = write(mail);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // The body's last line may lack a CRLF; taking the end of the text instead moves the start
    // past the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    // Mail lines may hold 998 characters, not counting the CRLF.
    EXPECT_LE(end - start, 998u);
    start = end + 2;
  }
  auto parsed = parse_with_gmime(text);
  // Folding must not drop, split or join entries, so the count and the last entry are checked
  // after unfolding.
  ASSERT_EQ(parsed.to.size(), 80u);
  ASSERT_EQ(parsed.cc.size(), 80u);
  EXPECT_EQ(parsed.to[79].address, "person79@example.org");
  EXPECT_EQ(parsed.to[79].name, "Recipient Number 79 With A Rather Long Display Name");

  // Short lines stay on one line.
  OutgoingMail short_mail;
  short_mail.to = "a@x, b@x";
  EXPECT_NE(write(short_mail).find("To: a@x, b@x\r\n"), std::string::npos);
}

// The longest line of `text` before its CRLF.
std::size_t longest_line(const std::string& text) {
  // Lengths exclude the CRLF, so the result compares directly with the 998 limit. A last line
  // without CRLF counts too.
  std::size_t longest = 0, start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  return longest;
}

// Gives "begin word0 word1 ..." with single blanks, so a value changed by folding shows up in an
// exact comparison. The result may exceed the asked length by part of the last word.
std::string words_of_length(std::size_t at_least) {
  std::string out = "begin";
  for (int i = 0; out.size() < at_least; ++i) out += " word" + std::to_string(i);
  return out;
}

// Long values are read back through GMime and must match exactly, both when blanks offer places to
// fold and when there are none.
TEST_F(WriterTest, OverlongHeaderValuesFoldAndReadBackUnchanged) {
  const std::string words = words_of_length(1200);  // blanks to fold at
  const std::string run = std::string(1100, 'x');   // none at all
  // Builds a list of message ids separated by one blank, as a long thread would have. The second
  // row instead uses a single id of 1 + 900 + 14 = 915 characters, which cannot be folded but
  // still fits in one line after the header name.
  std::string ids;
  for (int i = 0; ids.size() < 1200; ++i)
    ids += (ids.empty() ? "<" : " <") + std::to_string(i) + "-thread@mail.example>";
  struct Case {
    const char* label;
    std::string subject, to_name, to, in_reply_to, filename;
  } cases[] = {
      {"white space to fold at", words, words, "\"" + words + "\" <w@farm>", ids, words + ".pdf"},
      {"no white space anywhere", run, run, run + " <r@farm>", "<" + std::string(900, 'i') + "@mail.example>",
       run + ".pdf"},
  };
  for (const Case& c : cases) {
    OutgoingMail mail;
    mail.subject = c.subject;
    mail.to = c.to;
    mail.in_reply_to = c.in_reply_to;
    mail.attachments.push_back({c.filename, "application/pdf", "QUJD"});
    std::string text = write(mail);
    // Covers every line at once, including the part headers that carry the file name.
    EXPECT_LE(longest_line(text), 998u) << c.label;
    auto parsed = parse_with_gmime(text);
    ASSERT_TRUE(parsed.parsed) << c.label;
    EXPECT_EQ(parsed.subject, c.subject) << c.label;
    ASSERT_EQ(parsed.to.size(), 1u) << c.label;
    EXPECT_EQ(parsed.to[0].name, c.to_name) << c.label;
    EXPECT_EQ(parsed.in_reply_to, c.in_reply_to) << c.label;
    // The file name is written twice, as a parameter of Content-Disposition and of Content-Type,
    // and each must survive by itself.
    EXPECT_EQ(parsed.attachment_filenames, std::vector<std::string>{c.filename}) << c.label;
    EXPECT_EQ(parsed.attachment_type_names, std::vector<std::string>{c.filename}) << c.label;
  }
  // Folding keeps a subject that has blanks readable as it is; only a blank-less one is encoded.
  OutgoingMail with_words;
  with_words.subject = words;
  EXPECT_NE(write(with_words).find("Subject: begin word0 word1"), std::string::npos);
}

// Content-Type carries the name as an encoded word, with "_" for a blank, and Content-Disposition
// carries it percent-encoded after UTF-8''. Readers differ in which form they understand, so both
// are checked.
TEST_F(WriterTest, NonAsciiFileNamesGoInBothParameterForms) {
  OutgoingMail mail;
  const std::string name = "Grüße, Angebot (v2).pdf";
  std::string long_name;
  while (long_name.size() < 300) long_name += "Prüfbericht Käse ";
  long_name += "2025.pdf";
  mail.attachments = {{name, "application/pdf", "QUJD"}, {long_name, "application/pdf", "QUJD"}};
  std::string text = write(mail);
  EXPECT_NE(
      text.find(
          "Content-Type: application/pdf; name=\"=?UTF-8?Q?Gr=C3=BC=C3=9Fe=2C_Angebot_=28v2=29=2Epdf?=\"\r\n"
          "Content-Transfer-Encoding: base64\r\n"
          "Content-Disposition: attachment;\r\n"
          " filename*=UTF-8''Gr%C3%BC%C3%9Fe%2C%20Angebot%20%28v2%29.pdf\r\n\r\n"),
      std::string::npos)
      << text;
  // A long one is cut into numbered sections of whole characters.
  EXPECT_NE(text.find(" filename*0*=UTF-8''Pr%C3%BCfbericht%20K%C3%A4se"), std::string::npos) << text;
  // Later sections carry only their number; the charset prefix stands in section 0 alone.
  EXPECT_NE(text.find(" filename*1*="), std::string::npos);
  EXPECT_LE(longest_line(text), 998u);
  auto parsed = parse_with_gmime(text);
  // GMime joins the numbered sections again, so a character cut between two of them or a lost
  // section would change the long name.
  EXPECT_EQ(parsed.attachment_filenames, (std::vector<std::string>{name, long_name}));
  EXPECT_EQ(parsed.attachment_type_names, (std::vector<std::string>{name, long_name}));
}

// The To line comes before Message-ID, and 1000 addresses of 14 to 16 bytes plus separators make
// nearly 17,900 bytes, enough to push the id past 16,384.
TEST_F(WriterTest, MessageIdBeyondTheFirst16KiBIsNotReadBack) {
  OutgoingMail mail;
  for (int i = 0; i < 1000; ++i)
    mail.to += (i ? ", " : "") + std::string("r") + std::to_string(i) + "@example.org";
  auto written = write_outgoing_message(ann(), mail, counting_uuids());
  ASSERT_GT(written.text->find("Message-ID:"), 16384u);
  // Not finding the id gives an empty string and no error, so the id returned by the writer is the
  // one to rely on for such mails.
  EXPECT_EQ(read_message_id(*written.text), "");
  EXPECT_EQ(written.message_id, "<11111111-1111-4111-9111-111111111111@shop.test>");
}

TEST_F(WriterTest, FreshBoundariesAndIdsFromRealRandomBytes) {
  OutgoingMail mail;
  mail.to = "a@x";
  // One picture and one attachment make the writer use all three containers, so each message shows
  // three different boundaries.
  mail.html = "<img src=\"data:image/png;base64,AA==\">";
  mail.attachments = {{"f", "text/plain", "QQ=="}};
  std::set<std::string> seen;
  const std::regex boundary("==tavenomail-(alt|rel|mix)-[0-9a-f]{32}==");
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID; the domain is
  // that of the account below.
  const std::regex id("<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@x>");
  for (int round = 0; round < 2; ++round) {
    SendAccount account;
    account.email = "me@x";
    // Leaving out the third argument selects the writer's own source of random bytes.
    auto written = write_outgoing_message(account, mail);
    EXPECT_TRUE(std::regex_match(written.message_id, id)) << written.message_id;
    EXPECT_TRUE(seen.insert(written.message_id).second);
    const std::string& text = *written.text;
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), boundary); it != std::sregex_iterator();
         ++it) {
      // A boundary recurs within its message, in its header and at each delimiter, so repeats are
      // expected here and the set keeps one of each.
      seen.insert(it->str());
      ++found;
    }
    // Three boundaries, each at least in the header, before a part and at the close, give nine or
    // more matches.
    EXPECT_GT(found, 6);
  }
  EXPECT_EQ(seen.size(), 8u);  // 2 ids, 2 × 3 boundaries, none repeated
}

TEST_F(WriterTest, DateIgnoresZoneAndLocaleAndRefusesYearsBefore1900) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer getenv returned. Afterwards old_tz
  // only tells whether the variable was set at all, so an unset TZ is not restored as an empty
  // one.
  std::string saved_tz = old_tz ? old_tz : "";
  // This zone is 5:30 ahead of UTC, so a date written in local time would read 14:35:07.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // The returned string may be overwritten by the next setlocale call, so it is copied before the
  // change.
  std::string saved_locale = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // may be missing; the date must not depend on it
  OutgoingMail mail;
  mail.to = "a@x";
  std::string text = write(mail);
  // Zone and locale belong to the whole process, so both are put back before the checks.
  std::setlocale(LC_ALL, saved_locale.c_str());
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(text.starts_with("Date: Tue, 04 Mar 2025 09:05:07 +0000\r\n"));
  EXPECT_EQ(format_mail_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The lowest accepted second: 25,567 days before 1970 at 86,400 seconds each. One second less
  // falls in 1899 and must be refused.
  EXPECT_EQ(format_mail_date(-2208988800), "Mon, 01 Jan 1900 00:00:00 +0000");

  clock_.set_wall_seconds(-2208988801);  // 1899-12-31T23:59:59Z
  try {
    write(mail);
    FAIL() << "a date before 1900 was written";
  } catch (const core::AppError& e) {
    // The refusal carries the Smtp kind, so a mail that cannot be dated fails like any other
    // sending error.
    EXPECT_EQ(e.kind(), core::ErrorKind::Smtp);
    EXPECT_TRUE(std::string(e.what()).starts_with("smtp error: date format: ")) << e.what();
  }
}

}  // namespace
}  // namespace taveno::mail::compose
