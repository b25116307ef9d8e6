#pragma once
// The host of the vendor's file gateway: the only place signed file links may come from. It is
// fixed when the desk is built (the CMake cache variable TAVENO_FILE_GATEWAY_HOST); the
// instructions, the tool catalogue and the file intake all name this one value.
#include <string>

namespace taveno::mcp {

// The host name, without scheme or path.
const std::string& file_gateway_host();

namespace detail {
// The value file_gateway_host() hands out, built in. Only the test kit writes it (to point the
// intake at a gateway of its own on loopback); nothing in the desk does.
std::string& file_gateway_host_slot();
}  // namespace detail

}  // namespace taveno::mcp
