// The IMAP wire format without a network: responses read within their bounds, envelopes and
// body structures, and the pieces of command lines the client writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/imap/envelope.hpp"
#include "mail/imap/imap_error.hpp"
#include "mail/imap/protocol.hpp"

namespace taveno::mail::imap {
namespace {

// Takes one complete FETCH response through both steps, wire text to Response and Response to
// Envelope. The EXPECTs do not stop the function, but args.at(0) throws when there are no
// arguments. A ParseError from the first step reaches the caller.
Envelope fetch_envelope(const std::string& wire) {
  Response r = parse_response(wire);
  EXPECT_EQ(r.name, "FETCH");
  EXPECT_FALSE(r.args.empty());
  return envelope_from_fetch(*r.number, r.args.at(0));
}

TEST(ImapResponse, StatusDataAndContinuation) {
  Response tagged = parse_response("a7 NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(tagged.kind, Response::Kind::Tagged);
  EXPECT_EQ(tagged.tag, "a7");
  EXPECT_EQ(tagged.status, "NO");
  EXPECT_EQ(tagged.code, "AUTHENTICATIONFAILED");
  // The text keeps the bracketed code, so a message built from it shows the code as well as the
  // words.
  EXPECT_EQ(tagged.text, "[AUTHENTICATIONFAILED] Authentication failed.");

  Response greeting = parse_response("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] Dovecot ready.");
  EXPECT_EQ(greeting.status, "OK");
  EXPECT_EQ(greeting.code, "CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN");

  Response exists = parse_response("* 450 EXISTS");
  EXPECT_EQ(exists.name, "EXISTS");
  EXPECT_EQ(exists.number, 450u);

  Response list = parse_response("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"old\\\"\"");
  ASSERT_EQ(list.args.size(), 3u);
  // A parenthesised list becomes one argument with items of its own, so the three arguments are
  // the flags, the separator and the name. Escapes in a quoted string are already undone.
  EXPECT_EQ(list.args[0].items.at(1).text, "\\Sent");
  EXPECT_EQ(list.args[2].text, "Sent \"old\"");

  Response search = parse_response("* SEARCH 3 9 12");
  ASSERT_EQ(search.args.size(), 3u);
  EXPECT_EQ(search.args[2].number(), 12u);

  // A continuation is handed on as received; its base64 is not decoded at this level.
  Response cont = parse_response("+ eyJzdGF0dXMiOiI0MDEifQ==");
  EXPECT_EQ(cont.kind, Response::Kind::Continuation);
  EXPECT_EQ(cont.text, "eyJzdGF0dXMiOiI0MDEifQ==");
}

TEST(ImapResponse, BodySectionLiteralIsKeptByteForByte) {
  // The body holds what would end or confuse a list if it were read as syntax: both parentheses, a
  // lone quote and something that looks like another literal. Only the announced byte count may
  // decide where it ends.
  std::string body = "Subject: x\r\n\r\n) ( \" {3}\r\n";
  Response r =
      parse_response("* 1 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")");
  const auto& items = r.args.at(0).items;
  // Four items: UID, 7, BODY[] and the content. The brackets belong to the name and do not start a
  // token of their own.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].text, "BODY[]");
  EXPECT_EQ(items[3].text, body);
}

TEST(ImapResponse, BoundsAreRefusedWithoutAllocating) {
  // trailing_literal_size reports what a line announces and does not judge whether it is too much.
  // 10^12 fits into 64 bits and is returned, the 23-digit number does not fit and throws, and a
  // line without a literal at its end gives an empty result.
  EXPECT_EQ(trailing_literal_size("* 1 FETCH (BODY[] {1000000000000}"), 1000000000000ull);
  EXPECT_THROW(trailing_literal_size("* 1 FETCH (BODY[] {99999999999999999999999}"), ParseError);
  EXPECT_FALSE(trailing_literal_size("a1 OK done"));
  // A literal announced larger than the bytes at hand is refused, not read past the end.
  EXPECT_THROW(parse_response("* 1 FETCH (BODY[] {1000000000000}\r\nabc)"), ParseError);
  // This is 2^64, the first value that no longer fits; arithmetic without an overflow check would
  // wrap it to 0 and accept an empty literal.
  EXPECT_THROW(parse_response("* 1 FETCH (BODY[] {18446744073709551616}\r\nabc)"), ParseError);

  // In the case with 99 closing parentheses the list opened before X takes part in the count: 101
  // are opened and 100 closed, so one remains open. The EXISTS number has eleven digits and
  // exceeds 32 bits.
  struct Case {
    std::string wire;
    bool ok;
  } cases[] = {
      {"* 1 FETCH (X " + std::string(60, '(') + std::string(60, ')') + ")", true},
      // Deeper than the bound: stepped over, not built; it must still close.
      {"* 1 FETCH (X " + std::string(100, '(') + std::string(100, ')') + ")", true},
      {"* 1 FETCH (X " + std::string(100, '(') + std::string(99, ')') + ")", false},
      {"* 1 FETCH (UID 4", false},
      {"* 1 FETCH (UID \"open", false},
      {"* 99999999999 EXISTS", false},
      {"a1 MAYBE", false},
  };
  for (const Case& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(parse_response(c.wire)) << c.wire;
    else
      EXPECT_THROW(parse_response(c.wire), ParseError) << c.wire;
  }
}

// Offsets count bytes from the start of the response. For input that simply ends, such as "* 1
// FETCH (UID 4", it is the full length, 16. An unclosed response code points at its "[", offset 5.
// A short literal points at its first data byte: "{" is at 18, and 23 follows after "{5}" and the
// line end.
TEST(ImapResponse, AParseErrorNamesWhereReadingStopped) {
  struct Case {
    std::string wire;
    std::string reason;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"* 1 FETCH (UID 4", "unclosed list", 16},
      {"* 1 FETCH (X \"open", "unterminated quoted string", 18},
      {"* 1 FETCH (X " + std::string(70, '('), "unclosed list",
       13 + 70},  // stepped over beyond the depth bound
      {"*1 EXISTS", "expected a space after '*'", 1},
      {"a1 MAYBE so", "tagged response without OK, NO or BAD", 8},
      {"a1", "expected a status after the tag", 2},
      {"* OK [ALERT unclosed", "unclosed response code", 5},
      {"* 1 FETCH (BODY[] {5}\r\nabc)", "literal shorter than announced", 23},
  };
  for (const Case& c : cases) {
    try {
      parse_response(c.wire);
      ADD_FAILURE() << "read: " << c.wire;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), c.reason) << c.wire;
      EXPECT_EQ(e.offset(), c.offset) << c.wire;
    }
  }
  try {
    trailing_literal_size("* 1 FETCH (BODY[] {99999999999999999999999}");
    ADD_FAILURE();
  } catch (const ParseError& e) {
    // When the size itself cannot be read, the offset is that of the opening "{", here 18.
    EXPECT_EQ(e.offset(), 18u);
  }
}

