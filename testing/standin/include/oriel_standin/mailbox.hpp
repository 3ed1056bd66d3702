#pragma once
// The stand-in's message store: each message stanza queued for a device stays until that
// device acknowledges it (a message ack, or a receipt naming it, also in its list). A
// device that connects gets its backlog marked "offline", ended by the offline marker;
// messages queued while it is connected are delivered at once. Every acknowledgement is
// recorded. Test-only; any thread.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  struct Ack {
    std::string device;  // user:device text of the acknowledging device
    std::string id;
    std::string kind;  // "ack" or "receipt"
  };

  // Queues `node` (a message stanza with an "id") for `device` and delivers it when the
  // device is connected.
  void enqueue(const oriel_binary::Jid& device, oriel_binary::Node node);
  // The service to add to the stand-in: records acknowledgements (it answers nothing).
  ServiceStandIn::Service service();
  // `connection` is now `device`'s connection: the backlog goes out marked offline, then
  // the offline marker with its count.
  void attach(const oriel_binary::Jid& device, std::shared_ptr<StandInConnection> connection);
  // The device is gone; later messages wait for the next attach.
  void detach(const oriel_binary::Jid& device);

  // Unacknowledged ids of `device`, in queue order.
  std::vector<std::string> pending(const oriel_binary::Jid& device) const;
  std::vector<Ack> acks() const;
  // Waits until `device` has nothing unacknowledged; false after `limit_ms`.
  bool wait_until_empty(const oriel_binary::Jid& device, int limit_ms) const;
  // Waits until at least `n` acknowledgements were recorded; false after `limit_ms`.
  bool wait_for_acks(std::size_t n, int limit_ms) const;

  static std::string device_key(const oriel_binary::Jid& device);

 private:
  struct Box {
    std::vector<std::pair<std::string, oriel_binary::Node>> queued;
    std::weak_ptr<StandInConnection> connection;
  };
  void acknowledge(const std::string& device, const std::string& id, const std::string& kind);

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<std::string, Box> boxes_;
  std::vector<Ack> acks_;
};

}  // namespace oriel_standin
