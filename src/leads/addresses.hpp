#pragma once
// Lead addresses as the pipeline stores them: trimmed, fully lower-cased, and plausible enough
// to be worth a row. The test is deliberately loose; starting a sequence checks again, harder.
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
// the touch was claimed.
bool is_plain_lead_address(std::string_view address) noexcept;

// What starting, resuming or re-planning a sequence answers when its lead's address is not one
// plain address.
inline constexpr const char* kUnreadableAddressText =
    "This buyer's email address can't be read, so nothing would reach them. Fix the address on the buyer "
    "first.";

}  // namespace taveno::leads

namespace taveno::leads {

// True when `address` stands in `text` as a whole address: the byte before it is no local-part
// character, and the byte after it is no letter, digit or "-", nor a "." followed by one. So a
// notice about joan@acme.test does not name an@acme.test, nor does one about an@acme.test.example,
// while "<an@acme.test>:", "rfc822; an@acme.test" and a sentence ending "an@acme.test." do.
// Bytes are compared as they are: callers pass both texts lower-cased. An empty address is never
// named.
bool mentions_address(std::string_view text, std::string_view address) noexcept;

}  // namespace taveno::leads