// Unusual but legal field forms in one envelope: the subject is an 11-byte literal with
// parentheses in it, From is NIL, and To holds only the two markers that open and close a group
// with no members.
TEST(ImapEnvelope, LiteralSubjectNilFromAndEmptyGroup) {
  Envelope e = fetch_envelope(
      "* 3 FETCH (UID 42 FLAGS (\\Seen) INTERNALDATE \"01-Dec-2026 10:00:00 +0100\" ENVELOPE "
      "(\"Tue, 1 Dec 2026 10:00:00 +0100\" {11}\r\nHello (you) NIL NIL NIL "
      "((\"undisclosed-recipients\" NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "
      "((\"=?utf-8?q?J=C3=B6rg?=\" NIL \"joerg\" \"example.org\")) NIL NIL \"<m1@example.org>\") "
      "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 12 1 NIL NIL NIL NIL))");
  EXPECT_EQ(e.uid, 42u);
  EXPECT_EQ(e.seq, 3u);
  // The wire has "\Seen"; flags compare without regard to case.
  EXPECT_TRUE(e.has_flag("\\seen"));
  EXPECT_EQ(e.subject, "Hello (you)");
  EXPECT_TRUE(e.from.empty());
  EXPECT_FALSE(first_address(e.from));
  // An address with a NIL host opens a group and one with four NILs closes it. Neither is a
  // mailbox, so no first address is found.
  EXPECT_FALSE(first_address(e.to));
  ASSERT_EQ(e.cc.size(), 1u);
  EXPECT_EQ(e.cc[0].name, "Jörg");
  EXPECT_EQ(first_address(e.cc), "joerg@example.org");
  EXPECT_EQ(e.message_id, "<m1@example.org>");
  EXPECT_EQ(e.in_reply_to, "");
  // 10:00 at +0100 is 09:00 UTC; the offset has to be subtracted.
  EXPECT_EQ(e.date, 1796115600);  // 2026-12-01 09:00:00 UTC
  EXPECT_FALSE(e.has_attach);
}

