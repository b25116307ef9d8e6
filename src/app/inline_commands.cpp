#include "app/inline_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "docs/office_archive.hpp"
#include "docs/office_xml.hpp"
#include "docs/text_bytes.hpp"

namespace taveno::app {
namespace {

// The refusals name what to do instead; none holds a web address, so they reach the page as written.
constexpr const char* kTooLarge =
    "That file is over 8 MB. If it really is a contact list, export just the contact columns and try again.";
constexpr const char* kEmpty = "That file is empty.";
constexpr const char* kOldExcel =
    "That's the old Excel format (.xls). Open it in Excel and use Save As \xE2\x86\x92 .xlsx, or export it "
    "as CSV.";
constexpr const char* kOldWord =
    "That's the old Word format (.doc). Open it in Word and use Save As \xE2\x86\x92 .docx.";
constexpr const char* kPdf =
    "PDFs aren't supported \xE2\x80\x94 the text in one has no reliable rows or columns, so a list read out "
    "of it "
    "would be wrong in ways you couldn't see. Copy the addresses and paste them instead.";
constexpr const char* kNoWorksheets = "That .xlsx has no worksheets \xE2\x80\x94 it may be corrupt.";
constexpr const char* kSheetUnreadable = "Couldn't read the first sheet of that file.";
constexpr const char* kWordCut = "Couldn't read all of that Word document \xE2\x80\x94 it may be corrupt.";
constexpr const char* kNotPlainText = "That file isn't plain text. Save it as CSV (UTF-8) and try again.";

std::string workbook_text(std::string_view bytes) {
  const docs::ZipArchive archive = docs::open_office_archive(bytes);
  std::vector<std::string> sheets = docs::sheet_entry_name(archive);
  if (sheets.empty()) throw core::AppError::other(kNoWorksheets);
  // A list that is silently short is worse than none: the user would import it as the whole.
  // Shared strings that are there but unreadable, or that broke off, would leave cells empty
  // from that point on; a sheet that broke off (also at the unpack limit) would lose its last rows.
  std::vector<std::string> shared;
  constexpr std::string_view kShared = "xl/sharedStrings.xml";
  if (docs::has_zip_entry(archive, kShared)) {
    const auto part = docs::read_zip_entry(archive, kShared);
    bool cut = !part;
    if (part) shared = docs::collect_xml_text(*part, "si", &cut);
    if (cut) throw core::AppError::other(kSheetUnreadable);
  }
  // Byte order, not the workbook's own sheet order: "sheet10" sorts before "sheet2".
  std::sort(sheets.begin(), sheets.end());
  const auto sheet = docs::read_zip_entry(archive, sheets.front());
  if (!sheet) throw core::AppError::other(kSheetUnreadable);
  bool cut = false;
  const std::vector<std::string> rows = docs::xlsx_sheet_text(*sheet, shared, &cut);
  if (cut) throw core::AppError::other(kSheetUnreadable);
  std::string text;
  for (const std::string& row : rows) {
    if (!text.empty()) text += '\n';
    text += row;
  }
  return text;
}

std::string word_text(std::string_view bytes) {
  bool cut = false;
  std::string text = docs::docx_text(bytes, &cut);
  if (cut) throw core::AppError::other(kWordCut);
  return text;
}

// A spreadsheet's "Unicode text" export is UTF-16 with a byte-order mark; read as UTF-8 its
// letters would survive with NULs between them and pass for addresses. Any other text that
// still holds a NUL is no text at all (an image, a program) renamed to look like one.
std::string plain_text(std::string_view bytes) {
  std::string text;
  if (bytes.starts_with("\xFF\xFE")) {
    text = docs::decode_utf16_bytes(bytes.substr(2), false);
  } else if (bytes.starts_with("\xFE\xFF")) {
    text = docs::decode_utf16_bytes(bytes.substr(2), true);
  } else {
    text = docs::decode_text_bytes(bytes);
  }
  if (text.find('\0') != std::string::npos) throw core::AppError::other(kNotPlainText);
  return text;
}

}  // namespace

nlohmann::ordered_json ping(const core::Args&, core::Ctx&) {
  return "TavenoMail backend alive";
}

std::string import_extension(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last == "..") return "";
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return core::ascii_lower(last.substr(dot + 1));
}

std::string import_file_text(std::string_view name, std::string_view bytes) {
  if (bytes.size() > kImportFileLimit) throw core::AppError::other(kTooLarge);
  if (bytes.empty()) throw core::AppError::other(kEmpty);
  const std::string ext = import_extension(name);
  if (ext == "xlsx" || ext == "xlsm") return workbook_text(bytes);
  if (ext == "docx") return word_text(bytes);
  if (ext == "xls") throw core::AppError::other(kOldExcel);
  if (ext == "doc") throw core::AppError::other(kOldWord);
  if (ext == "pdf") throw core::AppError::other(kPdf);
  return plain_text(bytes);
}

nlohmann::ordered_json read_import_file(const core::Args& args, core::Ctx&) {
  return import_file_text(args.text("name"), args.bytes("bytes"));
}

}  // namespace taveno::app
