#pragma once
// ZIP access for the Office readers (workbooks and Word documents), entirely in memory.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::docs {

// The most one entry may unpack to, whatever its header claims: bounds what a small,
// highly compressed archive can cost.
inline constexpr std::size_t kZipEntryLimit = 62914560;

// The one sentence for bytes that do not open as an archive; the ZIP library's own reason is
// never shown, it means nothing to the user.
inline constexpr std::string_view kNotAnOfficeFileText =
    "That file isn't readable as a Word or Excel document \xE2\x80\x94 it may be corrupt, or renamed "
    "from another format.";

// A read-only ZIP archive opened from bytes it keeps its own copy of. Not shared between threads.
class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens `bytes` as a ZIP archive. Throws AppError Other kNotAnOfficeFileText for anything that
// is not a readable archive.
ZipArchive open_office_archive(std::string_view bytes);

// The content of the entry named exactly `name` (case-sensitive), read up to kZipEntryLimit
// bytes. Nothing when there is no such entry, it cannot be opened (encrypted, unknown method) or
// read (including a bad checksum), or what was read is not valid UTF-8 — also when the limit cut
// a character in two.
std::optional<std::string> read_zip_entry(const ZipArchive& archive, std::string_view name);

// Whether the archive holds an entry named exactly `name`, readable or not: tells a part that is
// missing from one that is there but could not be read.
bool has_zip_entry(const ZipArchive& archive, std::string_view name);

// The names of the worksheet parts ("xl/worksheets/sheet….xml") in archive order; entries whose
// details cannot be read are passed over.
std::vector<std::string> sheet_entry_name(const ZipArchive& archive);

}  // namespace taveno::docs