// The envelope's own date wins if it can be read, then INTERNALDATE, then 0. The second case also
// has a day padded with a space, and the last one a date without weekday and seconds, where EST is
// five hours behind UTC: 04:00 becomes 09:00.
TEST(ImapEnvelope, DateFallsBackToInternalDateThenZero) {
  // The date is inserted as it stands, so the caller passes NIL or a string with its quotes. An
  // empty `internal` leaves the INTERNALDATE item out altogether.
  auto with_date = [](const std::string& date, const std::string& internal) {
    std::string items = "* 1 FETCH (UID 1 ";
    if (!internal.empty()) items += "INTERNALDATE \"" + internal + "\" ";
    items += "ENVELOPE (" + date + " \"s\" NIL NIL NIL NIL NIL NIL NIL NIL))";
    return fetch_envelope(items).date;
  };
  EXPECT_EQ(with_date("\"someday soon\"", "01-Dec-2026 10:00:00 +0100"), 1796115600);
  EXPECT_EQ(with_date("NIL", " 1-Dec-2026 09:00:00 +0000"), 1796115600);
  EXPECT_EQ(with_date("\"garbage\"", ""), 0);
  EXPECT_EQ(with_date("\"1 Dec 2026 04:00 EST\"", ""), 1796115600);
}

TEST(ImapEnvelope, HeaderTextDecodesToUtf8) {
  // The rules behind the less obvious rows: bytes that are not valid UTF-8 are read as a
  // single-byte charset; white space between two encoded words disappears, but stays before plain
  // text; adjacent words have their bytes joined before conversion, or a split character would be
  // lost; an unknown charset still yields its ASCII text; base64 without padding is accepted; a
  // folded line becomes one space. The "e" stands in a literal of its own because it would
  // otherwise extend the hex escape before it.
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"=?UTF-8?B?R3LDvMOfZQ==?=", "Grüße"},
      {"=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=", "Grüße aus Köln"},
      {"Gr\xFC\xDF"
       "e",
       "Grüße"},
      {"Grüße", "Grüße"},
      {"=?utf-8?q?a?= =?utf-8?q?b?= c", "ab c"},
      // A character split across two encoded words.
      {"=?UTF-8?B?R3LD?= =?UTF-8?B?vMOfZQ==?=", "Grüße"},
      {"=?windows-1252?Q?=80uro?=", "€uro"},
      {"=?x-unknown?Q?abc?=", "abc"},
      {"Re: =?UTF-8?B?bm90IGJhc2U2NA?= folded\r\n line", "Re: not base64 folded line"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_header_text(c.raw), c.want) << c.raw;
}

