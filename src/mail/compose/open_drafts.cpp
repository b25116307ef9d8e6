#include "mail/compose/open_drafts.hpp"

#include <memory>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/poisonable_mutex.hpp"

namespace taveno::mail::compose {
namespace {

struct OpenDrafts {
  core::PoisonableMutex lock;
  std::set<std::int64_t> ids;
};

std::unique_ptr<OpenDrafts>& holder() {
  static std::unique_ptr<OpenDrafts> state = std::make_unique<OpenDrafts>();
  return state;
}

}  // namespace

void set_open_drafts(const std::vector<std::int64_t>& ids) {
  // Built before the lock is taken, so the swap inside is all a reader can ever wait for.
  std::set<std::int64_t> next(ids.begin(), ids.end());
  OpenDrafts& state = *holder();
  state.lock.with_lock([&] { state.ids.swap(next); });
}

bool is_draft_open(std::int64_t id) {
  OpenDrafts& state = *holder();
  try {
    return state.lock.with_lock([&] { return state.ids.count(id) > 0; });
  } catch (const core::AppError&) {
    return true;  // poisoned: nobody can say the draft is closed
  }
}

nlohmann::ordered_json set_open_drafts_command(const core::Args& args, core::Ctx&) {
  set_open_drafts(args.integers("ids"));
  return nullptr;
}

namespace testing {

void poison_open_drafts() {
  try {
    holder()->lock.with_lock([]() -> void { throw std::logic_error("a task failed inside"); });
  } catch (const std::logic_error&) {
  }
}

void reset_open_drafts() {
  holder() = std::make_unique<OpenDrafts>();
}

}  // namespace testing
}  // namespace taveno::mail::compose
