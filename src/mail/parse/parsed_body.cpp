// Reading a raw message with GMime: the library gives the part tree, transfer decoding,
// charsets, RFC 2047/2231 words and address lists; which parts are the text body, the HTML
// body and the attachments, and everything the store keeps from them, is decided here.
#include "mail/parse/parsed_body.hpp"
#include "mail/imap/envelope.hpp"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/charset.hpp"
#include "core/text.hpp"
#include "mail/parse/parse_internal.hpp"

namespace taveno::mail::parse {

namespace {

constexpr const char* kCannotParse = "cannot parse email message";

// Deeper containers than this are not entered: no real mail nests so far, and the walk over
// the tree must not run out of stack on a hostile one.
constexpr int kMaxNesting = 4096;

GMimeParserOptions* g_parser_options = nullptr;
std::once_flag g_init_once;

struct GObjectUnref {
  void operator()(void* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
using MessagePtr = std::unique_ptr<GMimeMessage, GObjectUnref>;
using StreamPtr = std::unique_ptr<GMimeStream, GObjectUnref>;

bool iequals(const char* a, std::string_view b) noexcept {
  return a != nullptr && core::ascii_iequals(a, b);
}

std::string_view view_or_empty(const char* text) noexcept {
  return text == nullptr ? std::string_view{} : text;
}

// The message's raw header value of the last header named `name`; nothing when none.
std::optional<std::string> last_raw_header(GMimeObject* object, std::string_view name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (headers == nullptr) return std::nullopt;
  std::optional<std::string> value;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (header != nullptr && iequals(g_mime_header_get_name(header), name)) {
      value = std::string(view_or_empty(g_mime_header_get_raw_value(header)));
    }
  }
  return value;
}

bool has_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  return headers != nullptr && g_mime_header_list_contains(headers, name);
}

MessagePtr read_message(std::string_view raw) {
  init_mime_parser();
  StreamPtr stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  std::unique_ptr<GMimeParser, GObjectUnref> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  MessagePtr message(g_mime_parser_construct_message(parser.get(), g_parser_options));
  if (!message) throw core::AppError::imap(kCannotParse);
  return message;
}

bool is_type(GMimeObject* object, std::string_view type, std::string_view subtype) {
  GMimeContentType* content_type = g_mime_object_get_content_type(object);
  if (content_type == nullptr) return false;
  return iequals(g_mime_content_type_get_media_type(content_type), type) &&
         (subtype.empty() || iequals(g_mime_content_type_get_media_subtype(content_type), subtype));
}

bool is_inline_media(GMimeObject* object) {
  return is_type(object, "image", "") || is_type(object, "audio", "") || is_type(object, "video", "");
}

bool is_text_plain(GMimeObject* object) {
  return GMIME_IS_PART(object) && is_type(object, "text", "plain");
}
bool is_text_html(GMimeObject* object) {
  return GMIME_IS_PART(object) && is_type(object, "text", "html");
}

// The declared file name: the Content-Disposition "filename" parameter, else the Content-Type
// "name" parameter (both with their RFC 2231 and RFC 2047 words decoded); empty when neither.
std::string declared_file_name(GMimeObject* object) {
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (name == nullptr || *name == '\0') name = g_mime_object_get_content_type_parameter(object, "name");
  return repair_utf8(view_or_empty(name));
}

// The Content-ID without white space and angle brackets around it; empty when none.
std::string content_id(GMimeObject* object) {
  std::string_view id = core::trim_white_space(view_or_empty(g_mime_object_get_header(object, "Content-ID")));
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return repair_utf8(id);
}

// type "/" subtype as declared; the type alone when the header names no subtype; `fallback`
// when the part has no Content-Type header.
std::string declared_mime_type(GMimeObject* object, std::string_view fallback) {
  if (!has_header(object, "Content-Type")) return std::string(fallback);
  const std::string raw(view_or_empty(g_mime_object_get_header(object, "Content-Type")));
  const std::string_view media = core::trim_white_space(std::string_view(raw).substr(0, raw.find(';')));
  if (!media.empty() && media.find('/') == std::string_view::npos) return repair_utf8(media);
  GMimeContentType* content_type = g_mime_object_get_content_type(object);
  if (content_type == nullptr) return std::string(fallback);
  std::string mime(view_or_empty(g_mime_content_type_get_media_type(content_type)));
  const std::string_view subtype = view_or_empty(g_mime_content_type_get_media_subtype(content_type));
  if (!subtype.empty()) {
    mime += '/';
    mime += subtype;
  }
  return repair_utf8(mime);
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (bytes == nullptr || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Converts `bytes` in `charset` to UTF-8. Bytes the charset does not define become U+FFFD; an
// unknown or missing charset reads the bytes as UTF-8 with the same repair.
std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string lower = core::ascii_lower(core::trim_white_space(charset));
  if (lower.empty() || lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii") {
    return repair_utf8(bytes);
  }
  const std::string name(lower);
  iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return repair_utf8(bytes);
  std::string out = core::iconv_replacing(cd, bytes);
  g_mime_iconv_close(cd);
  return repair_utf8(out);
}

// One parsed message with the decoded contents of its parts, each decoded once.
class Message {
 public:
  explicit Message(std::string_view raw) : message_(read_message(raw)) {}

  GMimeMessage* get() const noexcept { return message_.get(); }

  // The transfer-decoded bytes of a single part; for an attached message, its source.
  const std::string& contents(GMimeObject* object) {
    auto [it, inserted] = contents_.try_emplace(object);
    if (!inserted) return it->second;
    StreamPtr sink(g_mime_stream_mem_new());
    if (GMIME_IS_PART(object)) {
      GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
      if (wrapper != nullptr) g_mime_data_wrapper_write_to_stream(wrapper, sink.get());
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (inner != nullptr) {
        // Mail travels with CR LF line ends; the attached message is saved the same way.
        GMimeFormatOptions* format = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), format, sink.get());
        g_mime_format_options_free(format);
      }
    }
    it->second = stream_bytes(sink.get());
    return it->second;
  }

