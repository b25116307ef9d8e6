// Base64 against OpenSSL's encoder as the reference, and the two readers: the lenient one of
// mail headers and the exact one of the page's attachment data.
#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/app_error.hpp"

namespace taveno::core {
namespace {

std::string reference(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, EncodesLikeTheReferenceAndReadsItsOwnTextBack) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text, reference(bytes));
    EXPECT_EQ(base64_decode(text), bytes);
    EXPECT_EQ(base64_decode_exact(text), bytes);
    bytes.push_back(static_cast<char>((n * 73 + 251) & 0xFF));  // every high and low byte in turn
  }
}

TEST(Base64, HeaderReaderStopsAtTheFillAndRefusesForeignCharacters) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Zm9v", "foo"},
      {"Zm8", "fo"},          // no fill: the last incomplete byte is dropped
      {"Zg==trailing", "f"},  // everything from the fill on is ignored
      {"", ""},
      {"Zm 9v", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zm9-", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(Base64, ExactReaderTakesOneTextPerByteString) {
  EXPECT_EQ(base64_decode_exact(""), "");
  EXPECT_EQ(base64_decode_exact("Zg=="), "f");
  EXPECT_EQ(base64_decode_exact("Zm8="), "fo");
  EXPECT_EQ(base64_decode_exact("Zm9vYmFy"), "foobar");
  const std::pair<const char*, const char*> bad[] = {
      {"Zg=", "invalid length 3"},
      {"Zm9v!A==", "invalid character at offset 4"},
      {"Z===", "invalid character at offset 1"},
      {"=Zm9", "invalid character at offset 0"},
      {"Zm=v", "invalid character at offset 2"},
      {"Zh==", "invalid last character at offset 1"},
      {"Zm9vYmFy\n", "invalid length 9"},
      {"Zg==Zg==", "invalid character at offset 2"},
      {"Zm9-", "invalid character at offset 3"},
  };
  for (const auto& [text, reason] : bad) {
    try {
      (void)base64_decode_exact(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Other);
      EXPECT_EQ(e.text(), reason) << text;
    }
  }
}

}  // namespace
}  // namespace taveno::core
