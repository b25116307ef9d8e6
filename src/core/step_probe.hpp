#pragma once
// A seam for tests that stop the program part-way through its work: every store write and
// every network step reports to the installed probe just before it happens, so a test can end
// the process at exactly that point and check that nothing was lost or done twice. Nothing is
// installed outside tests; then a step costs one atomic load.
namespace taveno::core {

enum class StepKind { StoreWrite, Network };

using StepProbe = void (*)(StepKind kind) noexcept;

// Installs `probe` process-wide (nullptr removes it). The probe runs on whichever thread takes
// the step.
void install_step_probe(StepProbe probe) noexcept;

// Called by the store and the network stream before each step.
void reach_step(StepKind kind) noexcept;

}  // namespace taveno::core