// A sender written as one encoded word holding "Name <address>": the servers put the word in the
// local part and add a host of their own, or none.
TEST(ImapEnvelope, ASenderInOneEncodedWordIsDecoded) {
  const std::string word = "\"=?utf-8?B?QW5uYSBNw7xsbGVyIDxhbm5hQGV4YW1wbGUub3JnPg==?=\"";
  // The NIL host is the hard case, since an address without a host normally opens a group; here it
  // must still give a sender. With the other three the host is discarded in favour of the address
  // inside the encoded word.
  for (const std::string host :
       {"\"MISSING_DOMAIN\"", "\"unspecified-domain\"", "\"mail.example.net\"", "NIL"}) {
    const Envelope e = fetch_envelope("* 1 FETCH (UID 1 ENVELOPE (NIL \"s\" ((NIL NIL " + word + " " + host +
                                      ")) NIL NIL ((NIL NIL \"bob\" \"example.org\")) NIL NIL NIL NIL))");
    ASSERT_EQ(e.from.size(), 1u) << host;
    EXPECT_EQ(e.from[0].name, "Anna Müller") << host;
    EXPECT_EQ(e.from[0].email(), "anna@example.org") << host;
    EXPECT_EQ(e.to.at(0).email(), "bob@example.org");
  }
  // A group's opening marker and an ordinary encoded local part stay as they are.
  const Envelope group = fetch_envelope(
      "* 1 FETCH (UID 1 ENVELOPE (NIL \"s\" ((NIL NIL \"team\" NIL) (NIL NIL \"=?utf-8?q?x?=\" "
      "\"h.example\") (NIL NIL NIL NIL)) "
      "NIL NIL NIL NIL NIL NIL NIL))");
  // "team" opens the group and is not counted, which leaves one member. Its decoded local part
  // contains no "<address>", so the encoded form is kept together with its real host.
  ASSERT_EQ(group.from.size(), 1u);
  EXPECT_EQ(group.from[0].email(), "=?utf-8?q?x?=@h.example");
}

TEST(ImapEnvelope, BodyStructureNestingBounded) {
  std::string part = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  // Builds the text part inside `depth` multipart levels. Eight levels are within the bound and
  // must be read normally.
  auto nested = [&](int depth) {
    std::string s = part;
    for (int i = 0; i < depth; ++i) s = "(" + s + " \"mixed\")";
    return "* 1 FETCH (UID 1 BODYSTRUCTURE " + s + ")";
  };
  EXPECT_NO_THROW(fetch_envelope(nested(8)));
  EXPECT_EQ(fetch_envelope(nested(8)).unreadable, "");

  // Past the bound the structure is stepped over unread, strings with parentheses and literals
  // included, and the items after it are still read: only the attachment state is lost.
  for (int depth : {100, 303}) {
    // Parentheses inside the quoted name and inside the 3-byte literal ")x)" do not balance.
    // Stepping over the structure by counting every parenthesis would stop in the wrong place and
    // lose the FLAGS and ENVELOPE behind it.
    std::string deep = "(\"application\" \"pdf\" (\"name\" \"a(b.pdf\") NIL {3}\r\n)x) \"base64\" 9 NIL)";
    for (int i = 0; i < depth; ++i) deep = "(" + deep + " \"mixed\")";
    const Envelope e =
        fetch_envelope("* 1 FETCH (UID 7 BODYSTRUCTURE " + deep +
                       " FLAGS (\\Seen) ENVELOPE (NIL \"deep\" NIL NIL NIL NIL NIL NIL NIL \"<d@x>\"))");
    EXPECT_EQ(e.uid, 7u) << depth;
    EXPECT_EQ(e.subject, "deep");
    EXPECT_EQ(e.message_id, "<d@x>");
    EXPECT_TRUE(e.has_flag("\\Seen"));
    // The part is a named PDF of 9 bytes, which would count as an attachment if it were read.
    // False here means that the structure is unknown, so it has to be seen together with
    // unreadable.
    EXPECT_FALSE(e.has_attach);
    EXPECT_EQ(e.unreadable, "body parts nested too deeply");
  }
  // An ENVELOPE of the wrong shape degrades the message the same way; a list never closed is
  // still an unreadable response.
  const Envelope bad = fetch_envelope("* 1 FETCH (UID 8 FLAGS () ENVELOPE (NIL \"short\"))");
  EXPECT_EQ(bad.uid, 8u);
  EXPECT_EQ(bad.subject, "");
  EXPECT_EQ(bad.unreadable, "ENVELOPE is not a list of ten");
  // 201 lists are opened and one is closed. Stepping over depth does not excuse a missing end,
  // because the end of the response could not be found.
  EXPECT_THROW(parse_response("* 1 FETCH (UID 1 BODYSTRUCTURE " + std::string(200, '(') + ")"), ParseError);
}

