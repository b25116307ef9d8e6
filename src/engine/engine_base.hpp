#pragma once
// Where TavenoEngine lives. The address is built into the program (the CMake cache variable
// TAVENO_ENGINE_BASE) and never read from a setting or the environment, because it decides where
// the engine grant's tokens and the reports of sent mail go. Tests point it at a host of their own
// and reach their fakes through the HTTP client's route seam.
#include <string>

namespace taveno::engine {

// "https://" and the host (and port, if any), without a trailing "/".
std::string engine_base_url();
// engine_base_url() + "/api/mcp": the MCP endpoint, and the resource every token request names.
std::string engine_mcp_endpoint();
// engine_base_url() + "/.well-known/oauth-protected-resource".
std::string engine_resource_metadata_url();

// Test seam: replaces the built-in address until called again with an empty text.
void set_engine_base_url_for_tests(std::string base);

}  // namespace taveno::engine