  // A part's contents as UTF-8 text, by its declared charset.
  std::string text(GMimeObject* object) {
    return to_utf8(contents(object),
                   view_or_empty(g_mime_object_get_content_type_parameter(object, "charset")));
  }

 private:
  MessagePtr message_;
  std::unordered_map<GMimeObject*, std::string> contents_;
};

using PartList = std::vector<GMimeObject*>;

struct BodyLists {
  PartList text;
  PartList html;
  PartList attachments;
};

std::vector<GMimeObject*> children(GMimeObject* object) {
  std::vector<GMimeObject*> parts;
  if (!GMIME_IS_MULTIPART(object)) return parts;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    if (GMimeObject* part = g_mime_multipart_get_part(multipart, i)) parts.push_back(part);
  }
  return parts;
}

// The text-body, HTML-body and attachment lists of a message (the JMAP body-structure walk of
// RFC 8621 section 4.1.4). A null list stands for one that this branch of an alternative no
// longer feeds. An attached message is a leaf.
void walk_parts(const PartList& parts, std::string_view multipart_type, bool in_alternative, PartList* html,
                PartList* text, PartList& attachments, int depth) {
  const std::size_t text_length = text != nullptr ? text->size() : 0;
  const std::size_t html_length = html != nullptr ? html->size() : 0;
  const bool had_text = text != nullptr;
  const bool had_html = html != nullptr;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    GMimeObject* part = parts[i];
    const bool multipart = GMIME_IS_MULTIPART(part);
    const bool attachment_disposition = iequals(g_mime_object_get_disposition(part), "attachment");
    const bool body_type = !multipart && (is_text_plain(part) || is_text_html(part) || is_inline_media(part));
    const bool is_inline = !attachment_disposition && body_type &&
                           (i == 0 || (multipart_type != "related" &&
                                       (is_inline_media(part) || declared_file_name(part).empty())));
    if (multipart) {
      if (depth >= kMaxNesting) continue;
      GMimeContentType* content_type = g_mime_object_get_content_type(part);
      const std::string subtype =
          core::ascii_lower(view_or_empty(g_mime_content_type_get_media_subtype(content_type)));
      walk_parts(children(part), subtype, in_alternative || subtype == "alternative", html, text, attachments,
                 depth + 1);
    } else if (is_inline) {
      if (multipart_type == "alternative") {
        if (is_text_plain(part)) {
          if (text != nullptr) text->push_back(part);
        } else if (is_text_html(part)) {
          if (html != nullptr) html->push_back(part);
        } else {
          attachments.push_back(part);
        }
        continue;
      }
      if (in_alternative) {
        if (is_text_plain(part)) html = nullptr;
        if (is_text_html(part)) text = nullptr;
      }
      if (text != nullptr) text->push_back(part);
      if (html != nullptr) html->push_back(part);
      if ((text == nullptr || html == nullptr) && is_inline_media(part)) attachments.push_back(part);
    } else {
      attachments.push_back(part);
    }
  }
  if (multipart_type == "alternative" && had_text && had_html && text != nullptr && html != nullptr) {
    // Only one of the two kinds was found: the other list shows the same parts.
    if (text_length == text->size() && html_length != html->size()) {
      for (std::size_t i = html_length; i < html->size(); ++i) text->push_back((*html)[i]);
    }
    if (html_length == html->size() && text_length != text->size()) {
      for (std::size_t i = text_length; i < text->size(); ++i) html->push_back((*text)[i]);
    }
  }
}

