#include "docs/attachment_text.hpp"

#include <libxml/xmlreader.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "docs/office_archive.hpp"
#include "docs/office_xml.hpp"
#include "docs/text_bytes.hpp"

namespace taveno::docs {
namespace {

constexpr std::string_view kNoWorksheetsText = "That .xlsx has no worksheets \xE2\x80\x94 it may be corrupt.";
constexpr std::string_view kWordType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kWorkbookType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// A workbook's text stays near this many characters in all, however many sheets it has, while
// each sheet still gets at least the floor.
constexpr std::size_t kWorkbookBudget = 20000;
constexpr std::size_t kSheetBudgetFloor = 1500;

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// ---- PDF -------------------------------------------------------------------------------------

// Poppler reports damaged files on stderr by default; a mail attachment's faults are nobody's
// concern but the empty text they produce.
void ignore_poppler_message(const std::string&, void*) {}

// Poppler keeps process-wide parameters and caches; extracting one document at a time keeps two
// assistant reads from racing in them.
std::mutex& pdf_mutex() {
  static std::mutex m;
  return m;
}

// ---- workbook --------------------------------------------------------------------------------

std::string_view as_view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

struct XmlReaderDeleter {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};
using XmlReader = std::unique_ptr<xmlTextReader, XmlReaderDeleter>;

void ignore_reader_error(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// A pull reader over one part: no network, no DTD loading, no entity expansion, library limits
// kept, and nothing printed.
XmlReader open_reader(std::string_view xml) {
  init_xml_readers();
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  XmlReader reader(xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (reader) xmlTextReaderSetErrorHandler(reader.get(), ignore_reader_error, nullptr);
  return reader;
}

// The value of the current element's attribute whose full name (prefix included) is `name`
// (`by_local`: whose local name is `name`), references resolved; the reader stays on the element.
std::optional<std::string> xml_attribute(xmlTextReaderPtr reader, std::string_view name,
                                         bool by_local = false) {
  std::optional<std::string> found;
  if (xmlTextReaderMoveToFirstAttribute(reader) != 1) return found;
  do {
    const std::string_view attr =
        by_local ? as_view(xmlTextReaderConstLocalName(reader)) : as_view(xmlTextReaderConstName(reader));
    // Namespace declarations are attributes to the reader but never the attribute asked for.
    if (attr == name && as_view(xmlTextReaderConstPrefix(reader)) != "xmlns" &&
        as_view(xmlTextReaderConstName(reader)) != "xmlns") {
      if (const xmlChar* value = xmlTextReaderConstValue(reader)) found.emplace(as_view(value));
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
  xmlTextReaderMoveToElement(reader);
  return found;
}

// Calls `on_element` for every start and empty-element tag of the part; a reading fault ends the
// walk and keeps what was seen.
template <class OnElement>
void walk_elements(std::string_view xml, OnElement on_element) {
  XmlReader reader = open_reader(xml);
  if (!reader) return;
  while (xmlTextReaderRead(reader.get()) == 1) {
    if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT) on_element(reader.get());
  }
}

std::string relationship_path(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  while (target.starts_with("./")) target.remove_prefix(2);
  return "xl/" + std::string(target);
}

struct Sheet {
  std::string name;
  std::string path;
};

std::vector<Sheet> listed_sheets(const ZipArchive& archive) {
  std::vector<Sheet> sheets;
  const auto workbook = read_zip_entry(archive, "xl/workbook.xml");
  const auto rels = read_zip_entry(archive, "xl/_rels/workbook.xml.rels");
  if (!workbook || !rels) return sheets;
  std::map<std::string, std::string, std::less<>> targets;
  walk_elements(*rels, [&](xmlTextReaderPtr r) {
    if (as_view(xmlTextReaderConstLocalName(r)) != "Relationship") return;
    auto id = xml_attribute(r, "Id");
    auto target = xml_attribute(r, "Target");
    if (id && target) targets[*id] = relationship_path(*target);  // a later Id replaces an earlier one
  });
  walk_elements(*workbook, [&](xmlTextReaderPtr r) {
    if (as_view(xmlTextReaderConstLocalName(r)) != "sheet") return;
    // The sheet's relationship sits in the relationships namespace under whatever prefix the
    // writer chose, so it is found by its local name.
    const auto id = xml_attribute(r, "id", true);
    if (!id) return;
    const auto target = targets.find(*id);
    if (target == targets.end()) return;
    sheets.push_back({xml_attribute(r, "name").value_or(""), target->second});
  });
  return sheets;
}

std::string sheet_block(const ZipArchive& archive, const Sheet& sheet, const std::vector<std::string>& shared,
                        std::size_t budget) {
  std::string block = "## " + sheet.name + "\n";
  const auto part = read_zip_entry(archive, sheet.path);
  if (!part) return block + "[This sheet could not be read.]";
  std::string text;
  const std::vector<std::string> rows = xlsx_sheet_text(*part, shared);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) text += '\n';
    text += rows[i];
  }
  const std::size_t count = core::count_chars(text);
  if (core::trim_white_space(text).empty()) {
    block += "[Empty sheet.]";
  } else if (count > budget) {
    block += core::cut_chars(text, budget);
    block += "\n[This sheet was cut at " + std::to_string(budget) + " of " + std::to_string(count) +
             " characters.]";
  } else {
    block += text;
  }
  return block;
}

// ---- HTML ------------------------------------------------------------------------------------

using core::replace_all;

std::string without_scripts_and_styles(std::string_view html) {
  // Lower-casing ASCII letters keeps every byte offset, so offsets found in the copy cut the
  // original.
  const std::string lower = core::ascii_lower(html);
  std::string out;
  std::size_t offset = 0;
  while (offset < html.size()) {
    const auto script = find_from(lower, offset, "<script");
    const auto style = find_from(lower, offset, "<style");
    if (!script && !style) break;
    const bool is_script = script && (!style || *script < *style);
    const std::size_t at = is_script ? *script : *style;
    out.append(html.substr(offset, at - offset));
    const std::string_view closing = is_script ? "</script>" : "</style>";
    const auto close = find_from(lower, at, closing);
    // An unclosed block swallows the rest of the page, as a browser would.
    offset = close ? *close + closing.size() : html.size();
  }
  if (offset < html.size()) out.append(html.substr(offset));
  return out;
}

bool is_line_break_tag(std::string_view tag_buffer) {
  while (tag_buffer.starts_with('/')) tag_buffer.remove_prefix(1);
  std::size_t n = 0;
  while (n < tag_buffer.size() && std::isalnum(static_cast<unsigned char>(tag_buffer[n]))) ++n;
  const std::string name = core::ascii_lower(tag_buffer.substr(0, n));
  return one_of(name, {"br", "p", "div", "tr", "li", "h1", "h2", "h3", "table"});
}

std::string without_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::string tag;
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
      tag.clear();
    } else if (!in_tag) {
      out += c;
    } else if (c == '>') {
      in_tag = false;
      if (is_line_break_tag(tag)) out += '\n';
    } else {
      tag += c;
    }
  }
  return out;
}

}  // namespace

