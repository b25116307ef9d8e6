/*
 * Opens Office files held in memory as ZIP archives and hands out their entries as checked UTF-8
 * text. Opening copies the bytes into a heap-held Impl, and the lookups then work on the libzip
 * handle stored there. Bytes that do not open throw, while an entry that cannot be read gives
 * nothing.
 */
#include "docs/office_archive.hpp"

#include <zip.h>

#include "core/app_error.hpp"
#include "core/text.hpp"

namespace taveno::docs {

// The destructor body discards the handle before the members go, so bytes outlives the archive
// that reads from it.
struct ZipArchive::Impl {
  std::string bytes;  // the archive reads from here until it is closed
  zip_t* zip = nullptr;
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it; a moved-from archive
// holds a null impl_ and must not be read.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive open_office_archive(std::string_view bytes) {
  // The ZIP library takes zero bytes for an empty archive; for a file that claims to be a
  // document that is no archive at all.
  if (bytes.empty()) throw core::AppError::other(std::string(kNotAnOfficeFileText));
  auto impl = std::make_unique<ZipArchive::Impl>();
  impl->bytes.assign(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with Impl; since Impl is on the heap, moving the ZipArchive never
  // moves these bytes.
  zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (source) {
    impl->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    // On success the archive owns the source; on failure it is still ours to free.
    if (!impl->zip) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (!impl->zip) throw core::AppError::other(std::string(kNotAnOfficeFileText));
  return ZipArchive(std::move(impl));
}

std::optional<std::string> read_zip_entry(const ZipArchive& archive, std::string_view name) {
  zip_t* zip = archive.impl().zip;
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(zip, wanted.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::nullopt;
  std::string out;
  bool failed = false;
  char chunk[65536];
  while (out.size() < kZipEntryLimit) {
    // Asks for no more than the room left, so out never grows past kZipEntryLimit.
    const std::size_t want = std::min(sizeof chunk, kZipEntryLimit - out.size());
    const zip_int64_t got = zip_fread(file, chunk, want);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  if (failed || !core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool has_zip_entry(const ZipArchive& archive, std::string_view name) {
  const std::string wanted(name);
  return zip_name_locate(archive.impl().zip, wanted.c_str(), 0) >= 0;
}

std::vector<std::string> sheet_entry_name(const ZipArchive& archive) {
  zip_t* zip = archive.impl().zip;
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      continue;
    const std::string_view entry(st.name);
    // Takes xl/worksheets/sheet2.xml but not xl/worksheets/_rels/sheet2.xml.rels, which fails both
    // tests.
    if (entry.starts_with("xl/worksheets/sheet") && entry.ends_with(".xml")) names.emplace_back(entry);
  }
  return names;
}

}  // namespace taveno::docs