BodyLists body_lists(Message& message) {
  BodyLists lists;
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  if (root == nullptr) return lists;
  walk_parts({root}, "mixed", false, &lists.html, &lists.text, lists.attachments, 0);
  return lists;
}

// The name an attachment is listed under: its declared file name made safe, or "attachment-"
// and its number among the listed parts.
std::string attachment_file_name(GMimeObject* part, std::uint64_t number) {
  const std::string declared = declared_file_name(part);
  return declared.empty() ? "attachment-" + std::to_string(number) : clean_attachment_filename(declared);
}

std::string attachment_mime_type(GMimeObject* part) {
  return declared_mime_type(part, "application/octet-stream");
}

// Walks the listed attachments in order, numbering them from 1: multipart containers, empty
// parts and inline images (a Content-ID without a file name, shown by the HTML) are left out.
template <class Visit>
void for_each_listed_attachment(Message& message, const PartList& attachments, Visit&& visit) {
  std::uint64_t number = 0;
  for (GMimeObject* part : attachments) {
    if (GMIME_IS_MULTIPART(part)) continue;
    const std::string& bytes = message.contents(part);
    if (bytes.empty()) continue;
    if (declared_file_name(part).empty() && !content_id(part).empty()) continue;
    ++number;
    visit(attachment_file_name(part, number), attachment_mime_type(part), bytes);
  }
}

void render_addresses(InternetAddressList* list, std::vector<std::string>& entries, int depth) {
  if (list == nullptr || depth > kMaxNesting) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      render_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), entries,
                       depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const std::string addr =
        repair_utf8(view_or_empty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
    if (addr.empty()) continue;
    const std::string name = repair_utf8(view_or_empty(internet_address_get_name(address)));
    const std::string_view trimmed = core::trim_white_space(name);
    entries.push_back(trimmed.empty() ? addr : std::string(trimmed) + " <" + addr + ">");
  }
}

// The last header `name` of the message read as an address list: "Name <addr>" or the bare
// address for each mailbox, group members included, joined with ", ".
std::string last_address_header(GMimeMessage* message, std::string_view name) {
  const auto raw = last_raw_header(GMIME_OBJECT(message), name);
  if (!raw) return {};
  std::string unfolded;
  unfolded.reserve(raw->size());
  for (const char c : *raw) {
    if (c != '\r' && c != '\n') unfolded += c;
  }
  std::unique_ptr<InternetAddressList, GObjectUnref> list(
      internet_address_list_parse(g_parser_options, unfolded.c_str()));
  std::vector<std::string> entries;
  render_addresses(list.get(), entries, 0);
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

// Whether `text` (an iCalendar object) is a meeting request: it holds an event, and its first
// METHOD line is missing or says REQUEST.
bool is_request(std::string_view text) {
  if (text.find("BEGIN:VEVENT") == std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = core::trim_white_space(text.substr(pos, end - pos));
    if (line.starts_with("METHOD:")) {
      std::string value(core::trim_white_space(line.substr(7)));
      for (char& c : value) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return value == "REQUEST";
    }
    pos = end + 1;
  }
  return true;
}

// The texts of the message's own leaf parts (attached messages not entered) that `wanted`
// picks, in part order, decoded and with invalid UTF-8 replaced. Empty parts give nothing.
template <typename Wanted>
std::vector<std::string> own_part_texts(Message& message, Wanted wanted) {
  std::vector<std::string> texts;
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  if (root == nullptr) return texts;
  std::vector<std::pair<GMimeObject*, int>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [part, depth] = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(part)) {
      if (depth >= kMaxNesting) continue;
      auto inner = children(part);
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.emplace_back(*it, depth + 1);
      continue;
    }
    if (!wanted(part)) continue;
    const std::string& bytes = message.contents(part);
    if (!bytes.empty()) texts.push_back(repair_utf8(bytes));
  }
  return texts;
}