// The cases together fix the rule: a part with a name counts even when it is inline, an attached
// message counts without a name, an inline image known only by its Content-ID does not, and a part
// of 0 bytes does not even when it is named and marked as an attachment.
TEST(ImapEnvelope, AttachmentRule) {
  const std::string text =
      "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 120 4 NIL NIL NIL NIL)";
  struct Case {
    const char* name;
    std::string structure;
    bool want;
  } cases[] = {
      {"text only", text, false},
      {"text + pdf",
       "(" + text +
           "(\"application\" \"pdf\" (\"name\" \"offer.pdf\") NIL NIL \"base64\" 5120 NIL "
           "(\"attachment\" (\"filename\" \"offer.pdf\")) NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL "
           "NIL)",
       true},
      {"inline image with Content-ID, no name",
       "(" + text +
           "(\"image\" \"png\" NIL \"<logo@x>\" NIL \"base64\" 2048 NIL (\"inline\" NIL) NIL NIL) "
           "\"related\")",
       false},
      {"named inline image",
       "(" + text +
           "(\"image\" \"png\" (\"name\" \"photo.png\") \"<p@x>\" NIL \"base64\" 2048 NIL (\"inline\" "
           "(\"filename\" \"photo.png\")) NIL NIL) \"mixed\")",
       true},
      {"attached message/rfc822",
       "(" + text +
           "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL "
           "NIL) " +
           text + " 9 NIL (\"attachment\" NIL) NIL NIL) \"mixed\")",
       true},
      {"named 0-byte part",
       "(" + text +
           "(\"application\" \"octet-stream\" (\"name\" \"empty.bin\") NIL NIL \"base64\" 0 NIL "
           "(\"attachment\" (\"filename\" \"empty.bin\")) NIL NIL) \"mixed\")",
       false},
  };
  for (const Case& c : cases) {
    Envelope e = fetch_envelope("* 1 FETCH (UID 1 BODYSTRUCTURE " + c.structure + ")");
    EXPECT_EQ(e.has_attach, c.want) << c.name;
  }
}

TEST(ImapWriter, ModifiedUtf7) {
  // Each pair is checked in both directions, so the wire form must be exactly the one the encoder
  // produces. "&" is the escape character and is written "&-". The last row lies outside the
  // 16-bit range and needs a surrogate pair.
  struct Case {
    const char* wire;
    const char* utf8;
  } round_trips[] = {
      {"Entw&APw-rfe", "Entwürfe"},     {"&-", "&"}, {"&ZeVnLIqe-", "日本語"}, {"INBOX/Sent", "INBOX/Sent"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : round_trips) {
    EXPECT_EQ(decode_mutf7(c.wire), c.utf8) << c.wire;
    EXPECT_EQ(encode_mutf7(c.utf8), c.wire) << c.utf8;
  }
  // Names that break the encoding, for example by a missing "-" at the end or by raw 8-bit
  // characters. decode_mutf7 reports this with an empty result, and folder_name_from_wire then
  // returns the wire name unchanged, so that the folder can still be shown and addressed.
  for (const char* bad : {"&Jjo", "&AGE-", "&2D0-", "Entwürfe"}) {
    EXPECT_FALSE(decode_mutf7(bad)) << bad;
    EXPECT_EQ(folder_name_from_wire(bad), bad);
  }
  // F5 to FF never start a character: each such byte, and each byte it would have swallowed,
  // is one replacement character.
  for (std::string bad : {"\xF5\x80\x80", "\xF7\xBF\xBF\xBF", "\xFF", "a\xF8\x88\x80\x80\x80"}) {
    // Builds the expected name: a leading "a" is kept, and each byte after it becomes one U+FFFD.
    // For the last input that is "a" and five replacement characters. Both names are compared in
    // encoded form, since the replacement happens inside the encoder.
    std::string replaced = bad[0] == 'a' ? "a" : "";
    for (std::size_t i = replaced.size(); i < bad.size(); ++i) replaced += "\xEF\xBF\xBD";
    EXPECT_EQ(encode_mutf7(bad), encode_mutf7(replaced)) << bad.size();
  }
}

// Returns the message of the ImapError that f throws and checks on the way that it is a
// BadArgument, a refusal of the caller's input. If nothing is thrown, "(no error)" fails the
// comparison at the call.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const ImapError& e) {
    EXPECT_EQ(e.kind(), ImapErrorKind::BadArgument);
    return e.what();
  }
  return "(no error)";
}

