#pragma once
// Text out of the XML parts of Office files: shared strings and worksheets of workbooks, and
// the paragraphs of Word documents. Malformed XML never fails these readers: they keep what
// they read before the fault, and tell through `stopped_at_fault` (when given) that the part
// broke off before its document element was complete, so that a caller for whom part of a list
// is worse than none can refuse it. Declared entities are never expanded, nothing outside the text
// is ever loaded, and the parser's depth and size limits stay on.
#include <string>
#include <string_view>
#include <vector>

namespace taveno::docs {

// Prepares the XML library; call once at start-up before threads use the readers (the readers
// also make sure of it themselves).
void init_xml_readers();

// One text per `item_element` (compared by local name): the text of the `t` elements inside it,
// references resolved. Every end of an item closes it, also an empty one, and an empty-element
// item (`<si/>`) is an empty item too, so that shared-string positions stay aligned with the
// indexes cells use. A non-empty text after the last item, or before a fault, is a last item.
std::vector<std::string> collect_xml_text(std::string_view xml, std::string_view item_element,
                                          bool* stopped_at_fault = nullptr);

// The rows of one worksheet, top to bottom: each row's cells, trimmed and with commas and line
// breaks turned into blanks, joined with ", "; rows with nothing but blanks and separators are
// left out. Shared-string cells (`t="s"`) take their text from `shared_strings` (an index past
// its end gives an empty cell); empty-element cells add no cell.
std::vector<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared_strings,
                                         bool* stopped_at_fault = nullptr);

// The paragraphs of a Word document's main part, trimmed, empty ones dropped, joined with line
// feeds. Throws AppError Other with the not-an-Office-file sentence for bytes that are no archive,
// and "That .docx has no document body — it may be corrupt." without a readable
// "word/document.xml".
std::string docx_text(std::string_view bytes, bool* stopped_at_fault = nullptr);

}  // namespace taveno::docs
