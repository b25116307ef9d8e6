/*
 * Checks how failures become text and how that text reaches a caller. An error has a kind, which
 * sets the prefix of its message, and a reason that code can test without reading the message.
 * Nested exceptions from the mail side are folded into one line, and the outermost known reason is
 * kept. Command replies carry either the value of the work or the error text with web addresses
 * removed, while a fault that is not an AppError passes straight through.
 */
#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/command_reply.hpp"
#include "core/poisonable_mutex.hpp"

namespace taveno::core {
namespace {

// Most kinds put a prefix before the detail, but relay_auth, refused and other show it bare. The
// debug form names the kind and escapes quotes, line breaks and backslashes, so it stays on one
// line.
TEST(AppError, TextsOfAllElevenKinds) {
  struct Case {
    AppError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {AppError::db("disk I/O error"), "database error: disk I/O error", "Db(\"disk I/O error\")"},
      {AppError::imap("x"), "imap error: x", "Imap(\"x\")"},
      {AppError::smtp("x"), "smtp error: x", "Smtp(\"x\")"},
      {AppError::http("x"), "network error: x", "Http(\"x\")"},
      {AppError::auth("x"), "auth error: x", "Auth(\"x\")"},
      {AppError::keyring("x"), "keychain error: x", "Keyring(\"x\")"},
      {AppError::calendar("x"), "calendar error: x", "Calendar(\"x\")"},
      {AppError::llm("x"), "llm error: x", "Llm(\"x\")"},
      {AppError::relay_auth("x"), "x", "RelayAuth(\"x\")"},
      {AppError::refused("x"), "x", "Refused(\"x\")"},
      {AppError::other(kPoisonedLockText), "poisoned lock: another task failed inside",
       "Other(\"poisoned lock: another task failed inside\")"},
      {AppError::db(""), "database error: ", "Db(\"\")"},
      {AppError::imap("say \"hi\"\n\\"), "imap error: say \"hi\"\n\\", "Imap(\"say \\\"hi\\\"\\n\\\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(app_error_to_string(c.error), c.text);
    EXPECT_EQ(app_error_debug_string(c.error), c.debug);
  }
}

TEST(AppError, WrappedStoreErrorKeepsItsCause) {
  try {
    try {
      throw std::runtime_error("database is locked");
    } catch (const std::exception& e) {
      // This has to run inside the handler, because the exception being handled is what gets
      // attached as the cause.
      throw_with_cause(AppError::db(e.what()));
    }
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "database error: database is locked");
    try {
      // Throws the attached cause again. If there were none it would return, and the next line
      // would fail the test.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "database is locked");
    }
  }
}

TEST(ScrubErrorUrls, RemovesWebAddressesAndTheirLeftovers) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"error sending request for url (https://api.example.com/v1/x?token=abc): operation timed out",
       "error sending request : operation timed out"},
      {"see https://example.com/help, then retry", "see then retry"},
      {"(https://example.com/a)", ""},
      {"[https://example.com/a]", "[]"},
      {"https://example.com/only", ""},
      {"httpd failed", "httpd failed"},
      {"HTTPS://Example.com/x stays", "HTTPS://Example.com/x stays"},
      {"a http://x\xC2\xA0"
       "b",
       "a b"},  // ends at Unicode white space (NBSP)
      {"two http://a.b http://c.d words", "two words"},
      {"  spaced   out  ", "spaced out"},
      {"http:/x https:x", "http:/x https:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_error_urls(c.text), c.expected) << c.text;
}

TEST(CommandErrorReply, IsAJsonStringOfTheScrubbedText) {
  const nlohmann::json reply = command_error_reply(AppError::http(
      "error sending request for url (https://api.example.com/v1/x?token=abc): operation timed out"));
  ASSERT_TRUE(reply.is_string());
  // The prefix of the kind is kept; the address and its token are not.
  EXPECT_EQ(reply.get<std::string>(), "network error: error sending request : operation timed out");
}

// A mail-library failure with a chain of nested causes, innermost last.
[[noreturn]] void throw_chain(const std::vector<std::string>& texts, std::size_t i = 0) {
  // The last text is thrown first and each level above wraps it, so texts[0] ends up outermost.
  // The list must hold at least one text, or this end is never met.
  if (i + 1 == texts.size()) throw std::runtime_error(texts[i]);
  try {
    throw_chain(texts, i + 1);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(texts[i]));
  }
}

TEST(ImapErrorWithCauses, WritesAtMostFourStepsSkippingKnownAndEmptyTexts) {
  struct Case {
    std::vector<std::string> chain;
    const char* expected;
  };
  // In the first chain "went wrong" is skipped because "A went wrong" already says it. The message
  // then has four parts, "fetch failed", "A went wrong", "C" and "D", and "E" is cut off. The last
  // chain skips "reset" for the same cause.
  const Case cases[] = {
      {{"fetch failed", "A went wrong", "went wrong", "C", "D", "E"},
       "imap error: fetch failed — caused by: A went wrong — caused by: C — caused by: D"},
      {{"fetch failed", "", "C"}, "imap error: fetch failed — caused by: C"},
      {{"fetch failed"}, "imap error: fetch failed"},
      {{"connection lost: reset", "reset"}, "imap error: connection lost: reset"},
  };
  for (const auto& c : cases) {
    try {
      throw_chain(c.chain);
    } catch (const std::exception& e) {
      const AppError error = imap_error_with_causes_dyn(e);
      EXPECT_EQ(error.kind(), ErrorKind::Imap);
      EXPECT_STREQ(error.what(), c.expected);
    }
  }
}

