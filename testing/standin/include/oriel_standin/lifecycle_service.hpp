#pragma once
// The service's offline delivery for the stand-in: stanzas held while the client was away,
// handed out in the batches the client asks for with <ib><offline_batch count=N/>, then the
// end marker <ib><offline count=../> (unless told never to end). Add it with
// ServiceStandIn::add_service(queue->service()); the test pushes the preview
// (offline_preview in service_nodes.hpp) once the client logged in.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class OfflineQueue : public std::enable_shared_from_this<OfflineQueue> {
 public:
  // `count` offline notifications with ids "off-0", "off-1", ...; with `end_delivery`
  // false the end marker never comes.
  static std::shared_ptr<OfflineQueue> create(std::size_t count, bool end_delivery = true);

  // The service answering batch requests; it holds the queue.
  ServiceStandIn::Service service();

  // Batch requests seen and the `count` of each, in order.
  std::vector<std::uint32_t> requests() const;
  // Stanzas not handed out yet.
  std::size_t left() const;

 private:
  OfflineQueue(std::size_t count, bool end_delivery);
  mutable std::mutex m_;
  std::deque<oriel_binary::Node> held_;
  std::size_t total_;
  bool end_delivery_;
  bool ended_ = false;
  std::vector<std::uint32_t> requests_;
};

}  // namespace oriel_standin
