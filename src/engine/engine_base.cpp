/*
 * Gives the engine's base address and the URLs built on it. A non-empty test override wins over
 * the compiled-in address; one mutex guards its reads and writes, and readers get a copy that
 * stays valid after the lock is released.
 */
#include "engine/engine_base.hpp"

#include <mutex>

namespace taveno::engine {
namespace {

std::mutex& test_base_mutex() {
  static std::mutex m;
  return m;
}

std::string& test_base() {
  static std::string base;
  return base;
}

}  // namespace

std::string engine_base_url() {
  std::lock_guard<std::mutex> g(test_base_mutex());
  return test_base().empty() ? std::string(TAVENO_ENGINE_BASE) : test_base();
}

std::string engine_mcp_endpoint() {
  return engine_base_url() + "/api/mcp";
}

std::string engine_resource_metadata_url() {
  return engine_base_url() + "/.well-known/oauth-protected-resource";
}

void set_engine_base_url_for_tests(std::string base) {
  std::lock_guard<std::mutex> g(test_base_mutex());
  test_base() = std::move(base);
}

}  // namespace taveno::engine
