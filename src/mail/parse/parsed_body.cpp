#include "mail/parse/parsed_body.hpp"

#include "core/app_error.hpp"

namespace taveno::mail::parse {

void init_mime_parser() {}

ParsedBody parse_message_source(std::string_view) {
  throw core::AppError::imap("cannot parse email message");
}

std::vector<FetchedAttachment> message_attachments(std::string_view) {
  throw core::AppError::imap("cannot parse email message");
}

std::vector<AttachmentMeta> message_attachment_meta(std::string_view) {
  throw core::AppError::imap("cannot parse email message");
}

std::string body_html_to_text(const std::optional<std::string>&, const std::optional<std::string>&) {
  return {};
}

std::string clean_attachment_filename(std::string_view) {
  return "attachment";
}

std::string serialize_attachment_meta(const std::vector<AttachmentMeta>&) {
  return "[]";
}

std::string text_to_html(std::string_view) {
  return {};
}

std::string html_to_text(std::string_view) {
  return {};
}

std::string choose_unsubscribe(std::string_view) {
  return {};
}

}  // namespace taveno::mail::parse
