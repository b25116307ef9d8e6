/*
 * Keeps one process-wide probe pointer in an atomic, which reach_step calls when it is set.
 */
#include "core/step_probe.hpp"

#include <atomic>

namespace taveno::core {
namespace {

std::atomic<StepProbe> g_probe{nullptr};

}  // namespace

void install_step_probe(StepProbe probe) noexcept {
  g_probe.store(probe);
}

void reach_step(StepKind kind) noexcept {
  // A single load into a local: a probe removed between the test and the call cannot turn into a
  // null call.
  if (StepProbe probe = g_probe.load(std::memory_order_acquire)) probe(kind);
}

}  // namespace taveno::core
