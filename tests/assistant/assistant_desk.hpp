#pragma once
// The desk's command table over a fresh store with two mail accounts, the fake clock standing at
// kNow for the store's 'now'.
#include <cstdint>

#include "leads/leads_desk.hpp"

namespace taveno::assistant::testing {

using leads::testing::Rows;

inline constexpr std::int64_t kNow = 1'900'000'000;

struct AssistantDesk : leads::testing::LeadsDesk {
  AssistantDesk() {
    clock->set_wall_seconds(kNow);
    exec("INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'a@example.com'), (2, 'B', 'b@example.com')");
  }
};

}  // namespace taveno::assistant::testing
