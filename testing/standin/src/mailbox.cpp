#include "oriel_standin/mailbox.hpp"

#include <chrono>
#include <variant>

#include "oriel_binary/builder.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {
std::string attr_text(const Node& node, std::string_view key) {
  const auto* v = node.attrs.get(key);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<oriel_binary::CompactString>(v)) return std::string(s->view());
  return std::get<Jid>(*v).to_string();
}
}  // namespace

std::string Mailbox::device_key(const Jid& device) {
  return std::string(device.user.view()) + ":" + std::to_string(device.device);
}

void Mailbox::enqueue(const Jid& device, Node node) {
  std::shared_ptr<StandInConnection> live;
  {
    std::lock_guard lk(m_);
    auto& box = boxes_[device_key(device)];
    box.queued.emplace_back(attr_text(node, "id"), node);
    live = box.connection.lock();
  }
  if (live) live->push_node(node);
}

void Mailbox::attach(const Jid& device, std::shared_ptr<StandInConnection> connection) {
  std::vector<Node> backlog;
  {
    std::lock_guard lk(m_);
    auto& box = boxes_[device_key(device)];
    box.connection = connection;
    for (const auto& [id, node] : box.queued) {
      Node offline = node;
      offline.attrs.insert(oriel_binary::CompactString::from_static("offline"), oriel_binary::detail::to_value("1"));
      backlog.push_back(std::move(offline));
    }
  }
  for (const auto& n : backlog) connection->push_node(n);
  connection->push_node(
      NodeBuilder("ib")
          .children(std::vector<Node>{NodeBuilder("offline").attr("count", std::to_string(backlog.size())).build()})
          .build());
}

void Mailbox::detach(const Jid& device) {
  std::lock_guard lk(m_);
  boxes_[device_key(device)].connection.reset();
}

void Mailbox::acknowledge(const std::string& device, const std::string& id, const std::string& kind) {
  std::lock_guard lk(m_);
  acks_.push_back(Ack{device, id, kind});
  auto it = boxes_.find(device);
  if (it != boxes_.end()) {
    auto& q = it->second.queued;
    std::erase_if(q, [&](const auto& e) { return e.first == id; });
  }
  cv_.notify_all();
}

ServiceStandIn::Service Mailbox::service() {
  std::weak_ptr<Mailbox> weak = weak_from_this();
  return [weak](StandInConnection& conn, const Node& node) -> std::optional<std::vector<Node>> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    const std::string_view tag = node.tag.view();
    const auto device = conn.client_device();
    if (!device) return std::nullopt;
    const std::string key = device_key(*device);
    if (tag == "ack" && attr_text(node, "class") == "message" && node.attrs.get("error") == nullptr) {
      self->acknowledge(key, attr_text(node, "id"), "ack");
      return std::vector<Node>{};
    }
    if (tag == "receipt") {
      self->acknowledge(key, attr_text(node, "id"), "receipt");
      if (const auto* list = node.get_optional_child("list")) {
        if (const auto* items = list->children()) {
          for (const auto& item : *items) self->acknowledge(key, attr_text(item, "id"), "receipt");
        }
      }
      return std::vector<Node>{};
    }
    return std::nullopt;
  };
}

std::vector<std::string> Mailbox::pending(const Jid& device) const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  auto it = boxes_.find(device_key(device));
  if (it != boxes_.end()) {
    for (const auto& e : it->second.queued) out.push_back(e.first);
  }
  return out;
}

std::vector<Mailbox::Ack> Mailbox::acks() const {
  std::lock_guard lk(m_);
  return acks_;
}

bool Mailbox::wait_until_empty(const Jid& device, int limit_ms) const {
  std::unique_lock lk(m_);
  const std::string key = device_key(device);
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] {
    auto it = boxes_.find(key);
    return it == boxes_.end() || it->second.queued.empty();
  });
}

bool Mailbox::wait_for_acks(std::size_t n, int limit_ms) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] { return acks_.size() >= n; });
}

}  // namespace oriel_standin
