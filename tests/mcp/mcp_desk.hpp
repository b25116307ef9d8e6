#pragma once
// A fresh store published in an application handle, as the MCP code finds it in the desk, with
// short ways to set and read settings rows behind its back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/db.hpp"
#include "mcp/gateway_host.hpp"
#include "services/settings_harness.hpp"

namespace taveno::mcp::testing {

struct McpDesk {
  testkit::DeskCalls desk;

  db::Db& store() { return *desk.store; }
  core::AppHandle& app() { return *desk.app; }

  void setting(const std::string& key, const std::optional<std::string>& value) {
    db::lock_db(store(), [&](db::Connection& c) {
      db::Statement s = c.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
      s.bind_all(key, value);
      s.run();
    });
  }

  std::optional<std::string> read(const std::string& key) { return db::read_setting(store(), key); }

  // A fault inside the store lock: every later use of the store meets a poisoned lock.
  void poison() {
    EXPECT_THROW(db::lock_db(store(), [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  }
};

// Points the file intake and the texts that name the gateway at another host while it lives.
class GatewayHostOverride {
 public:
  explicit GatewayHostOverride(std::string host) : saved_(detail::file_gateway_host_slot()) {
    detail::file_gateway_host_slot() = std::move(host);
  }
  ~GatewayHostOverride() { detail::file_gateway_host_slot() = saved_; }
  GatewayHostOverride(const GatewayHostOverride&) = delete;
  GatewayHostOverride& operator=(const GatewayHostOverride&) = delete;

 private:
  std::string saved_;
};

}  // namespace taveno::mcp::testing