// The calendar texts of the message's own parts: every text/calendar part and every part whose
// file name ends in ".ics".
std::vector<std::string> calendar_part_texts(Message& message) {
  return own_part_texts(message, [](GMimeObject* part) {
    return is_type(part, "text", "calendar") || core::ascii_lower(declared_file_name(part)).ends_with(".ics");
  });
}

// "final-recipient" as "Final-Recipient".
std::string display_field_name(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return out;
}

// The message's own delivery-status parts (a delivery report's machine-readable part).
std::vector<std::string> delivery_status_part_texts(Message& message) {
  return own_part_texts(message, [](GMimeObject* part) {
    return is_type(part, "message", "delivery-status") || is_type(part, "message", "global-delivery-status");
  });
}

// Whether any of those texts is a meeting request, so that every flagged message is one the
// invitation bar can read.
bool carries_invite(Message& message) {
  for (const std::string& text : calendar_part_texts(message)) {
    if (is_request(text)) return true;
  }
  return false;
}

// The first text the parts give: a text or HTML part's text, another part's bytes when they
// are UTF-8 already.
std::optional<std::string> first_text_contents(Message& message, const PartList& parts) {
  for (GMimeObject* part : parts) {
    if (is_text_plain(part) || is_text_html(part)) return message.text(part);
    const std::string& bytes = message.contents(part);
    if (core::is_valid_utf8(bytes)) return bytes;
  }
  return std::nullopt;
}

// Replaces each "cid:" + identifier in `html` by the data URL of the attached part with that
// Content-ID. A longer identifier is tried before a shorter one it starts with, so cid:img10
// never becomes img1's picture followed by "0"; of equal identifiers the first part wins.
void inline_images(Message& message, const PartList& attachments, std::string& html) {
  struct Image {
    std::string id;
    std::string url;
  };
  std::vector<Image> images;
  for (GMimeObject* part : attachments) {
    if (GMIME_IS_MULTIPART(part)) continue;
    std::string id = content_id(part);
    if (id.empty()) continue;
    const std::string& bytes = message.contents(part);
    if (bytes.empty()) continue;
    images.push_back({std::move(id), "data:" + declared_mime_type(part, "image/png") + ";base64," +
                                         core::base64_encode(bytes)});
  }
  if (images.empty()) return;
  std::stable_sort(images.begin(), images.end(),
                   [](const Image& a, const Image& b) { return a.id.size() > b.id.size(); });
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = html.find("cid:", pos);
    if (hit == std::string::npos) break;
    const std::string_view rest = std::string_view(html).substr(hit + 4);
    const auto match = std::find_if(images.begin(), images.end(),
                                    [&](const Image& image) { return rest.starts_with(image.id); });
    if (match == images.end()) {
      out.append(html, pos, hit + 4 - pos);
      pos = hit + 4;
      continue;
    }
    out.append(html, pos, hit - pos);
    out += match->url;
    pos = hit + 4 + match->id.size();
  }
  out.append(html, pos, std::string::npos);
  html = std::move(out);
}

}  // namespace

