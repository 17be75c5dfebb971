// Counts every malloc-family call of the process, for the peak-heap figures
// of the benchmarks (libstdc++'s operator new, libyaml and zlib all allocate
// through malloc). Include from exactly one file of a benchmark program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>

// ---- heap accounting: every malloc family call of the process is counted
// (libstdc++'s operator new and libyaml both allocate through malloc).
#if defined(__SANITIZE_ADDRESS__)
#define QUORLAN_HEAP_COUNT 0
#else
#define QUORLAN_HEAP_COUNT 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
namespace {
std::atomic<int64_t> gHeap{0};
std::atomic<int64_t> gPeak{0};
void grew(int64_t n) {
  int64_t now = gHeap.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace
extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p) grew(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  if (p) grew(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* realloc(void* old, size_t n) {
  int64_t before = old ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p) {
    gHeap.fetch_sub(before, std::memory_order_relaxed);
    grew(static_cast<int64_t>(malloc_usable_size(p)));
  }
  return p;
}
void free(void* p) {
  if (p) gHeap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  __libc_free(p);
}
}
#endif
