/*
 * Finds a compiled-in page file by request path and unpacks its Brotli bytes on each call. The
 * lookup returns a pointer into the table itself, so the table must outlive it.
 */
#include "platform/embedded_asset.hpp"

#include <brotli/decode.h>

#include <stdexcept>

namespace taveno::platform {

const EmbeddedAsset* find_asset(AssetTable table, std::string_view request_path) {
  // "/index.html?v=1#top" is cut at the first ? or #, leaving "/index.html".
  const auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  for (const auto& a : table)
    if (a.path == request_path) return &a;
  return nullptr;
}

std::string decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Carries the buffer's capacity in and the decoded length out, so a stream shorter than declared
  // is caught too.
  size_t out_size = out.size();
  // An empty file compresses to a one-byte stream; decoding into a zero-sized buffer still
  // needs a valid pointer.
  char dummy = 0;
  uint8_t* dst = out.empty() ? reinterpret_cast<uint8_t*>(&dummy) : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &out_size, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != asset.size)
    throw std::runtime_error("embedded asset " + std::string(asset.path) + " is damaged");
  return out;
}

bool is_script_asset(const EmbeddedAsset& asset) {
  return asset.content_type.starts_with("text/javascript");
}

}  // namespace taveno::platform
