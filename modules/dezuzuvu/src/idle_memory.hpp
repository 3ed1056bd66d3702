#pragma once
// What a long-running verb keeps resident while it waits: a cap on the C library's heap
// arenas, and a release of what a burst of work (the login, a batch of messages) left
// mapped once the verb has been quiet for a while.

#include <cstddef>

namespace dezuzuvu {

// Caps the heap arenas at kIdleHeapArenas. Call before the verb's threads start: each
// thread that meets a busy arena would otherwise make one of its own, whose pages stay
// resident through a long run. The cap is process-wide and cannot be undone.
void limit_heap_arenas();
inline constexpr int kIdleHeapArenas = 2;

// Returns the heap's free pages to the system, and lets go of the mappings of every
// loaded image's read-only segments (code and constants): their pages stay in the page
// cache, and those that the idle loop runs come back at their first use. Writable and
// relocated (RELRO) segments are left alone; a breakpoint that a debugger wrote into a
// code page goes with the page. Any thread; takes well under a millisecond.
void release_idle_memory();

// Decides, poll by poll, when `listen` releases what a burst left resident: once the
// connection has been up for `quiet_polls` polls in a row with nothing received, and
// again only after something has happened since (a message, a reconnect).
class IdleRelease {
 public:
  explicit IdleRelease(std::size_t quiet_polls) : quiet_polls_(quiet_polls) {}
  // One poll: whether the connection is up, and whether anything arrived since the last
  // poll. True when this poll is the one to release at.
  bool poll(bool ready, bool activity);

 private:
  std::size_t quiet_polls_;
  std::size_t quiet_ = 0;
  bool released_ = false;
};

}  // namespace dezuzuvu