void init_mime_parser() {
  std::call_once(g_init_once, [] {
    g_mime_init();
    g_parser_options = g_mime_parser_options_new();
    // 8-bit header text is tried as UTF-8 first and read as ISO-8859-1 last, which takes any
    // byte: the result never depends on the user's locale.
    const char* fallback[] = {"UTF-8", "ISO-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(g_parser_options, fallback);
    g_mime_parser_options_set_address_compliance_mode(g_parser_options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(g_parser_options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_rfc2047_compliance_mode(g_parser_options, GMIME_RFC_COMPLIANCE_LOOSE);
  });
}

ParsedBody parse_message_source(std::string_view raw) {
  Message message(raw);
  ParsedBody parsed;
  parsed.to_addrs = last_address_header(message.get(), "To");
  parsed.cc = last_address_header(message.get(), "Cc");
  if (const std::optional<std::string> from = last_raw_header(GMIME_OBJECT(message.get()), "From"))
    if (const std::optional<imap::Address> sender = imap::sender_in_one_encoded_word(*from)) {
      if (!sender->name.empty()) parsed.from_name = sender->name;
      parsed.from_addr = sender->email();
    }

  const BodyLists lists = body_lists(message);
  for_each_listed_attachment(
      message, lists.attachments,
      [&](const std::string& filename, const std::string& mime, const std::string& bytes) {
        parsed.attachments.push_back({filename, mime, bytes.size()});
      });
  parsed.has_attach = !parsed.attachments.empty();

  if (!lists.text.empty()) {
    GMimeObject* first = lists.text.front();
    if (is_text_plain(first))
      parsed.body_text = message.text(first);
    else if (is_text_html(first))
      parsed.body_text = html_to_text(message.text(first));
  }
  if (!parsed.body_text) parsed.body_text = first_text_contents(message, lists.text);
  // A report may say in its delivery-status part alone who it is about and what happened
  // (delayed, failed, with which status); its fields follow the text, so whoever reads the body
  // for bounces reads them too.
  for (const std::string& fields : delivery_status_part_texts(message)) {
    const std::string summary = delivery_status_summary(fields);
    if (summary.empty()) continue;
    std::string& text = parsed.body_text.emplace(parsed.body_text.value_or(""));
    if (!core::trim_white_space(text).empty()) text += "\n\n";
    text += summary;
  }
  if (!lists.html.empty()) {
    GMimeObject* first = lists.html.front();
    if (is_text_html(first))
      parsed.body_html = message.text(first);
    else if (is_text_plain(first))
      parsed.body_html = text_to_html(message.text(first));
  }
  if (!parsed.body_html) parsed.body_html = first_text_contents(message, lists.html);

  if (parsed.body_html && parsed.body_html->find("cid:") != std::string::npos) {
    inline_images(message, lists.attachments, *parsed.body_html);
  }

  const auto unsubscribe = last_raw_header(GMIME_OBJECT(message.get()), "List-Unsubscribe");
  parsed.unsubscribe = unsubscribe ? choose_unsubscribe(*unsubscribe) : std::string{};
  parsed.invite = carries_invite(message);
  return parsed;
}

std::string delivery_status_summary(std::string_view fields) {
  // Header-style fields in groups parted by blank lines: the message's own group first, then one
  // per recipient. Folded lines are unfolded; only the fields that tell what became of a
  // recipient are kept, in a fixed order.
  static constexpr std::string_view kKept[] = {"final-recipient", "original-recipient", "action", "status",
                                               "diagnostic-code"};
  std::string out;
  std::vector<std::pair<std::string, std::string>> group;
  const auto end_group = [&] {
    bool about_recipient = false;
    for (const auto& [name, value] : group)
      about_recipient =
          about_recipient || name == "final-recipient" || name == "original-recipient" || name == "action";
    if (about_recipient && !out.empty()) out += '\n';  // a blank line between two recipients
    if (about_recipient)
      for (std::string_view wanted : kKept)
        for (const auto& [name, value] : group)
          if (name == wanted) {
            out += display_field_name(name);
            out += ": ";
            out += value;
            out += '\n';
          }
    group.clear();
  };
  std::size_t pos = 0;
  while (pos <= fields.size()) {
    std::size_t eol = fields.find('\n', pos);
    if (eol == std::string_view::npos) eol = fields.size();
    std::string_view line = fields.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (core::trim_white_space(line).empty()) {
      end_group();
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !group.empty()) {
      group.back().second += ' ';
      group.back().second += core::trim_white_space(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    group.emplace_back(core::ascii_lower(core::trim_white_space(line.substr(0, colon))),
                       std::string(core::trim_white_space(line.substr(colon + 1))));
  }
  end_group();
  return out;
}

std::vector<FetchedAttachment> message_attachments(std::string_view raw) {
  Message message(raw);
  const BodyLists lists = body_lists(message);
  std::vector<FetchedAttachment> out;
  for_each_listed_attachment(
      message, lists.attachments,
      [&](const std::string& filename, const std::string& mime, const std::string& bytes) {
        out.push_back({filename, mime, core::base64_encode(bytes), bytes.size()});
      });
  return out;
}

KeptMail read_kept_mail(std::string_view raw) {
  Message message(raw);
  KeptMail out;
  out.to = last_address_header(message.get(), "To");
  out.cc = last_address_header(message.get(), "Cc");
  if (const char* subject = g_mime_message_get_subject(message.get())) out.subject = repair_utf8(subject);
  if (const std::optional<std::string> reply = last_raw_header(GMIME_OBJECT(message.get()), "In-Reply-To")) {
    const std::string_view id = core::trim_white_space(*reply);
    if (!id.empty()) out.in_reply_to = repair_utf8(id);
  }
  const BodyLists lists = body_lists(message);
  for (GMimeObject* part : lists.text)
    if (is_text_plain(part)) {
      out.text = message.text(part);
      break;
    }
  for (GMimeObject* part : lists.html)
    if (is_text_html(part)) {
      out.html = message.text(part);
      break;
    }
  for_each_listed_attachment(
      message, lists.attachments,
      [&](const std::string& filename, const std::string& mime, const std::string& bytes) {
        out.attachments.push_back({filename, mime, core::base64_encode(bytes), bytes.size()});
      });
  return out;
}

std::vector<std::string> calendar_texts(std::string_view raw) {
  Message message(raw);
  return calendar_part_texts(message);
}

std::vector<AttachmentMeta> message_attachment_meta(std::string_view raw) {
  Message message(raw);
  const BodyLists lists = body_lists(message);
  std::vector<AttachmentMeta> out;
  for_each_listed_attachment(
      message, lists.attachments,
      [&](const std::string& filename, const std::string& mime, const std::string& bytes) {
        out.push_back({filename, mime, bytes.size()});
      });
  return out;
}

std::string clean_attachment_filename(std::string_view name) {
  const std::string text = repair_utf8(name);
  std::string replaced;
  replaced.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto ch = core::decode_utf8_char(text, pos);
    const char32_t cp = ch.code_point;
    const bool unsafe = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == U'/' || cp == U'\\' || cp == U':' ||
                        cp == U'*' || cp == U'?' || cp == U'"' || cp == U'<' || cp == U'>' || cp == U'|';
    if (unsafe)
      replaced += '_';
    else
      replaced.append(text, pos, ch.length);
    pos += ch.length;
  }
  std::string_view cleaned = core::trim_white_space(replaced);
  while (!cleaned.empty() && cleaned.front() == '.') cleaned.remove_prefix(1);
  while (!cleaned.empty() && cleaned.back() == '.') cleaned.remove_suffix(1);
  if (cleaned.empty()) return "attachment";
  return std::string(cleaned);
}

std::string serialize_attachment_meta(const std::vector<AttachmentMeta>& attachments) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& attachment : attachments) {
    nlohmann::ordered_json entry;
    entry["filename"] = attachment.filename;
    entry["mime"] = attachment.mime;
    entry["size"] = attachment.size;
    list.push_back(std::move(entry));
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string choose_unsubscribe(std::string_view raw_value) {
  if (!core::is_valid_utf8(raw_value)) return {};
  std::optional<std::string_view> web;
  std::size_t pos = 0;
  while (pos <= raw_value.size()) {
    std::size_t comma = raw_value.find(',', pos);
    if (comma == std::string_view::npos) comma = raw_value.size();
    std::string_view piece = core::trim_white_space(raw_value.substr(pos, comma - pos));
    pos = comma + 1;
    while (!piece.empty() && piece.front() == '<') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '>') piece.remove_suffix(1);
    piece = core::trim_white_space(piece);
    if (piece.empty()) continue;
    const std::string lower = core::ascii_lower(piece);
    if (lower.starts_with("mailto:")) return std::string(piece);
    if (!web && (lower.starts_with("https://") || lower.starts_with("http://"))) web = piece;
  }
  return web ? std::string(*web) : std::string{};
}

}  // namespace taveno::mail::parse
