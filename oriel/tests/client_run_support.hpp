#pragma once

// Shared by the run-loop and handler tests: an event recorder for the client's bus.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oriel/events/event_bus.hpp"
#include "oriel_binary/marshal.hpp"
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

// `node` encoded and decoded back, as a received stanza reaches a handler.
inline std::shared_ptr<const oriel_binary::OwnedNodeRef> wire(const oriel_binary::Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  EXPECT_TRUE(bytes.has_value());
  std::vector<std::uint8_t> body(bytes->begin() + 1, bytes->end());
  auto owned = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(body)));
  EXPECT_TRUE(owned.has_value());
  return std::make_shared<const oriel_binary::OwnedNodeRef>(std::move(*owned));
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
