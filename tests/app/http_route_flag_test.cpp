// --http-route=HOST=PORT: the test build routes each named host to its loopback port before
// anything connects and refuses to start on a malformed value; the desk users run ignores it.
#include "app/http_route_flag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/argv.hpp"

namespace taveno::app {
namespace {

using testkit::Argv;

using Routes = std::vector<std::pair<std::string, std::uint16_t>>;

// The parser takes the build kind as a template argument, so the runtime bool has to pick between
// two instantiations. Accepted routes land in seen through the callback; the returned string is
// the reason to stop, and nullopt means the start may go on.
std::optional<std::string> apply(bool test_build, std::vector<std::string> words, Routes& seen) {
  Argv args(std::move(words));
  const auto record = [&seen](const std::string& host, std::uint16_t port) { seen.emplace_back(host, port); };
  return test_build ? apply_http_route_flags<true>(args.argc(), args.argv(), record)
                    : apply_http_route_flags<false>(args.argc(), args.argv(), record);
}

TEST(HttpRouteFlag, TheTestBuildRoutesEveryNamedHost) {
  Routes seen;
  EXPECT_EQ(apply(true,
                  {"tavenodesk-automation", "--automation", "--http-route=app.vendor.test=41234",
                   "--http-route=api.other.test=80"},
                  seen),
            std::nullopt);
  EXPECT_EQ(seen, (Routes{{"app.vendor.test", 41234}, {"api.other.test", 80}}));
}

TEST(HttpRouteFlag, TheTestBuildStopsOnAMalformedValue) {
  // Ports 0 and 70000 lie outside 1 to 65535, 12ab starts as a number but has letters left over,
  // and the last two carry a space or a slash in the host.
  for (const std::string bad :
       {"app.vendor.test", "=41234", "app.vendor.test=", "app.vendor.test=0", "app.vendor.test=70000",
        "app.vendor.test=12ab", "app vendor=443", "a/b=443"}) {
    Routes seen;
    EXPECT_EQ(apply(true, {"tavenodesk-automation", "--http-route=" + bad}, seen),
              "the route " + bad + " is not HOST=PORT")
        << bad;
    // A refused value must not reach the callback, not even with its host part.
    EXPECT_TRUE(seen.empty()) << bad;
  }
}

TEST(HttpRouteFlag, TheDeskUsersRunIgnoresTheFlag) {
  Routes seen;
  // The word nonsense has no equals sign and would stop the test build, so nullopt here shows that
  // the values are not even checked.
  EXPECT_EQ(apply(false, {"tavenodesk", "--http-route=app.vendor.test=41234", "--http-route=nonsense"}, seen),
            std::nullopt);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace taveno::app
