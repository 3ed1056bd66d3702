#pragma once
// The stand-in's message relay: it acknowledges every "message" stanza a client sends
// (the ack its ack handler reads: class "message", the id, the destination as "from", a
// server time) and delivers to every addressed device one "message" with that device's
// "enc" (and the sender's "device-identity" when the stanza had one), carrying the
// attributes message-info parsing reads: "from" (the sending device), "id", "type", "t",
// "recipient" for a copy to the sender's own devices, "category" when set, and "offline"
// when the delivery was queued. Newsletter plaintext is accepted and only recorded.
//
// Delivery goes through a seam: by default the node is pushed to the device's live
// connection (see attach), or dropped and recorded when the device has none; through a
// Mailbox (deliver_through) it is kept until the device acknowledges it. Every relayed
// stanza and every delivery is recorded. Thread-safe (one mutex; delivery runs outside it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/service_standin.hpp"

namespace oriel_standin {

class MessageRelay {
 public:
  using Deliver = std::function<void(const oriel_binary::Jid& device, oriel_binary::Node node)>;

  // One client stanza as the relay received it, with the device that sent it.
  struct Relayed {
    oriel_binary::Jid sender;
    oriel_binary::Node stanza;
  };
  // One delivery: to whom, the node, and whether a live connection took it.
  struct Delivery {
    oriel_binary::Jid device;
    oriel_binary::Node node;
    bool delivered = false;
  };

  MessageRelay();

  // Replaces the delivery seam (the default pushes to attached live connections).
  void set_deliver(Deliver deliver);
  // Delivers through `mailbox` from now on: each delivery is queued there (the mailbox marks
  // backlogs "offline" itself, so set_offline is not needed with it). The relay keeps it.
  void deliver_through(std::shared_ptr<Mailbox> mailbox);
  // Makes `connection` the live connection of the device it logged in as.
  void attach(std::shared_ptr<StandInConnection> connection);
  // Marks deliveries from now on as queued ("offline") or live.
  void set_offline(bool offline);

  // Handles "message" stanzas; leaves every other node to the next service.
  ServiceStandIn::Service service();

  std::vector<Relayed> relayed() const;
  std::vector<Delivery> deliveries() const;
  // Deliveries made to `device` (user and device number compared).
  std::vector<oriel_binary::Node> delivered_to(const oriel_binary::Jid& device) const;

 private:
  std::optional<std::vector<oriel_binary::Node>> handle(StandInConnection& c, const oriel_binary::Node& node);
  void push_live(const oriel_binary::Jid& device, oriel_binary::Node node);
  void record(const oriel_binary::Jid& device, oriel_binary::Node node, bool delivered);

  mutable std::mutex m_;
  Deliver deliver_;
  std::map<std::string, std::weak_ptr<StandInConnection>> live_;  // by device text
  std::vector<Relayed> relayed_;
  std::vector<Delivery> deliveries_;
  bool offline_ = false;
  std::int64_t clock_ = 1'700'000'000;
};

}  // namespace oriel_standin
