#pragma once
// The web page's files, compiled into the executable by tools/embed_assets.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taveno::platform {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/app-1a2b.js"
  std::string_view content_type;  // what the page is served with
  std::size_t size;               // bytes after decompression
  const unsigned char* brotli;    // the stored, compressed bytes
  std::size_t brotli_size;
  std::string_view sha256;  // "'sha256-…'" over the uncompressed bytes, ready for a CSP source list
};

using AssetTable = std::span<const EmbeddedAsset>;

// The entry a request path names. Query and fragment are ignored and "/" means "/index.html";
// nullptr when the table has no such entry.
const EmbeddedAsset* find_asset(AssetTable table, std::string_view request_path);

// The asset's bytes as the page receives them. Throws std::runtime_error when the stored bytes
// do not decompress to exactly `size` bytes.
std::string decompress_asset(const EmbeddedAsset& asset);

// True for the entries the page runs as script (their hashes go into script-src).
bool is_script_asset(const EmbeddedAsset& asset);

}  // namespace taveno::platform
