#pragma once
// The sentence the user reads when a mail server took the connection and then stopped answering
// before a step's time limit.
#include <string>
#include <string_view>

namespace taveno::mail {

// "LABEL did not finish within Ns. The mail server took the connection and then went quiet."
// The seconds are the nominal limit, also when a test scaled the deadline.
std::string time_limit_text(std::string_view label, int seconds);

}  // namespace taveno::mail
