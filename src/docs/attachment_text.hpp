#pragma once
// The readable text of a file for the assistant: PDF, Word, workbook, HTML and plain text. Works
// on bytes in memory only: no store, no network, no files, no log, no state between calls.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taveno::docs {

// The text of a file by its kind, decided from the lower-cased extension of the last path
// component of `file_name` and the lower-cased `mime_type` (parameters kept), in this order:
// PDF (its extracted text, trimmed; "" when extraction fails), Word (`docx_text`), workbook
// (one "## name" block per sheet), HTML (`html_to_text`), plain text (`decode_text_bytes`,
// untrimmed). Nothing for any other kind, and for an Office file that does not open.
std::optional<std::string> attachment_text(std::string_view file_name, std::string_view mime_type,
                                           std::string_view bytes);

// The lower-cased extension of the last component of `file_name` ("/" and "\" both separate):
// the part after its last dot; empty when there is none, when the only dot comes first
// (".profile") and for "..".
std::string text_file_extension(std::string_view file_name);

// The plain text of a whole PDF held in memory, pages in order, trimmed at both ends. A damaged,
// locked or unsupported file gives "". Extractions run one at a time.
std::string pdf_text(std::string_view bytes);

// The workbook's sheets as blocks "## <sheet name>\n<rows>" separated by an empty line, each
// sheet held to an equal share of 20,000 characters (never under 1,500) with a note where it was
// cut. Sheets come from the workbook part and its relationships, else from the worksheet
// entries in byte order named "Sheet 1", "Sheet 2"…. Throws AppError Other with the
// not-an-Office-file sentence for bytes that are no archive and "That .xlsx has no worksheets —
// it may be corrupt." when neither route finds a sheet.
std::string workbook_text(std::string_view bytes);

// Plain text of an HTML page: script and style blocks dropped, tags removed (block tags become
// line breaks), the six common entities decoded once, lines trimmed, runs of empty lines
// shortened to one, the whole trimmed.
std::string html_to_text(std::string_view html);

// The offset of the first `pattern` at or after `start`, or nothing (also when start is past
// the end).
std::optional<std::size_t> find_from(std::string_view text, std::size_t start, std::string_view pattern);

}  // namespace taveno::docs
