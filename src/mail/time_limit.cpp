/*
 * Joins label and limit into the timeout sentence, so "Sign-in" and 20 begin "Sign-in did not
 * finish within 20s."
 */
#include "mail/time_limit.hpp"

namespace taveno::mail {

std::string time_limit_text(std::string_view label, int seconds) {
  return std::string(label) + " did not finish within " + std::to_string(seconds) +
         "s. The mail server took the connection and then went quiet.";
}

}  // namespace taveno::mail
