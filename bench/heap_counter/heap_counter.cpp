/*
 * Replaces the global operator new and delete with versions over malloc and free that keep a
 * running total of requested bytes and its highest value. Each block stores its size in front,
 * which counted_free reads back, so the sized and unsized deletes can share it.
 */
#include "heap_counter.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

std::size_t g_current = 0;
std::size_t g_peak = 0;
// Every allocation carries its size in a header so the peak can be followed.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  g_current += n;
  g_peak = std::max(g_peak, g_current);
  // Stepping over a header of alignof(max_align_t) bytes keeps malloc's alignment for the caller.
  // With a 16-byte header, a request for 100 bytes takes 116 and counts as 100.
  return p + kHeader;
}

void counted_free(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  g_current -= *reinterpret_cast<std::size_t*>(p);
  std::free(p);
}

}  // namespace

namespace taveno::bench {

std::size_t heap_in_use() {
  return g_current;
}
std::size_t heap_peak() {
  return g_peak;
}
void reset_heap_peak() {
  g_peak = g_current;
}

}  // namespace taveno::bench

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
