/*
 * Relays the messages of connected clients to the devices they address. Each message node is
 * logged, acked to its sender and rebuilt as one incoming message for each encrypted payload,
 * which goes out through a replaceable deliver function. By default that pushes to the attached
 * connection; with a mailbox it queues there as well. Each delivery is logged with its outcome.
 * The mutex guards the logs and settings and is released before deliver runs, since the deliver
 * functions set here lock it again.
 */
#include "oriel_standin/message_relay.hpp"

#include "oriel_binary/builder.hpp"

#include "node_reading.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

std::string text_attr(const Node& node, std::string_view key) {
  const auto* v = node.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

std::string device_key(const Jid& j) { return std::string(j.user_view()) + "." + std::to_string(j.device); }

}  // namespace

MessageRelay::MessageRelay() {
  deliver_ = [this](const Jid& device, Node node) { push_live(device, std::move(node)); };
}

void MessageRelay::set_deliver(Deliver deliver) {
  std::lock_guard lk(m_);
  deliver_ = std::move(deliver);
}

// The closure shares ownership of the mailbox but holds the relay by plain pointer. A delivery
// logged as false was queued without reaching a live connection.
void MessageRelay::deliver_through(std::shared_ptr<Mailbox> mailbox) {
  set_deliver([this, mailbox = std::move(mailbox)](const Jid& device, Node node) {
    const bool delivered = mailbox->enqueue(device, node);
    record(device, std::move(node), delivered);
  });
}

// A later connection of the same device replaces the earlier one; a connection with no client
// device yet is ignored.
void MessageRelay::attach(std::shared_ptr<StandInConnection> connection) {
  auto device = connection->client_device();
  if (!device) return;
  std::lock_guard lk(m_);
  live_[device_key(*device)] = connection;
}

void MessageRelay::set_offline(bool offline) {
  std::lock_guard lk(m_);
  offline_ = offline;
}

ServiceStandIn::Service MessageRelay::service() {
  return [this](StandInConnection& c, const Node& n) { return handle(c, n); };
}

void MessageRelay::push_live(const Jid& device, Node node) {
  std::shared_ptr<StandInConnection> conn;
  {
    std::lock_guard lk(m_);
    // Only the lookup needs the lock. The push runs outside it, and record then takes it again.
    if (auto it = live_.find(device_key(device)); it != live_.end()) conn = it->second.lock();
  }
  const bool delivered = conn && conn->push_node(node);
  record(device, std::move(node), delivered);
}

void MessageRelay::record(const Jid& device, Node node, bool delivered) {
  std::lock_guard lk(m_);
  deliveries_.push_back(Delivery{device, std::move(node), delivered});
}

std::optional<std::vector<Node>> MessageRelay::handle(StandInConnection& c, const Node& node) {
  if (node.tag.view() != "message") return std::nullopt;
  const Jid sender = c.client_device().value_or(Jid());
  const std::string id = text_attr(node, "id");
  const std::optional<Jid> to = jid_attr(node, "to");
  Deliver deliver;
  std::int64_t t;
  bool offline;
  {
    // One consistent snapshot for the whole message. The counter rises by one each time, so the
    // ack and all copies of a message share a t that no other message has.
    std::lock_guard lk(m_);
    relayed_.push_back(Relayed{sender, node});
    deliver = deliver_;
    t = ++clock_;
    offline = offline_;
  }
  std::vector<Node> answer;
  NodeBuilder ack("ack");
  ack = std::move(ack).attr("class", "message").attr("id", id);
  if (to) ack = std::move(ack).attr("from", *to);
  answer.push_back(std::move(ack).attr("t", t).build());
  // Without a recipient, or with a plaintext child, the message is only logged and acked. The code
  // below relies on `to` being set.
  if (!to || node.get_optional_child("plaintext")) return answer;

  const Node* identity = node.get_optional_child("device-identity");
  const std::string type = text_attr(node, "type");
  const std::string category = text_attr(node, "category");
  const auto deliver_one = [&](const Jid& device, const Node& enc) {
    NodeBuilder msg("message");
    msg = std::move(msg).attr("from", sender).attr("id", id).attr("type", type).attr("t", t);
    // A copy for another device of the sender names the chat it belongs to: when user 1 writes to
    // user 2, the copy for device 3 of user 1 carries user 2 as recipient. Messages with a
    // category go without it.
    if (device.user_view() == sender.user_view() && category.empty()) msg = std::move(msg).attr("recipient", to->to_non_ad());
    if (!category.empty()) msg = std::move(msg).attr("category", category);
    if (offline) msg = std::move(msg).attr("offline", "1");
    std::vector<Node> children{enc};
    if (identity) children.push_back(*identity);
    deliver(device, std::move(msg).children(std::move(children)).build());
  };
  // A participants child takes precedence: even if it is empty, a direct enc is not used. Entries
  // lacking a jid or an enc are skipped.
  if (const Node* participants = node.get_optional_child("participants")) {
    if (const auto* list = participants->children()) {
      for (const Node& entry : *list) {
        auto device = jid_attr(entry, "jid");
        const Node* enc = entry.get_optional_child("enc");
        if (device && enc) deliver_one(*device, *enc);
      }
    }
  } else if (const Node* enc = node.get_optional_child("enc")) {
    deliver_one(*to, *enc);
  }
  return answer;
}

std::vector<MessageRelay::Relayed> MessageRelay::relayed() const {
  std::lock_guard lk(m_);
  return relayed_;
}

std::vector<MessageRelay::Delivery> MessageRelay::deliveries() const {
  std::lock_guard lk(m_);
  return deliveries_;
}

std::vector<Node> MessageRelay::delivered_to(const Jid& device) const {
  std::lock_guard lk(m_);
  std::vector<Node> out;
  for (const auto& d : deliveries_) {
    // Compares user and device number only; the server part of the JID plays no role.
    if (d.device.user_view() == device.user_view() && d.device.device == device.device) out.push_back(d.node);
  }
  return out;
}

}  // namespace oriel_standin
