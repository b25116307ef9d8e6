// The generated asset table against the folder it was made from, and the policy built on it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/app_context.hpp"
#include "platform/test_pages.hpp"
#include "support/build_paths.hpp"

namespace taveno::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparing and hashing. A file that cannot be opened gives
// an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the quoted form in which a content security policy lists a script hash. The 32 digest
// bytes encode to 44 base64 characters plus a terminating NUL, 45 in all, which fits the 64-byte
// buffer.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Comparing the two path sets at the end catches a file missing from the table as well as an entry
// whose file is gone; the loop alone would miss the first.
TEST(AssetTable, RoundTripsEveryFileOfTheFolder) {
  const fs::path folder = TAVENO_TEST_PAGES_DIR;
  std::set<std::string> on_disk, in_table;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), folder).generic_string());
  for (const auto& a : test_pages()) {
    in_table.insert(std::string(a.path));
    const std::string served = decompress_asset(a);
    // The leading slash is cut off because joining a folder with an absolute path discards the
    // folder.
    EXPECT_EQ(served, read(folder / std::string(a.path.substr(1)))) << a.path;
    EXPECT_EQ(served.size(), a.size);
    // The hash covers the decompressed bytes, since a browser hashes the script text it is about
    // to run.
    EXPECT_EQ(a.sha256, sha256_source(served)) << a.path;
    // Data that does not compress can grow slightly, so a 100-byte file may take up to 115 bytes
    // here.
    EXPECT_LT(a.brotli_size, a.size + 16) << a.path;
  }
  EXPECT_EQ(in_table, on_disk);
}

// A query or fragment is cut before the lookup, and an empty path or "/" means the index page.
// Otherwise the path must match exactly: letter case counts, the leading slash is required, and
// ".." is not resolved.
TEST(AssetTable, LookupAndContentTypes) {
  struct Case {
    const char* request;
    const char* path;  // nullptr: not found
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html?x=1#top", "/index.html", "text/html; charset=utf-8"},
      {"/client.js", "/client.js", "text/javascript; charset=utf-8"},
      {"/client.js#frag", "/client.js", "text/javascript; charset=utf-8"},
      {"/missing.js", nullptr, nullptr},
      {"/CLIENT.JS", nullptr, nullptr},
      {"/../index.html", nullptr, nullptr},
      {"index.html", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* a = find_asset(test_pages(), c.request);
    if (!c.path) {
      EXPECT_EQ(a, nullptr) << c.request;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->content_type, c.type);
  }
}

TEST(AssetTable, DamagedBytesAreRefused) {
  const EmbeddedAsset* good = find_asset(test_pages(), "/index.html");
  ASSERT_NE(good, nullptr);
  // The damage is done to copies, so the shared table stays intact for other tests.
  EmbeddedAsset cut = *good;
  cut.brotli_size /= 2;
  EXPECT_THROW(decompress_asset(cut), std::runtime_error);
  // Here the compressed stream is whole and decodes, so the error has to come from comparing the
  // output length with the recorded size.
  EmbeddedAsset wrong_size = *good;
  wrong_size.size += 1;
  EXPECT_THROW(decompress_asset(wrong_size), std::runtime_error);
}

TEST(AppContext, PolicyAddsScriptHashesOnly) {
  const AppContext ctx = build_app_context(test_pages());
  const std::string policy = completed_policy(ctx);
  // Relies on script-src being the first directive: the text up to the first semicolon is then its
  // whole source list.
  const std::string script_src = policy.substr(0, policy.find(';'));
  for (const auto& a : test_pages()) {
    const bool listed = script_src.find(a.sha256) != std::string::npos;
    EXPECT_EQ(listed, is_script_asset(a)) << a.path;
  }
  EXPECT_TRUE(script_src.starts_with("script-src 'self' tavenodesk:"));
  EXPECT_NE(ctx.security_policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(policy.find(
                "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors tavenodesk://app"),
            std::string::npos);
  // The search starts at frame-ancestors because earlier directives rightly hold 'none'. It checks
  // that the 'none' in the context's own policy was replaced, not kept beside the app address.
  EXPECT_EQ(policy.find("'none'", policy.find("frame-ancestors")), std::string::npos);
  // Only script-src gains sources; the other directives go out as written.
  const auto directive = [&](const std::string& name) {
    // The leading "; " ties the match to the start of a directive, so the first one in the policy
    // cannot be found this way. With a match at 10 and the next semicolon at 40, the result is 28
    // characters from 12. For the last directive the missing semicolon gives npos, and substr
    // clamps the huge length to the end.
    const auto at = policy.find("; " + name + " ");
    return at == std::string::npos ? std::string() : policy.substr(at + 2, policy.find(';', at + 2) - at - 2);
  };
  EXPECT_EQ(directive("default-src"), "default-src 'self' tavenodesk:");
  EXPECT_EQ(directive("style-src"), "style-src 'self' tavenodesk: 'unsafe-inline'");
  EXPECT_EQ(directive("img-src"), "img-src 'self' tavenodesk: data: blob: http: https:");
}

TEST(AppContext, FixedValues) {
  const AppContext ctx = build_app_context(test_pages());
  EXPECT_EQ(ctx.product_name, "TavenoDesk");
  EXPECT_EQ(ctx.identifier, "com.tavenolabs.tavenomail");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowSettings& w = main_window_settings(ctx);
  EXPECT_EQ(w.width, 1320);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 940);
  EXPECT_EQ(w.min_height, 600);
  // All four bytes are 0xFF, which is opaque white.
  EXPECT_EQ(w.background_rgba, 0xFFFFFFFFu);
  EXPECT_EQ(ctx.updater.target, "linux");
  EXPECT_FALSE(ctx.updater.arch.empty());
  EXPECT_EQ(ctx.default_icon.size(), 1024u);
}

}  // namespace
}  // namespace taveno::platform