std::string text_file_extension(std::string_view file_name) {
  const auto cut = file_name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  if (last == "..") return "";
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return core::ascii_lower(last.substr(dot + 1));
}

std::optional<std::size_t> find_from(std::string_view text, std::size_t start, std::string_view pattern) {
  if (start > text.size()) return std::nullopt;
  const std::size_t hit = text.find(pattern, start);
  if (hit == std::string_view::npos) return std::nullopt;
  return hit;
}

std::string pdf_text(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return "";
  std::lock_guard<std::mutex> guard(pdf_mutex());
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  // The document reads from `bytes` for as long as it lives; it never outlives this call.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc || doc->is_locked()) return "";
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    if (!text.empty()) text += '\n';
    text.append(utf8.begin(), utf8.end());
  }
  // Extracted text is whatever the file's fonts map to; anything that is not UTF-8 is repaired
  // here so that callers can always hand it on.
  return std::string(core::trim_white_space(decode_text_bytes(text)));
}

std::string workbook_text(std::string_view bytes) {
  const ZipArchive archive = open_office_archive(bytes);
  std::vector<std::string> shared;
  if (const auto part = read_zip_entry(archive, "xl/sharedStrings.xml"))
    shared = collect_xml_text(*part, "si");
  std::vector<Sheet> sheets = listed_sheets(archive);
  if (sheets.empty()) {
    std::vector<std::string> entries = sheet_entry_name(archive);
    // Byte order, so "sheet10" comes before "sheet2": the names follow that order.
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size(); ++i)
      sheets.push_back({"Sheet " + std::to_string(i + 1), entries[i]});
  }
  if (sheets.empty()) throw core::AppError::other(std::string(kNoWorksheetsText));
  const std::size_t budget = std::max(kWorkbookBudget / sheets.size(), kSheetBudgetFloor);
  std::string out;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (i) out += "\n\n";
    out += sheet_block(archive, sheets[i], shared, budget);
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string text = without_tags(without_scripts_and_styles(html));
  // "&amp;" goes last, so an ampersand that decoding produced never starts another entity.
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&amp;", "&");

  std::string out;
  bool previous_empty = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) {
      out.append(line);
      out += '\n';
      previous_empty = false;
    } else if (!previous_empty) {
      out += '\n';
      previous_empty = true;
    }
    start = end + 1;
  }
  return std::string(core::trim_white_space(out));
}

std::optional<std::string> attachment_text(std::string_view file_name, std::string_view mime_type,
                                           std::string_view bytes) {
  const std::string ext = text_file_extension(file_name);
  const std::string mime = core::ascii_lower(mime_type);
  if (mime == "application/pdf" || ext == "pdf") return pdf_text(bytes);
  try {
    if (ext == "docx" || mime == kWordType) return docx_text(bytes);
    if (ext == "xlsx" || ext == "xlsm" || mime == kWorkbookType) return workbook_text(bytes);
  } catch (const core::AppError&) {
    return std::nullopt;  // an Office file that does not open has no text to offer
  }
  if (ext == "html" || ext == "htm" || mime == "text/html") return html_to_text(decode_text_bytes(bytes));
  if (mime.starts_with("text/") || one_of(mime, {"application/json", "application/xml", "text/calendar"}) ||
      one_of(ext, {"txt", "csv", "tsv", "md", "json", "xml", "ics", "log", "eml"})) {
    return decode_text_bytes(bytes);
  }
  return std::nullopt;
}

}  // namespace taveno::docs
