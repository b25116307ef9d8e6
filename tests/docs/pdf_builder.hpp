/*
 * Assembles the numbered objects first, then writes them out while noting where each one starts,
 * because the cross-reference table needs exact byte offsets.
 */
#pragma once
// Builds small text PDFs in memory for the document-reader and attachment tests. Header-only.
#include <cstdio>
#include <string>
#include <vector>

namespace taveno::testkit {

// A PDF with one page per text, each shown in Helvetica, with a correct cross-reference table.
inline std::string make_pdf(const std::vector<std::string>& pages) {
  // Object numbers are the index plus one, so the order of the push_back calls must match the
  // references written into the text.
  std::vector<std::string> objects;
  // Objects 1 to 3 are the catalog, page tree and font. Page i is object 4 + 2i and its content 5
  // + 2i, so two pages give the kids "4 0 R 6 0 R ".
  const std::size_t first_page = 4;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The text is not escaped: a backslash or an unbalanced parenthesis would break the string.
    const std::string stream = "BT /F1 24 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
        ">> /Contents " +
        std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The extra entry is the free object 0.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, including the blank before the line break.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace taveno::testkit
