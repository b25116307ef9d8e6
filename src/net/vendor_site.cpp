/*
 * Derives the relay's address from the site address compiled into the program.
 */
#include "net/vendor_site.hpp"

namespace taveno::net {

std::string vendor_site_base() {
  return TAVENO_VENDOR_SITE;
}

std::string relay_base() {
  return vendor_site_base() + "/api/relay";
}

}  // namespace taveno::net
