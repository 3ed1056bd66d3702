/*
 * Keeps a queue of nodes for each device until the client acknowledges them. A new node is queued
 * first and then pushed to the live connection, if there is one; attaching a connection replays
 * the whole queue, marked offline, and ends it with a count marker. The service closure watches
 * acks and receipts coming back and drops the entries they settle. One mutex guards the boxes,
 * aliases and ack log, and the waiting methods sleep on a condition variable that each
 * acknowledgement signals.
 */
#include "oriel_standin/mailbox.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

std::string Mailbox::device_key(const Jid& device) {
  return std::string(device.user.view()) + ":" + std::to_string(device.device);
}

// Caller holds m_. Both address forms of a user share one box: with alias 111 to 222, device 3 of
// user 111 gets the key "222:3".
std::string Mailbox::key_locked(const Jid& device) const {
  const std::string user(device.user.view());
  const auto it = aliases_.find(user);
  return (it == aliases_.end() ? user : it->second) + ":" + std::to_string(device.device);
}

// Keys are computed at each call and existing boxes are not moved, so an alias belongs before the
// first use of that user.
void Mailbox::add_alias(std::string lid_user, std::string pn_user) {
  std::lock_guard lk(m_);
  aliases_[std::move(lid_user)] = std::move(pn_user);
}

// The node stays queued even when the push succeeds; only acknowledge removes it. False means it
// waits for the next attach.
bool Mailbox::enqueue(const Jid& device, Node node) {
  std::lock_guard lk(m_);
  auto& box = boxes_[key_locked(device)];
  const std::string id = attr_text(node, "id");
  box.queued.emplace_back(id, node);
  return push_locked(box, id, node);
}

bool Mailbox::push_locked(Box& box, const std::string& id, const Node& node) {
  // Pushed under the lock so a live message never overtakes a backlog being sent.
  auto live = box.connection.lock();
  const bool delivered = live && live->push_node(node);
  if (delivered) ++box.deliveries[id];
  return delivered;
}

// Overwrites the queued node with the same id in its old position, or appends it when none is
// left, then pushes it.
bool Mailbox::replace(const Jid& device, Node node) {
  std::lock_guard lk(m_);
  auto& box = boxes_[key_locked(device)];
  const std::string id = attr_text(node, "id");
  auto it = std::find_if(box.queued.begin(), box.queued.end(), [&](const auto& e) { return e.first == id; });
  if (it == box.queued.end()) {
    box.queued.emplace_back(id, node);
  } else {
    it->second = node;
  }
  // Marks the new copy as a resend, so that the ack still due for the failed original does not
  // drop it.
  if (box.retried.contains(id)) box.resent.insert(id);
  return push_locked(box, id, node);
}

// Applies to one attach only: attach_locked clears the flag as it reads it.
void Mailbox::hold_next_offline_marker(const Jid& device) {
  std::lock_guard lk(m_);
  boxes_[key_locked(device)].hold_marker = true;
}

// Caller holds m_. The raw attached pointer serves only to compare identities in on_node; pushes
// go through the connection pointer.
void Mailbox::attach_locked(Box& box, std::shared_ptr<StandInConnection> connection) {
  box.connection = connection;
  box.attached = connection.get();
  ++box.attaches;
  std::size_t sent = 0;
  for (const auto& [id, node] : box.queued) {
    // The attribute goes on a copy, so the queued node stays unmarked for a later live use.
    Node offline = node;
    offline.attrs.insert(oriel_binary::CompactString::from_static("offline"), oriel_binary::detail::to_value("1"));
    if (connection->push_node(offline)) ++box.deliveries[id];
    ++sent;
  }
  if (std::exchange(box.hold_marker, false)) return;
  connection->push_node(
      NodeBuilder("ib")
          .children(std::vector<Node>{NodeBuilder("offline").attr("count", std::to_string(sent)).build()})
          .build());
}

void Mailbox::attach(const Jid& device, std::shared_ptr<StandInConnection> connection) {
  std::lock_guard lk(m_);
  attach_locked(boxes_[key_locked(device)], std::move(connection));
}

void Mailbox::attach_at_login(ServiceStandIn& standin) {
  std::lock_guard lk(m_);
  standin_ = &standin;
}

// The queue stays. After attach_at_login, the next node from the same connection attaches it again
// and replays the queue.
void Mailbox::detach(const Jid& device) {
  std::lock_guard lk(m_);
  auto& box = boxes_[key_locked(device)];
  box.connection.reset();
  box.attached = nullptr;
}

