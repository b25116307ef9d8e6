/*
 * Entries are gathered as owned copies, and nothing reaches libzip until bytes() replays them, in
 * order, into an archive held in a memory source. Since bytes() leaves the entries alone, it can
 * be called again, or after more adds, and builds a new archive each time. The free functions wrap
 * XML fragments as worksheet, shared-string and document parts, ready to pass to add() as content.
 */
#pragma once
// Builds ZIP archives in memory for the document-reader tests (workbooks, Word files, broken
// and hostile archives). Header-only; the test target links libzip.
#include <zip.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

namespace taveno::testkit {

class ZipBuilder {
 public:
  enum class Method { Deflate, Store };

  ZipBuilder& add(std::string_view name, std::string_view content, Method method = Method::Deflate) {
    // The empty password is what marks an entry as unencrypted for bytes().
    entries_.push_back({std::string(name), std::string(content), method, {}});
    return *this;
  }
  // An entry encrypted with AES-256 under `password`.
  ZipBuilder& add_encrypted(std::string_view name, std::string_view content, std::string_view password) {
    entries_.push_back({std::string(name), std::string(content), Method::Deflate, std::string(password)});
    return *this;
  }

  std::string bytes() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target) throw std::runtime_error("zip builder: no buffer");
    // zip_close gives up the archive's reference to the source; this extra one keeps the buffer
    // readable afterwards, until the zip_source_free below.
    zip_source_keep(target);
    zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip builder: open failed");
    for (const Entry& e : entries_) {
      // The final 0 leaves ownership here: libzip reads straight from the entry's string, which
      // must stay unchanged until zip_close.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      // Without an overwrite flag, a second entry of the same name gives -1 and ends in the throw
      // below.
      const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) throw std::runtime_error("zip builder: add failed");
      const auto i = static_cast<zip_uint64_t>(idx);
      zip_set_file_compression(za, i, e.method == Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
      if (!e.password.empty() && zip_file_set_encryption(za, i, ZIP_EM_AES_256, e.password.c_str()) != 0) {
        throw std::runtime_error("zip builder: encryption unsupported");
      }
    }
    // Compression and encryption happen here, so the target holds the archive only after this
    // succeeds.
    if (zip_close(za) != 0) throw std::runtime_error("zip builder: close failed");
    std::string out;
    if (zip_source_open(target) == 0) {
      char buf[65536];
      zip_int64_t n;
      while ((n = zip_source_read(target, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      zip_source_close(target);
    }
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    std::string content;
    Method method;
    std::string password;
  };
  std::deque<Entry> entries_;
};

// A minimal workbook: the given worksheets (entry name → XML) and, when not empty, shared strings.
inline std::string sheet_xml(std::string_view rows) {
  // Rows go in verbatim, so the caller escapes text; the default namespace lets elements go
  // unprefixed.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         std::string(rows) + "</sheetData></worksheet>";
}
inline std::string shared_strings_xml(std::string_view items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
         std::string(items) + "</sst>";
}
inline std::string document_xml(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         std::string(body) + "</w:body></w:document>";
}

}  // namespace taveno::testkit
