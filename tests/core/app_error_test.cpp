#include "core/app_error.hpp"

#include <gtest/gtest.h>

using taveno::core::AppError;

TEST(AppError, PrefixesByKind) {
  EXPECT_STREQ(AppError::imap("x").what(), "imap error: x");
  EXPECT_STREQ(AppError::other(taveno::core::kPoisonedLockText).what(), "poisoned lock: another task failed inside");
}
