/*
 * Hands out a fixed backlog of held notifications in the batch sizes the client asks for, and can
 * close it with one end marker. The closure from service() answers an ib node whose first child is
 * offline_batch, logs the requested count and moves that many nodes from the front of the queue.
 * The accessors read the same state under the same mutex.
 */
#include "oriel_standin/lifecycle_service.hpp"

#include <string>

#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Node;

// Shared ownership is required: service() calls shared_from_this(), and its closure then keeps the
// queue alive.
std::shared_ptr<OfflineQueue> OfflineQueue::create(std::size_t count, bool end_delivery) {
  return std::shared_ptr<OfflineQueue>(new OfflineQueue(count, end_delivery));
}

OfflineQueue::OfflineQueue(std::size_t count, bool end_delivery) : total_(count), end_delivery_(end_delivery) {
  for (std::size_t i = 0; i < count; ++i) held_.push_back(offline_notification("off-" + std::to_string(i)));
}

ServiceStandIn::Service OfflineQueue::service() {
  return [self = shared_from_this()](StandInConnection&, const Node& n) -> std::optional<std::vector<Node>> {
    if (n.tag.view() != "ib" || !n.children() || n.children()->empty()) return std::nullopt;
    const Node& batch = n.children()->front();
    if (batch.tag.view() != "offline_batch") return std::nullopt;
    const auto* count_attr = batch.attrs.get("count");
    std::uint32_t count = 0;
    if (count_attr) {
      try {
        count = static_cast<std::uint32_t>(std::stoul(oriel_binary::node_value_to_string(*count_attr)));
      } catch (const std::exception&) {
        count = 0;
      }
    }
    std::vector<Node> out;
    std::lock_guard lk(self->m_);
    // A missing or unparsable count is logged as 0 and releases nothing.
    self->requests_.push_back(count);
    for (std::uint32_t i = 0; i < count && !self->held_.empty(); ++i) {
      out.push_back(std::move(self->held_.front()));
      self->held_.pop_front();
    }
    // With 5 held and batches of 3, the second answer carries the last 2 nodes and the marker with
    // total 5; ended_ keeps later batches from repeating it.
    if (self->held_.empty() && self->end_delivery_ && !self->ended_) {
      self->ended_ = true;
      out.push_back(offline_end(self->total_));
    }
    return out;
  };
}

std::vector<std::uint32_t> OfflineQueue::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::size_t OfflineQueue::left() const {
  std::lock_guard lk(m_);
  return held_.size();
}

}  // namespace oriel_standin