void Mailbox::on_node(StandInConnection& conn, const std::string& key) {
  ServiceStandIn* standin = nullptr;
  {
    std::lock_guard lk(m_);
    auto it = boxes_.find(key);
    if (standin_ == nullptr || (it != boxes_.end() && it->second.attached == &conn)) return;
    standin = standin_;
  }
  // The node came from this connection, so the stand-in holds it already.
  auto shared = standin->wait_for_connection(conn.ws().index());
  if (!shared || shared.get() != &conn) return;
  std::lock_guard lk(m_);
  auto& box = boxes_[key];
  // Checked again, since another thread may have attached this connection while the lock was
  // released; a second attach would replay the backlog twice.
  if (box.attached != &conn) attach_locked(box, std::move(shared));
}

// A retry keeps the node and remembers the id. The next ack for that id settles the failed
// original, and the node stays only if replace ran in between. So retry, replace, ack, ack is
// logged as retry, retried, ack, and the last one drops the node.
void Mailbox::acknowledge(const std::string& device, const std::string& id, const std::string& kind) {
  std::lock_guard lk(m_);
  auto it = boxes_.find(device);
  // An unknown device is logged too, without creating a box for it.
  if (it == boxes_.end()) {
    acks_.push_back(Ack{device, id, kind});
    cv_.notify_all();
    return;
  }
  Box& box = it->second;
  std::string recorded = kind;
  bool keep = kind == "retry";
  if (kind == "retry") {
    box.retried.insert(id);
  } else if (kind == "ack" && box.retried.erase(id) != 0) {
    // The undecryptable stanza's own ack: a resend already queued is still owed.
    recorded = "retried";
    keep = box.resent.erase(id) != 0;
  } else {
    box.retried.erase(id);
    box.resent.erase(id);
  }
  acks_.push_back(Ack{device, id, std::move(recorded)});
  if (!keep) std::erase_if(box.queued, [&](const auto& e) { return e.first == id; });
  cv_.notify_all();
}

// The closure only observes: each path returns nullopt. Its weak pointer does not keep the mailbox
// alive.
ServiceStandIn::Service Mailbox::service() {
  std::weak_ptr<Mailbox> weak = weak_from_this();
  return [weak](StandInConnection& conn, const Node& node) -> std::optional<std::vector<Node>> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    const auto device = conn.client_device();
    if (!device) return std::nullopt;
    std::string key;
    {
      // The lock covers only the alias lookup; on_node and acknowledge below take m_ themselves.
      std::lock_guard lk(self->m_);
      key = self->key_locked(*device);
    }
    self->on_node(conn, key);
    const std::string_view tag = node.tag.view();
    const std::string ack_class = tag == "ack" ? attr_text(node, "class") : std::string();
    // An ack with an error attribute settles nothing, so its node stays queued.
    if ((ack_class == "message" || ack_class == "notification") && node.attrs.get("error") == nullptr) {
      self->acknowledge(key, attr_text(node, "id"), "ack");
    } else if (tag == "receipt") {
      const std::string kind = attr_text(node, "type") == "retry" ? "retry" : "receipt";
      self->acknowledge(key, attr_text(node, "id"), kind);
      if (const auto* list = node.get_optional_child("list")) {
        if (const auto* items = list->children()) {
          // One receipt can cover further ids in its list; each gets the same kind as the main id.
          for (const auto& item : *items) self->acknowledge(key, attr_text(item, "id"), kind);
        }
      }
    }
    return std::nullopt;
  };
}

std::vector<std::string> Mailbox::pending(const Jid& device) const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  auto it = boxes_.find(key_locked(device));
  if (it != boxes_.end()) {
    for (const auto& e : it->second.queued) out.push_back(e.first);
  }
  return out;
}

std::size_t Mailbox::pending_total() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& [key, box] : boxes_) n += box.queued.size();
  return n;
}

std::vector<Mailbox::Ack> Mailbox::acks() const {
  std::lock_guard lk(m_);
  return acks_;
}

std::size_t Mailbox::delivery_count(const Jid& device, const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = boxes_.find(key_locked(device));
  if (it == boxes_.end()) return 0;
  auto d = it->second.deliveries.find(id);
  return d == it->second.deliveries.end() ? 0 : d->second;
}

std::size_t Mailbox::attach_count(const Jid& device) const {
  std::lock_guard lk(m_);
  auto it = boxes_.find(key_locked(device));
  return it == boxes_.end() ? 0 : it->second.attaches;
}

// A device without a box counts as empty. False means the limit passed first.
bool Mailbox::wait_until_empty(const Jid& device, int limit_ms) const {
  std::unique_lock lk(m_);
  const std::string key = key_locked(device);
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] {
    auto it = boxes_.find(key);
    return it == boxes_.end() || it->second.queued.empty();
  });
}

// Counts the whole log since construction, not just acks that arrive during the wait.
bool Mailbox::wait_for_acks(std::size_t n, int limit_ms) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return acks_.size() >= n; });
}

}  // namespace oriel_standin
