#pragma once
// What GMime, an independent MIME reader, makes of a written message: the mailboxes of From,
// To and Cc, the subject and the attachment file names.
#include <string>
#include <vector>

namespace taveno::mail::compose::testing {

struct Mailbox {
  std::string name;
  std::string address;
};

struct ParsedMessage {
  bool parsed = false;
  std::vector<Mailbox> from, to, cc;
  std::string subject;
  std::vector<std::string> attachment_names;
  std::string bcc_header;  // raw, empty when none
};

ParsedMessage parse_with_gmime(const std::string& message);

}  // namespace taveno::mail::compose::testing
