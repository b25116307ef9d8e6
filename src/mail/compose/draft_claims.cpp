/*
 * Keeps the claimed draft ids in one process-wide set; each function takes the mutex for a single
 * set operation, so claims vanish when the process ends.
 */
#include "mail/compose/draft_claims.hpp"

#include <mutex>
#include <unordered_set>

namespace taveno::mail::compose {
namespace {

std::mutex g_claims_mutex;
std::unordered_set<std::int64_t> g_claims;  // guarded by g_claims_mutex

}  // namespace

bool claim_draft(std::int64_t draft_id) {
  std::lock_guard<std::mutex> g(g_claims_mutex);
  // Tests and claims in one step: `second` is false when the id was already there.
  return g_claims.insert(draft_id).second;
}

void release_draft(std::int64_t draft_id) {
  std::lock_guard<std::mutex> g(g_claims_mutex);
  g_claims.erase(draft_id);
}

bool is_draft_claimed(std::int64_t draft_id) {
  std::lock_guard<std::mutex> g(g_claims_mutex);
  return g_claims.contains(draft_id);
}

}  // namespace taveno::mail::compose
