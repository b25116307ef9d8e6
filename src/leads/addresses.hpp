#pragma once
// Lead addresses as the pipeline stores them: trimmed, fully lower-cased, and plausible enough
// to be worth a row. The test is deliberately loose; starting a sequence checks again, harder.
#include <cstddef>
#include <string>
#include <string_view>

namespace taveno::leads {

// The address as stored: white space trimmed from both ends, then full Unicode lower case.
std::string normalise_address(std::string_view address);

// True when, lengths counted in UTF-8 bytes, the trimmed address is 1 to 254 bytes, holds no
// white space, splits at its first "@" into a local part of 1 to 64 bytes and a domain with no
// further "@", and the domain splits at its first dot into a non-empty head and a non-empty
// rest that does not begin with a dot. A trailing dot after a second label passes.
bool looks_like_email(std::string_view address) noexcept;

// True when the text, white space trimmed from both ends, is one plain address that mail can
// start from: valid UTF-8; no white space, control character or NUL; none of the characters
// that split or quote an address list or header (, ; " < > : ( ) [ ] \); exactly one "@" with
// a local part of 1 to 64 bytes before it; and a domain of labels joined by dots, at least two,
// none empty. Every road that hands a lead's address to the sender asks this first: a comma
// turns one recipient into two, and a NUL or line break is refused by the sender only after
// the touch was claimed. A hidden or look-alike character refuses it too, and so does a domain
// beyond ASCII that has no ASCII form.
bool is_plain_lead_address(std::string_view address) noexcept;

// True when the address holds a character no one types on purpose: an invisible format
// character (zero-width space, direction override) or a full-width look-alike letter.
bool has_hidden_or_look_alike(std::string_view address) noexcept;

// The address as it goes on the wire: a domain beyond ASCII in its ASCII ("xn--") form, the
// local part as it stands. Unchanged when the domain is ASCII or has no ASCII form.
std::string sendable_address(std::string_view address);

// What adding a lead answers for an address with a hidden or look-alike character.
inline constexpr const char* kHiddenCharacterText =
    "This address holds a hidden or look-alike character (such as a zero-width space, a direction mark or a "
    "full-width letter), so no mail server would take it. Type the address again by hand.";

// What starting, resuming or re-planning a sequence answers when its lead's address is not one
// plain address.
inline constexpr const char* kUnreadableAddressText =
    "This buyer's email address can't be read, so nothing would reach them. Fix the address on the buyer "
    "first.";

}  // namespace taveno::leads

namespace taveno::leads {

// Where an address can begin in a text: at its start, or after a byte that carries no local part
// on. Letters, digits, non-ASCII bytes and ".", "_", "-", "+" carry it on, as does an apostrophe
// after a letter; every other mark (quotes, backquotes, braces, "=", "*", "<", ":") is how
// notices set an address apart.
bool address_may_start_at(std::string_view text, std::size_t pos) noexcept;
// Where an address can end: at the text's end, or before a byte that is no letter, digit or "-",
// nor a "." followed by one.
bool address_may_end_at(std::string_view text, std::size_t end) noexcept;

// True when `address` stands in `text` as a whole address, between a place it may start and one
// it may end. So a notice about joan@acme.test does not name an@acme.test, nor does one about
// an@acme.test.example, while "<an@acme.test>:", "'an@acme.test'", "to=an@acme.test," and a
// sentence ending "an@acme.test." do. Bytes are compared as they are: callers pass both texts
// lower-cased. An empty address is never named.
bool mentions_address(std::string_view text, std::string_view address) noexcept;

}  // namespace taveno::leads