TEST(ImapWriter, FolderAndSearchArgumentsCannotAddCommands) {
  EXPECT_EQ(folder_argument("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(folder_argument("INBOX"), "\"INBOX\"");
  EXPECT_EQ(folder_argument("Entwürfe"), "\"Entw&APw-rfe\"");
  // With true the name is taken as already being in wire form and is only quoted. Encoding it
  // would turn "&" into "&-" and name another folder.
  EXPECT_EQ(folder_argument("&Jjo", true), "\"&Jjo\"");
  const char* folder_refusal = "refusing a folder name with a line break or NUL character";
  // A line break inside the argument would end the command, and the rest would be read as a
  // command of its own. Quoting does not help against that, so the name is refused.
  EXPECT_EQ(error_text([] { folder_argument("x\r\na2 DELETE INBOX"); }), folder_refusal);
  // The length is given because construction from a plain C string would stop at the NUL and test
  // just "x".
  EXPECT_EQ(error_text([] { folder_argument(std::string("x\0y", 3)); }), folder_refusal);

  CommandPieces ascii = search_text_command("say \"hi\"");
  ASSERT_EQ(ascii.size(), 1u);
  EXPECT_EQ(ascii[0].bytes, "UID SEARCH TEXT \"say \\\"hi\\\"\"");
  CommandPieces utf8 = search_text_command("Grüße");
  // Non-ASCII text needs the CHARSET prefix and a separate piece marked as a literal. The piece
  // holds the bare text; the size announcement is not part of it, because its form depends on
  // whether the server has LITERAL+.
  ASSERT_EQ(utf8.size(), 2u);
  EXPECT_EQ(utf8[0].bytes, "UID SEARCH CHARSET UTF-8 TEXT ");
  EXPECT_TRUE(utf8[1].literal);
  EXPECT_EQ(utf8[1].bytes, "Grüße");
  for (std::string bad : {std::string("a\0b", 3), std::string("a\r\nb"), std::string("a\nb")})
    EXPECT_EQ(error_text([&] { search_text_command(bad); }), "unsupported search text");
  // A header search: the desk's own field name, the value sent like a search text.
  EXPECT_EQ(search_header_command("Message-ID", "<a\"b@x>")[0].bytes,
            "UID SEARCH HEADER Message-ID \"<a\\\"b@x>\"");
  EXPECT_EQ(error_text([] { search_header_command("Message-ID", "<a\r\nb>"); }), "unsupported search text");
  // The field name is written without quotes, so an empty name, a space or a colon would change
  // the shape of the command and is refused.
  for (const char* field : {"", "Message ID", "To:"})
    EXPECT_EQ(error_text([&] { search_header_command(field, "x"); }), "unsupported header name") << field;
}

TEST(ImapWriter, UidSetsAreRangesAndSplitUnderTheLimit) {
  // Input is sorted and duplicates are dropped before runs are folded; a run of two already
  // becomes a range, as in 9:10.
  EXPECT_EQ(uid_set({5, 1, 2, 3, 3, 9, 10}), "1:3,5,9:10");
  EXPECT_EQ(uid_set({}), "");

  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 1; u <= 3000; u += 2) uids.push_back(u);  // no runs: 1500 single UIDs
  // A third of the full length, rounded up. The 1500 odd numbers take 5445 digits and 1499 commas,
  // 6944 characters, so the budget is 2315. Filling each set as far as it goes gives three sets of
  // 2314 characters; the two commas at the cuts are dropped.
  std::size_t budget = (uid_set(uids).size() + 2) / 3;
  std::vector<std::string> sets = split_uid_set(uids, budget);
  ASSERT_EQ(sets.size(), 3u);
  std::string joined;
  for (const std::string& s : sets) {
    EXPECT_LE(s.size(), budget);
    joined += (joined.empty() ? "" : ",") + s;
  }
  // Joining the sets again with commas must restore the full set, so no UID was lost, repeated or
  // cut in two at a boundary.
  EXPECT_EQ(joined, uid_set(uids));
}

}  // namespace
}  // namespace taveno::mail::imap
