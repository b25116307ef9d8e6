#pragma once
// The vendor's site: its app API and, under "/api/relay", the language-model relay. The address
// is built into the program (the CMake cache variable TAVENO_VENDOR_SITE) and never read from a
// setting or the environment, because it decides where the relay credential and the cloud access
// tokens are sent. Tests reach a fake under the same host name through the HTTP client's route
// seam.
#include <string>

namespace taveno::net {

// "https://" and the host (and port, if any), without a trailing "/"; app API paths are appended
// to it.
std::string vendor_site_base();

// The language-model relay: vendor_site_base() + "/api/relay".
std::string relay_base();

}  // namespace taveno::net
