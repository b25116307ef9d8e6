#pragma once
// Which mailboxes the scheduler's current pass could not bring up to date. The outreach engine
// judges replies from the store alone, so a mailbox whose INBOX sync failed (a server error, a
// time limit) may hold an unread answer from the very lead its next touch goes to: the engine
// sends nothing from such a mailbox until a later pass has caught its INBOX up. Published once in
// the application's state; the scheduler replaces the list at every INBOX step.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "core/app_handle.hpp"
#include "core/state_registry.hpp"

namespace taveno::outreach {

class InboxCatchUp {
 public:
  void set_behind(std::set<std::int64_t> accounts) {
    std::lock_guard<std::mutex> g(m_);
    behind_ = std::move(accounts);
  }
  std::set<std::int64_t> behind() const {
    std::lock_guard<std::mutex> g(m_);
    return behind_;
  }

 private:
  mutable std::mutex m_;
  std::set<std::int64_t> behind_;
};

// The published record, made on first use.
inline std::shared_ptr<InboxCatchUp> inbox_catch_up(core::AppHandle& app) {
  if (auto found = app.state().get<InboxCatchUp>()) return found;
  (void)app.state().manage(std::make_shared<InboxCatchUp>());
  return app.state().get<InboxCatchUp>();
}

}  // namespace taveno::outreach
