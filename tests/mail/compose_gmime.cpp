/*
 * Parses a message with GMime and flattens the outcome into a ParsedMessage of plain strings.
 * parse_with_gmime reads the headers itself, then passes the result's address to a walk over the
 * MIME tree, during which collect_attachment appends to it. No GMime object leaves these
 * functions: text and bytes are copied before the object that owns them is released.
 */
#include "compose_gmime.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace taveno::mail::compose::testing {
namespace {

// A null list gives no mailboxes. Group entries are skipped, and their members are not looked
// into.
std::vector<Mailbox> mailboxes(InternetAddressList* list) {
  std::vector<Mailbox> out;
  if (!list) return out;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* name = internet_address_get_name(a);
    out.push_back({name ? name : "", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))});
  }
  return out;
}

// Pushes once to each of the four attachment lists, an empty string where a value is missing, so
// one index means the same file in all of them.
void collect_attachment(GMimeObject*, GMimeObject* part, gpointer data) {
  if (!GMIME_IS_PART(part)) return;
  if (!g_mime_part_is_attachment(GMIME_PART(part))) return;
  auto* result = static_cast<ParsedMessage*>(data);
  auto text = [](const char* value) { return std::string(value ? value : ""); };
  result->attachment_names.push_back(text(g_mime_part_get_filename(GMIME_PART(part))));
  result->attachment_filenames.push_back(
      text(g_mime_object_get_content_disposition_parameter(part, "filename")));
  result->attachment_type_names.push_back(text(g_mime_object_get_content_type_parameter(part, "name")));
  std::string bytes;
  if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part))) {
    GMimeStream* out = g_mime_stream_mem_new();
    // Writing the wrapper out undoes the transfer encoding. The byte array belongs to the stream,
    // so it is copied before the unref.
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
    g_object_unref(out);
  }
  result->attachment_bytes.push_back(std::move(bytes));
}

}  // namespace

ParsedMessage parse_with_gmime(const std::string& message) {
  static std::once_flag once;
  // GMime must be initialised before its first use, whichever test parses first.
  std::call_once(once, [] { g_mime_init(); });
  ParsedMessage result;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  // Without a message, parsed stays false and the other fields stay empty.
  if (msg) {
    result.parsed = true;
    result.from = mailboxes(g_mime_message_get_from(msg));
    result.to = mailboxes(g_mime_message_get_to(msg));
    result.cc = mailboxes(g_mime_message_get_cc(msg));
    const char* subject = g_mime_message_get_subject(msg);
    result.subject = subject ? subject : "";
    const char* bcc = g_mime_object_get_header(GMIME_OBJECT(msg), "Bcc");
    result.bcc_header = bcc ? bcc : "";
    const char* in_reply_to = g_mime_object_get_header(GMIME_OBJECT(msg), "In-Reply-To");
    result.in_reply_to = in_reply_to ? in_reply_to : "";
    g_mime_message_foreach(msg, collect_attachment, &result);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return result;
}

}  // namespace taveno::mail::compose::testing
