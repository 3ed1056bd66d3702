#pragma once

// Shared by the run-loop and handler tests: an event recorder for the client's bus.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel/events/event_bus.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::client::test {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// A node with copies of its tag, attribute keys and values (the builder keeps tags and keys
// by reference).
inline oriel_binary::Node make_node(std::string_view tag, const Attrs& attrs = {},
                                    std::vector<oriel_binary::Node> children = {}) {
  oriel_binary::Node n{oriel_binary::CompactString(tag)};
  for (const auto& [k, v] : attrs) {
    n.attrs.insert(oriel_binary::CompactString(std::string_view(k)),
                   oriel_binary::NodeValue(oriel_binary::CompactString(std::string_view(v))));
  }
  if (!children.empty()) n.content.emplace(std::move(children));
  return n;
}

// Keeps every event of the kinds in `mask` (all by default), in order. Any thread.
class EventLog final : public events::EventHandler {
 public:
  explicit EventLog(events::InterestMask mask = events::InterestMask::all()) : mask_(mask) {}
  void handle_event(std::shared_ptr<const events::Event> e) override {
    std::lock_guard lk(m_);
    seen_.push_back(std::move(e));
  }
  events::InterestMask interest() const override { return mask_; }

  // Copies of the payloads of type T, in order.
  template <class T>
  std::vector<T> all() const {
    std::lock_guard lk(m_);
    std::vector<T> out;
    for (const auto& e : seen_) {
      if (const T* p = e->get<T>()) out.push_back(*p);
    }
    return out;
  }
  std::vector<events::EventKind> kinds() const {
    std::lock_guard lk(m_);
    std::vector<events::EventKind> out;
    for (const auto& e : seen_) out.push_back(e->kind());
    return out;
  }
  void clear() {
    std::lock_guard lk(m_);
    seen_.clear();
  }

 private:
  events::InterestMask mask_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<const events::Event>> seen_;
};

}  // namespace oriel::client::test
