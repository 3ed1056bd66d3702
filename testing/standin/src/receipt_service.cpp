/*
 * Plays the server's part in passing receipts and messages between registered devices. relay()
 * turns one stanza from a device into a list of deliveries, and as_service() wraps it so that a
 * connection's nodes feed it and the results collect until take_deliveries() empties them. Acks
 * and nacks stay here for later inspection. A lock guards this shared state, since the service
 * callback and the calling test may run on different threads.
 */
#include "oriel_standin/receipt_service.hpp"

#include <algorithm>

#include "node_reading.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeValue;
using oriel_binary::Server;

namespace {

void set_attr(Node& node, std::string_view key, const Jid& value) {
  node.attrs.insert(oriel_binary::CompactString(key), NodeValue(value));
}

// The node without the attributes named in `drop`.
Node without(const Node& node, std::initializer_list<std::string_view> drop) {
  Node out{node.tag};
  for (const auto& pair : node.attrs) {
    if (std::find(drop.begin(), drop.end(), pair.key.view()) != drop.end()) continue;
    out.attrs.push_back(pair.key, pair.value);
  }
  out.content = node.content;
  return out;
}

bool same_device(const Jid& a, const Jid& b) { return a.user == b.user && a.server == b.server && a.device == b.device; }

}  // namespace

void ReceiptService::add_device(const Jid& device) {
  std::lock_guard lk(m_);
  devices_.push_back(device);
}

// Expects the lock to be held, as relay() does. An exact device match wins and yields that one
// device; otherwise the address is read as a user and fans out to that user's registered devices.
// An unknown user gives an empty list.
std::vector<Jid> ReceiptService::targets_of(const Jid& to) const {
  std::vector<Jid> out;
  for (const Jid& d : devices_) {
    if (same_device(d, to)) return {d};
  }
  for (const Jid& d : devices_) {
    if (d.user == to.user && d.server == to.server) out.push_back(d);
  }
  return out;
}

std::optional<std::vector<ReceiptService::Delivery>> ReceiptService::relay(const Jid& from, const Node& node) {
  const std::string_view tag = node.tag.view();
  std::lock_guard lk(m_);
  if (tag == "ack") {
    (node.attrs.get("error") ? nacks_ : acks_).push_back(node);
    return std::vector<Delivery>{};
  }
  if (tag != "receipt" && tag != "message") return std::nullopt;
  auto to = jid_attr(node, "to");
  // A stanza without a recipient still counts as handled: the empty list differs from the nullopt
  // above, which leaves the node to others.
  if (!to) return std::vector<Delivery>{};
  std::vector<Delivery> out;
  if (to->server == Server::Group || to->server == Server::Broadcast) {
    // Group-like: "participant" names the one device (re-send) or the sender addressed.
    auto participant = jid_attr(node, "participant");
    std::vector<Jid> targets;
    if (participant) {
      targets = targets_of(*participant);
    } else {
      for (const Jid& d : devices_) {
        // The sender's whole user is skipped here, other devices included, while the direct branch
        // below skips just the sending device.
        if (d.user != from.user) targets.push_back(d);
      }
    }
    for (const Jid& t : targets) {
      Node copy = without(node, {"to", "participant", "from"});
      set_attr(copy, "from", *to);
      set_attr(copy, "participant", from);
      out.push_back({t, std::move(copy)});
    }
  } else {
    for (const Jid& t : targets_of(*to)) {
      if (same_device(t, from)) continue;
      Node copy = without(node, {"to", "from"});
      set_attr(copy, "from", from);
      out.push_back({t, std::move(copy)});
    }
  }
  // Counts copies sent out, not receipts received: one receipt fanned out to three devices adds 3.
  if (tag == "receipt") receipts_ += out.size();
  if (tag == "message") {
    for (auto it = out.begin(); it != out.end();) {
      auto tampered = tamper_.find(it->to.to_string());
      auto* children = it->node.content ? std::get_if<std::vector<Node>>(&*it->node.content) : nullptr;
      // A planned tampering stays in place until a message with child nodes goes to that device,
      // so receipts do not use it up.
      if (tampered == tamper_.end() || !children) {
        ++it;
        continue;
      }
      const Tamper how = tampered->second;
      // Each plan works once. The value is copied first because erasing invalidates the iterator.
      tamper_.erase(tampered);
      if (how == Tamper::Drop) {
        it = out.erase(it);
        continue;
      }
      for (Node& child : *children) {
        if (child.tag.view() != "enc" || !child.content) continue;
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*child.content); bytes && !bytes->empty()) {
          // XOR with a nonzero value is sure to change the byte (0x00 becomes 0x5A) while the
          // length stays the same.
          bytes->back() ^= 0x5A;
        }
      }
      ++it;
    }
  }
  return out;
}

ServiceStandIn::Service ReceiptService::as_service() {
  return [this](StandInConnection& connection, const Node& node) -> std::optional<std::vector<Node>> {
    auto device = connection.client_device();
    if (!device) return std::nullopt;
    auto deliveries = relay(*device, node);
    if (!deliveries) return std::nullopt;
    // relay() has released the lock by now, so it can be taken again here.
    std::lock_guard lk(m_);
    for (auto& d : *deliveries) pending_.push_back(std::move(d));
    return std::vector<Node>{};
  };
}

std::vector<ReceiptService::Delivery> ReceiptService::take_deliveries() {
  std::lock_guard lk(m_);
  return std::exchange(pending_, {});
}

void ReceiptService::tamper_next(const Jid& device, Tamper how) {
  std::lock_guard lk(m_);
  tamper_[device.to_string()] = how;
}

std::vector<Node> ReceiptService::acks() const {
  std::lock_guard lk(m_);
  return acks_;
}

std::vector<Node> ReceiptService::nacks() const {
  std::lock_guard lk(m_);
  return nacks_;
}

std::size_t ReceiptService::receipts_relayed() const {
  std::lock_guard lk(m_);
  return receipts_;
}

}  // namespace oriel_standin
