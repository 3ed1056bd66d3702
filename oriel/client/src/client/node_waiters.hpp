#pragma once

// One-shot waiters matched against stanzas by tag and attribute values: one list for
// received nodes, one for nodes the client sends. Each list keeps a count readable without
// its mutex, so the hot paths cost one atomic load when nobody waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel::client {

struct NodeFilter {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;

  // Tag equal, and every pair present with that value (a JID value by its text form).
  bool matches(const oriel_binary::NodeRef& node) const;
};

// A list of waiters for values of type T (a shared node). All members may be used from any
// thread; the mutex is held only while the list is walked or changed.
template <class T>
class NodeWaiterList {
 public:
  // A receiver that gets the first offered node matching `filter`.
  oriel_core::sync::oneshot::Receiver<T> add(NodeFilter filter) {
    auto ch = oriel_core::sync::oneshot::channel<T>();
    std::lock_guard lk(m_);
    waiters_.push_back(Entry{std::move(filter), std::move(ch.first)});
    count_.fetch_add(1, std::memory_order_seq_cst);
    return std::move(ch.second);
  }

  // Offers `value` (viewed as `node`) to every waiter: matching ones receive it and go,
  // waiters whose receiver is gone are removed unserved.
  void offer(const oriel_binary::NodeRef& node, const T& value) {
    std::lock_guard lk(m_);
    std::size_t i = 0;
    while (i < waiters_.size()) {
      Entry& w = waiters_[i];
      const bool closed = w.sender.is_closed();
      if (!closed && !w.filter.matches(node)) {
        ++i;
        continue;
      }
      auto sender = std::move(w.sender);
      if (i + 1 != waiters_.size()) waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
      count_.fetch_sub(1, std::memory_order_seq_cst);
      if (!closed) (void)sender.send(value);
    }
  }

  void clear() {
    std::lock_guard lk(m_);
    count_.fetch_sub(waiters_.size(), std::memory_order_seq_cst);
    waiters_.clear();
  }

  std::uint64_t count() const { return count_.load(std::memory_order_seq_cst); }

 private:
  struct Entry {
    NodeFilter filter;
    oriel_core::sync::oneshot::Sender<T> sender;
  };
  std::mutex m_;
  std::vector<Entry> waiters_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace oriel::client
