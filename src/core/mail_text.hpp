#pragma once
// Plain rules about mail bodies and sender addresses.
#include <string>
#include <string_view>

namespace taveno::core {

// The part of a plain-text body written by its sender: the lines before the first line that,
// ignoring its leading white space, begins with ">", "-----Original Message", 32 underscores,
// "From: " or "Sent from ", or begins with "On " and holds "wrote:" later on. Case-sensitive.
// CR LF line ends come back as LF; the result is trimmed of white space at both ends.
std::string strip_quoted_history(std::string_view body);

// True when the local part (the text before the first "@", or the whole text without one)
// contains one of the fixed automated-sender markers ("noreply", "mailer-daemon", "digest"...).
// Letter case counts: callers pass lower-cased addresses.
bool is_automated_sender(std::string_view address) noexcept;

}  // namespace taveno::core
