#pragma once
// Heap accounting for the benchmarks: linking this library replaces the global operator new and
// delete, so a benchmark can read how much its own code holds at the peak of a run.
// Single-threaded use only; SQLite's and libc's own allocations are not counted.
#include <cstddef>

namespace taveno::bench {

// Bytes allocated through operator new and not yet freed.
std::size_t heap_in_use();
// The highest heap_in_use() since the last reset.
std::size_t heap_peak();
// Starts a new peak from what is in use now.
void reset_heap_peak();

}  // namespace taveno::bench
