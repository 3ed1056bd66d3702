#include "oriel_standin/presence_service.hpp"

#include "oriel_binary/builder.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

// The user a watched or announcing JID stands for (its user part).
std::string user_of(const std::string& jid_text) {
  const auto at = jid_text.find('@');
  std::string user = jid_text.substr(0, at);
  const auto colon = user.find(':');
  if (colon != std::string::npos) user.resize(colon);
  return user;
}

}  // namespace

PresenceService::PresenceService(ServiceStandIn& standin) : standin_(standin) {}

ServiceStandIn::Service PresenceService::as_service(std::shared_ptr<PresenceService> service) {
  return [service](StandInConnection& c, const Node& node) { return service->handle(c, node); };
}

std::optional<std::vector<Node>> PresenceService::handle(StandInConnection& connection, const Node& node) {
  const std::optional<Jid> device = connection.client_device();
  const std::string tag(node.tag.view());
  if (tag == "iq" && attr_text(node, "xmlns") == "blocklist" && attr_text(node, "type") == "get") {
    std::vector<Node> items;
    if (device) {
      std::lock_guard lk(m_);
      auto it = blocklists_.find(std::string(device->user_view()));
      if (it != blocklists_.end()) items = it->second;
    }
    return std::vector<Node>{iq_result(node, {NodeBuilder("list").children(std::move(items)).build()})};
  }
  if (!device || (tag != "ib" && tag != "presence")) return std::nullopt;
  const std::string me = device->to_string();
  {
    std::lock_guard lk(m_);
    connection_of_[me] = connection.ws().index();
  }
  if (tag == "ib") {
    const Node* session = node.get_optional_child("unified_session");
    if (session == nullptr) return std::nullopt;
    std::lock_guard lk(m_);
    seen_.push_back({me, "ib " + attr_text(*session, "id")});
    return std::vector<Node>{};
  }
  const std::string type = attr_text(node, "type");
  if (type == "subscribe") {
    const std::string to = attr_text(node, "to");
    bool drop = false;
    bool watched_online = false;
    {
      std::lock_guard lk(m_);
      seen_.push_back({me, "subscribe " + to});
      drop = drop_next_.erase(me) > 0;
      if (!drop) {
        Subscription kept{me, to, std::nullopt};
        if (const Node* token = node.get_optional_child("tctoken")) {
          const auto* bytes = token->content ? std::get_if<0>(&*token->content) : nullptr;
          kept.tctoken = bytes ? *bytes : Bytes{};
        }
        subscriptions_.push_back(std::move(kept));
        for (const auto& online : online_) watched_online = watched_online || user_of(online) == user_of(to);
      }
    }
    if (drop) {
      connection.ws().end_stream();
      return std::vector<Node>{};
    }
    // A watched account that is online is shown at once, as the service does.
    if (watched_online) return std::vector<Node>{NodeBuilder("presence").attr("from", Jid::pn(user_of(to))).build()};
    return std::vector<Node>{};
  }
  if (type != "available" && type != "unavailable") return std::nullopt;
  {
    std::lock_guard lk(m_);
    seen_.push_back({me, "presence " + type + " " + attr_text(node, "name")});
    if (type == "available") {
      online_.insert(me);
    } else {
      online_.erase(me);
    }
  }
  if (type == "available") {
    tell_subscribers(std::string(device->user_view()), NodeBuilder("presence").attr("from", Jid::pn(device->user_view())).build());
  }
  return std::vector<Node>{};
}

void PresenceService::device_left(const Jid& device, std::int64_t last) {
  const std::string user(device.user_view());
  {
    std::lock_guard lk(m_);
    online_.erase(device.to_string());
    for (const auto& online : online_) {
      if (user_of(online) == user) return;
    }
  }
  tell_subscribers(user, NodeBuilder("presence")
                             .attr("from", Jid::pn(user))
                             .attr("type", "unavailable")
                             .attr("last", std::to_string(last))
                             .build());
}

void PresenceService::tell_subscribers(const std::string& user, const Node& node) {
  std::vector<std::size_t> targets;
  {
    std::lock_guard lk(m_);
    std::set<std::string> told;
    for (const auto& s : subscriptions_) {
      if (user_of(s.to) != user || !told.insert(s.subscriber).second) continue;
      auto it = connection_of_.find(s.subscriber);
      if (it != connection_of_.end()) targets.push_back(it->second);
    }
  }
  for (std::size_t index : targets) {
    if (auto c = standin_.wait_for_connection(index)) c->push_node(node);
  }
}

void PresenceService::set_blocklist(const std::string& user, std::vector<Node> items) {
  std::lock_guard lk(m_);
  blocklists_[user] = std::move(items);
}

void PresenceService::drop_on_next_subscription(const Jid& device) {
  std::lock_guard lk(m_);
  drop_next_.insert(device.to_string());
}

std::vector<PresenceService::Seen> PresenceService::seen() const {
  std::lock_guard lk(m_);
  return seen_;
}

std::vector<PresenceService::Subscription> PresenceService::subscriptions() const {
  std::lock_guard lk(m_);
  return subscriptions_;
}

}  // namespace oriel_standin
