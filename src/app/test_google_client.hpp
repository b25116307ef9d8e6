#pragma once
// The test kit's Google registration as an installed application: the loopback Google of the
// tests accepts it, and the test build started with --automation takes it when the build was
// given none, so that the journeys can sign in. The desk that users run never reads it.
#include <string_view>

namespace taveno::app {

inline constexpr std::string_view kTestGoogleClientId =
    "1234567890123-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
inline constexpr std::string_view kTestGoogleClientSecret = "GOCSPX-Abc_def-0123456789ABCDEFGHIJ";

}  // namespace taveno::app
