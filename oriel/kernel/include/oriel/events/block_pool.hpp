#pragma once

// A per-thread pool of freed blocks of one size, for the shared allocations the event path
// makes per event (the event itself, a copied sync action, a parsed stanza): an allocation
// takes a block this thread freed earlier instead of calling operator new. At most
// kBlockPoolSlots blocks stay pooled per thread and size; the rest are freed at once, and
// a thread's pooled blocks are freed when it exits. A block may be freed on another thread
// than the one that made it: it then joins that thread's pool.
//
// The pool is on in every build. Under AddressSanitizer a pooled block is poisoned until it
// is taken again, so touching an event after its last reference went is still reported.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ORIEL_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ORIEL_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ORIEL_POOL_POISON(p, n) ((void)(p), (void)(n))
#define ORIEL_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace oriel::events::detail {

inline constexpr std::size_t kBlockPoolSlots = 32;

template <std::size_t Size, std::size_t Align>
class BlockPool {
 public:
  // A pooled block (readable and writable again), or null when this thread holds none.
  static void* take() noexcept {
    Slots& s = slots();
    if (s.count == 0) return nullptr;
    void* p = s.blocks[--s.count];
    ORIEL_POOL_UNPOISON(p, Size);
    return p;
  }
  // Keeps `p` (a block of fresh()) for a later take(); false when the pool is full or the
  // thread is exiting, and the caller frees it.
  static bool give(void* p) noexcept {
    Slots& s = slots();
    if (s.closed || s.count == kBlockPoolSlots) return false;
    if (s.count == 0) arm_release();
    ORIEL_POOL_POISON(p, Size);
    s.blocks[s.count++] = p;
    return true;
  }
  // A new block, and a block's free. std::allocator takes the aligned operator new and
  // delete past the default alignment, and frees with the sized delete where the compiler
  // has sized deallocation (g++; clang 14 has it off and takes the plain delete).
  static void* fresh() { return std::allocator<Block>{}.allocate(1); }
  static void release(void* p) noexcept { std::allocator<Block>{}.deallocate(static_cast<Block*>(p), 1); }
  // Blocks this thread holds now.
  static std::size_t pooled() noexcept { return slots().count; }

 private:
  struct alignas(Align) Block {
    std::byte bytes[Size];
  };
  static_assert(sizeof(Block) == Size);
  // Trivially destructible, so it stays usable while other thread-local objects are
  // destroyed at thread exit (a last event reference may go then).
  struct Slots {
    void* blocks[kBlockPoolSlots];
    std::size_t count;
    bool closed;
  };
  static Slots& slots() noexcept {
    static thread_local Slots s{};
    return s;
  }
  // Frees the pooled blocks at thread exit and closes the pool.
  struct Release {
    ~Release() {
      Slots& s = slots();
      s.closed = true;
      while (s.count != 0) {
        void* p = s.blocks[--s.count];
        ORIEL_POOL_UNPOISON(p, Size);
        release(p);
      }
    }
  };
  static void arm_release() noexcept { static thread_local Release r; }
};

// An allocator of single objects through BlockPool; arrays go to operator new.
template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() noexcept = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    using Pool = BlockPool<sizeof(T), alignof(T)>;
    if (n != 1) return std::allocator<T>{}.allocate(n);
    if (void* p = Pool::take()) return static_cast<T*>(p);
    return static_cast<T*>(Pool::fresh());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    using Pool = BlockPool<sizeof(T), alignof(T)>;
    if (n != 1) return std::allocator<T>{}.deallocate(p, n);
    if (!Pool::give(p)) Pool::release(p);
  }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared through the pool: one pooled block holds the object and its counts.
template <class T, class... Args>
std::shared_ptr<T> make_pooled_shared(Args&&... args) {
  using U = std::remove_const_t<T>;
  return std::allocate_shared<U>(PooledAllocator<U>{}, std::forward<Args>(args)...);
}

}  // namespace oriel::events::detail
