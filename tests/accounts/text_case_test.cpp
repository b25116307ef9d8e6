// Full Unicode case mapping in the root locale, whatever the user's locale.
#include "accounts/text_case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taveno::accounts {
namespace {

TEST(TextCase, FullMappingsInTheRootLocale) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"Straße", "straße", "STRASSE"}, {"ßig", "ßig", "SSIG"}, {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"Ἀθῆναι", "ἀθῆναι", "ἈΘΗ͂ΝΑΙ"},  {"ﬁle", "ﬁle", "FILE"}, {"", "", ""},
      {"a\xff", "a\uFFFD", "A\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
  }
}

}  // namespace
}  // namespace taveno::accounts
