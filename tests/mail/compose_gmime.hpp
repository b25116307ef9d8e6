#pragma once
// What GMime, an independent MIME reader, makes of a written message: the mailboxes of From,
// To and Cc, the subject, In-Reply-To and the attachments' names and content.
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
  std::vector<std::string> attachment_names;       // as a reader shows them
  std::vector<std::string> attachment_filenames;   // Content-Disposition's filename, decoded
  std::vector<std::string> attachment_type_names;  // Content-Type's name, decoded
  std::vector<std::string> attachment_bytes;       // the content, transfer encoding undone
  std::string in_reply_to;                         // unfolded
  std::string bcc_header;                          // raw, empty when none
};

ParsedMessage parse_with_gmime(const std::string& message);

}  // namespace taveno::mail::compose::testing
