/*
 * Replaces every global form of operator new and delete. Each allocation bumps a process-wide
 * atomic counter and then goes to malloc or posix_memalign, and every delete form frees with
 * free(). After keepAllocationStacks(), backtrace() records the call stacks of the next keptStacks
 * allocations into fixed static arrays, and describeKeptStacks() prints them. The counters use
 * relaxed atomics: they give totals only and order no other memory.
 */
#include "support/allocation/AllocationCounter.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};
// A value of -1 means no stacks are kept.
std::atomic<long> keepFrom{-1};  // the count from which stacks are kept

constexpr int keptStacks = 4;
constexpr int stackDepth = 32;
// These are static arrays, so recording a stack makes no heap allocation that would re-enter the
// counter.
void* stacks[keptStacks][stackDepth];
int stackSizes[keptStacks];

void noteAllocation() noexcept {
  const long n = allocations.fetch_add(1, std::memory_order_relaxed);
  const long from = keepFrom.load(std::memory_order_relaxed);
  // n is this allocation's index from before the increment, so n - from is its place since keeping
  // began. Example: with keepFrom at 100, allocations 100 to 103 fill slots 0 to 3, and later ones
  // are skipped.
  if (from >= 0 && n >= from && n - from < keptStacks) {
    stackSizes[n - from] = backtrace(stacks[n - from], stackDepth);
  }
}

void* allocateOrNull(std::size_t size) noexcept {
  noteAllocation();
  // A zero-size request is made 1 byte, so new still returns a distinct non-null pointer.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size) {
  // The throwing forms wrap the nothrow ones, so each allocation is counted exactly once.
  if (void* p = allocateOrNull(size)) return p;
  throw std::bad_alloc();
}

void* allocateAlignedOrNull(std::size_t size, std::align_val_t align) noexcept {
  noteAllocation();
  void* p = nullptr;
  // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller requests
  // such as 4 are raised, e.g. to 8 where pointers are 8 bytes.
  const auto a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  return posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  if (void* p = allocateAlignedOrNull(size, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace testing_support {

long allocationCount() noexcept { return allocations.load(std::memory_order_relaxed); }

void keepAllocationStacks() noexcept {
  // backtrace() loads its unwinder on first use; do that now, not while
  // counting.
  void* probe[1];
  backtrace(probe, 1);
  // keepFrom is read after the probe, so an allocation the probe makes is not among the kept
  // stacks.
  keepFrom.store(allocations.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::string describeKeptStacks() {
  const long from = keepFrom.load();
  // Only filled slots are printed: with keepFrom at 100 and the count at 102, that is slots 0 and
  // 1.
  for (long i = 0; from >= 0 && i < keptStacks && from + i < allocations.load(); ++i) {
    std::fprintf(stderr, "allocation %ld:\n", i + 1);
    // The symbols are written straight to descriptor 2, standard error.
    backtrace_symbols_fd(stacks[i], stackSizes[i], 2);
  }
  return "(call stacks of the first allocations are on standard error)";
}

}  // namespace testing_support

// GCC takes the malloc behind these for a mismatch once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateAlignedOrNull(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateAlignedOrNull(size, align);
}
// Every delete form calls free(), which releases memory from both malloc and posix_memalign, so
// the size and alignment arguments go unused.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
