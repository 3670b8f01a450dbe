#pragma once
// Counts the heap allocations a thread makes while its `t_counted` is set, and those of any thread for
// which `g_counted_thread` (when set) says yes: threads a test does not start itself, told apart by their
// names. Include it in exactly one source file of a test or benchmark program: it replaces the global
// operator new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // the replaced operators pair malloc and free

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qm_core::testing {

inline std::atomic<std::uint64_t> g_allocations{0};
inline thread_local bool t_counted = false;
inline std::atomic<bool (*)()> g_counted_thread{nullptr};

}  // namespace qm_core::testing

void* operator new(std::size_t size) {
  bool (*const counted_thread)() = qm_core::testing::g_counted_thread.load(std::memory_order_relaxed);
  if (qm_core::testing::t_counted || (counted_thread && counted_thread()))
    qm_core::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }  // NOLINT: pairs with the malloc above
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