// A lower layer's failure that knows its reason, as the stream and the mail clients' are.
struct KnownFailure : std::runtime_error, ReasonedFailure {
  KnownFailure(const std::string& text, ErrorReason r) : std::runtime_error(text), r_(r) {}
  ErrorReason reason() const noexcept override { return r_; }
  ErrorReason r_;
};

// The search goes from the outside in and stops at the first reason that is not None.
TEST(ErrorReasons, TheReasonOfAChainIsItsOwnOrTheFirstBelow) {
  EXPECT_EQ(AppError::imap("x").reason(), ErrorReason::None);
  EXPECT_EQ(AppError::smtp("x", ErrorReason::Timeout).reason(), ErrorReason::Timeout);
  // A reason is for code to test and leaves the text as it was.
  EXPECT_EQ(AppError(ErrorKind::Smtp, "x", ErrorReason::Tls).text(), "smtp error: x");

  // Builds a failure of two levels and returns the mail error made from it.
  auto chain = [](ErrorReason top, ErrorReason below) {
    try {
      try {
        throw KnownFailure("connection reset", below);
      } catch (...) {
        std::throw_with_nested(KnownFailure("the mail server closed the connection", top));
      }
    } catch (const std::exception& e) {
      return imap_error_with_causes_dyn(e);
    }
    // Not reached, since the inner block always throws; it gives every path a return value.
    return AppError::other("unreached");
  };
  const AppError closed = chain(ErrorReason::Closed, ErrorReason::Timeout);
  EXPECT_EQ(closed.reason(), ErrorReason::Closed);
  EXPECT_EQ(closed.text(), "imap error: the mail server closed the connection — caused by: connection reset");
  // The outer level knows no reason, so the one below it counts.
  EXPECT_EQ(chain(ErrorReason::None, ErrorReason::Unreachable).reason(), ErrorReason::Unreachable);
  EXPECT_EQ(reason_of(std::runtime_error("plain")), ErrorReason::None);
  try {
    throw_chain({"a", "b"});
  } catch (const std::exception& e) {
    EXPECT_EQ(reason_of(e), ErrorReason::None);
  }
}

TEST(ErrorReasons, APoisonedLockSaysSoBesideItsText) {
  PoisonableMutex lock;
  // The first fault comes out unchanged and leaves the lock poisoned behind it.
  EXPECT_THROW(lock.with_lock([] { throw std::logic_error("fault inside"); }), std::logic_error);
  try {
    // From now on the lock throws before it runs any work, even work that would do no harm.
    lock.with_lock([] {});
    ADD_FAILURE() << "a poisoned lock ran its work";
  } catch (const AppError& e) {
    EXPECT_EQ(e.reason(), ErrorReason::PoisonedLock);
    EXPECT_EQ(e.text(), kPoisonedLockText);
    // The reason survives the message paths' re-wrapping of a store failure.
    EXPECT_EQ(AppError::imap(e.detail(), e.reason()).reason(), ErrorReason::PoisonedLock);
  }
}

TEST(ImapErrorWithCauses, PassesSuccessAndAppErrorsThrough) {
  EXPECT_EQ(imap_error_with_causes([] { return 42; }), 42);
  // Work that returns nothing must compile and pass as well.
  imap_error_with_causes([] {});
  try {
    imap_error_with_causes([]() -> int { throw_chain({"select failed", "NO [NONEXISTENT]"}); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "imap error: select failed — caused by: NO [NONEXISTENT]");
  }
  try {
    // An AppError already has its kind, so it keeps "auth error" and gets no imap prefix around
    // it.
    imap_error_with_causes([]() -> int { throw AppError::auth("bad password"); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "auth error: bad password");
  }
}

TEST(CommandReply, EachShapeRepliesItsValueOrTheErrorText) {
  const CommandReply unit = finish_unit_command_result([] {});
  EXPECT_TRUE(unit.ok);
  EXPECT_TRUE(unit.value.is_null());

  const CommandReply count = finish_command_result([] { return std::int64_t{-7}; });
  EXPECT_TRUE(count.ok);
  EXPECT_EQ(count.value, nlohmann::json(-7));

  const CommandReply no = finish_bool_command_result([] { return false; });
  EXPECT_TRUE(no.ok);
  // The type is checked before the value, so that false cannot be mistaken for a null or a number.
  ASSERT_TRUE(no.value.is_boolean());
  EXPECT_FALSE(no.value.get<bool>());

  const CommandReply list = finish_value_command_result([] { return nlohmann::json::array({"a", 1}); });
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.value, nlohmann::json::array({"a", 1}));

  // A failed command puts its text in the same value field. The address is scrubbed, and the space
  // left after "see" is trimmed.
  const CommandReply failed =
      finish_bool_command_result([]() -> bool { throw AppError::smtp("550 see https://x.example/why"); });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, nlohmann::json("smtp error: 550 see"));
}

TEST(CommandReply, AFaultIsNoReply) {
  // A logic error is a bug, not an answer for the caller, so it must not be turned into a failed
  // reply.
  EXPECT_THROW(finish_unit_command_result([] { throw std::logic_error("bug"); }), std::logic_error);
}

}  // namespace
}  // namespace taveno::core
