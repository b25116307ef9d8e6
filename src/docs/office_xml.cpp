#include "docs/office_xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "docs/office_archive.hpp"

namespace taveno::docs {
namespace {

constexpr std::string_view kNoDocumentBodyText =
    "That .docx has no document body \xE2\x80\x94 it may be corrupt.";

// The parser is fed in pieces so that its look-ahead buffer stays far below its own limits
// even for a 60 MiB part.
constexpr std::size_t kFeedChunk = 65536;

std::string_view name_of(const xmlChar* name) {
  return reinterpret_cast<const char*>(name);
}

// What a walk over one part wants to hear. `empty` tells an empty-element tag (`<x/>`), which the
// parser reports as a start followed at once by an end.
class XmlWalk {
 public:
  virtual ~XmlWalk() = default;
  virtual void start(std::string_view local, bool empty, const xmlChar** attributes, int attribute_count) = 0;
  virtual void end(std::string_view local, bool empty) = 0;
  virtual void text(std::string_view chunk) = 0;
};

struct WalkState {
  XmlWalk* walk = nullptr;
  xmlParserCtxtPtr ctxt = nullptr;
  bool pending_empty_end = false;  // the next end event belongs to an empty-element tag
  int depth = 0;                   // elements open right now
  bool root_closed = false;        // the document element has ended: everything in it was read
};

void on_start(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
  auto* st = static_cast<WalkState*>(user);
  // When the parser reports a start tag its input still sits on the tag's closing "/>" or ">".
  const xmlChar* cur = st->ctxt->input ? st->ctxt->input->cur : nullptr;
  const bool empty = cur && cur[0] == '/' && cur[1] == '>';
  st->pending_empty_end = empty;
  ++st->depth;
  st->walk->start(name_of(localname), empty, attributes, nb_attributes);
}

void on_end(void* user, const xmlChar* localname, const xmlChar*, const xmlChar*) {
  auto* st = static_cast<WalkState*>(user);
  const bool empty = st->pending_empty_end;
  st->pending_empty_end = false;
  if (--st->depth == 0) st->root_closed = true;
  st->walk->end(name_of(localname), empty);
}

void on_characters(void* user, const xmlChar* ch, int len) {
  auto* st = static_cast<WalkState*>(user);
  st->walk->text(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
}

void on_error(void*, xmlError*) {}
void on_ignored_text(void*, const xmlChar*, int) {}

// Runs `walk` over `xml` until the end of the part or its first fault. Returns true when the walk
// stopped before the document element was complete: a part cut short (also by the unpack limit)
// or broken inside. Junk after a complete document element loses nothing and is no fault.
bool walk_xml(std::string_view xml, XmlWalk& walk) {
  init_xml_readers();
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = on_start;
  handler.endElementNs = on_end;
  handler.characters = on_characters;
  handler.ignorableWhitespace = on_characters;  // a blank run between two words is text too
  handler.cdataBlock = on_ignored_text;         // without it CDATA would arrive as ordinary text
  handler.serror = on_error;

  WalkState st;
  st.walk = &walk;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, &st, nullptr, 0, nullptr);
  if (!ctxt) return true;
  st.ctxt = ctxt;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const auto failed = [ctxt](int rc) { return rc != 0 || ctxt->disableSAX || !ctxt->wellFormed; };
  bool stopped = false;
  bool faulted = false;
  for (std::size_t offset = 0; offset < xml.size() && !stopped; offset += kFeedChunk) {
    const std::size_t n = std::min(kFeedChunk, xml.size() - offset);
    stopped = failed(xmlParseChunk(ctxt, xml.data() + offset, static_cast<int>(n), 0));
    if (stopped && !st.root_closed) faulted = true;
  }
  // The parser holds back character data until it sees the next "<"; one more "<" hands over
  // the text of a part cut in the middle before the end of input is declared. After a complete
  // part it is only extra content, reported as an error nobody hears.
  if (!stopped) stopped = failed(xmlParseChunk(ctxt, "<", 1, 0));
  if (!stopped) xmlParseChunk(ctxt, nullptr, 0, 1);
  if (!st.root_closed) faulted = true;
  // A document type declaration makes the parser keep its declarations in a document of its own,
  // even with no tree being built; the context does not free it.
  if (ctxt->myDoc) {
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return faulted;
}

std::optional<std::string_view> attribute(const xmlChar** attributes, int count, std::string_view local) {
  for (int i = 0; i < count; ++i) {
    const xmlChar** a = attributes + 5 * i;  // localname, prefix, URI, value start, value end
    if (name_of(a[0]) == local) {
      return std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
    }
  }
  return std::nullopt;
}

class ItemWalk final : public XmlWalk {
 public:
  explicit ItemWalk(std::string_view item) : item_(item) {}
  void start(std::string_view local, bool empty, const xmlChar**, int) override {
    if (local == "t" && !empty) in_text_ = true;
  }
  void end(std::string_view local, bool empty) override {
    if (local == "t" && !empty) in_text_ = false;
    if (local == item_) {
      items.push_back(std::move(current_));
      current_.clear();
    }
  }
  void text(std::string_view chunk) override {
    if (in_text_) current_.append(chunk);
  }
  std::vector<std::string> finish() {
    if (!current_.empty()) items.push_back(std::move(current_));
    return std::move(items);
  }

 private:
  std::string_view item_;
  bool in_text_ = false;
  std::string current_;
  std::vector<std::string> items;
};

// A shared-string index: decimal digits after an optional "+", nothing else.
std::optional<std::size_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view trim_commas(std::string_view s) {
  while (s.starts_with(',')) s.remove_prefix(1);
  while (s.ends_with(',')) s.remove_suffix(1);
  return s;
}

class SheetWalk final : public XmlWalk {
 public:
  explicit SheetWalk(const std::vector<std::string>& shared) : shared_(shared) {}

  void start(std::string_view local, bool empty, const xmlChar** attributes, int count) override {
    if (empty) return;  // an empty cell, value or run contributes nothing
    if (local == "c") {
      const auto type = attribute(attributes, count, "t").value_or("");
      shared_cell_ = type == "s";
      text_cell_ = type == "inlineStr" || type == "str";
      value_.clear();
    } else if (local == "t") {
      in_t_ = true;
    } else if (local == "v") {
      in_v_ = true;
    }
  }

  void end(std::string_view local, bool empty) override {
    if (empty) return;
    if (local == "t") {
      in_t_ = false;
    } else if (local == "v") {
      in_v_ = false;
    } else if (local == "c") {
      cells_.push_back(cell_text());
      value_.clear();
    } else if (local == "row") {
      std::string joined;
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (i) joined += ", ";
        joined += cells_[i];
      }
      if (!core::trim_white_space(trim_commas(core::trim_white_space(joined))).empty())
        rows.push_back(std::move(joined));
      cells_.clear();
    }
  }

  void text(std::string_view chunk) override {
    if (in_v_ || (in_t_ && text_cell_)) value_.append(chunk);
  }

  std::vector<std::string> rows;

 private:
  std::string cell_text() const {
    std::string text;
    if (shared_cell_) {
      const auto index = parse_index(core::trim_white_space(value_));
      if (index && *index < shared_.size()) text = shared_[*index];
    } else {
      text = value_;
    }
    std::string out(core::trim_white_space(text));
    for (char& c : out) {
      if (c == ',' || c == '\r' || c == '\n') c = ' ';
    }
    return out;
  }

  const std::vector<std::string>& shared_;
  std::vector<std::string> cells_;
  std::string value_;
  bool shared_cell_ = false;
  bool text_cell_ = false;
  bool in_t_ = false;
  bool in_v_ = false;
};

}  // namespace

void init_xml_readers() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::vector<std::string> collect_xml_text(std::string_view xml, std::string_view item_element,
                                          bool* stopped_at_fault) {
  ItemWalk walk(item_element);
  const bool faulted = walk_xml(xml, walk);
  if (stopped_at_fault) *stopped_at_fault = faulted;
  return walk.finish();
}

std::vector<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared_strings,
                                         bool* stopped_at_fault) {
  SheetWalk walk(shared_strings);
  const bool faulted = walk_xml(xml, walk);
  if (stopped_at_fault) *stopped_at_fault = faulted;
  return std::move(walk.rows);
}

std::string docx_text(std::string_view bytes, bool* stopped_at_fault) {
  const ZipArchive archive = open_office_archive(bytes);
  const auto body = read_zip_entry(archive, "word/document.xml");
  if (!body) throw core::AppError::other(std::string(kNoDocumentBodyText));
  std::string out;
  for (const std::string& paragraph : collect_xml_text(*body, "p", stopped_at_fault)) {
    const std::string_view trimmed = core::trim_white_space(paragraph);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

}  // namespace taveno::docs
