// The benchmark program's counted forwarders to the C library's allocator (free stays the
// library's own).

#include "alloc_count.hpp"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
}

namespace {
std::atomic<std::uint64_t> g_allocs{0};
thread_local std::uint64_t t_allocs = 0;

void count() {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++t_allocs;
}
}  // namespace

extern "C" void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t n) {
  count();
  return __libc_memalign(alignment, n);
}

namespace oriel_bench {

std::uint64_t process_allocs() { return g_allocs.load(std::memory_order_relaxed); }
std::uint64_t thread_allocs() { return t_allocs; }

}  // namespace oriel_bench
