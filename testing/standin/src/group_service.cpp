/*
 * Plays the group server: it holds groups with their members and devices, answers group queries,
 * and fans each group message out to the member devices. Membership changes go through announce,
 * which applies the change and sends one notification to the devices concerned. Queries, messages,
 * deliveries and notifications are recorded for tests to read. A mutex guards the state, but the
 * query hook, the delivery callback and the notification push are copied under it and called after
 * it is released, so they may call back into the service.
 */
#include "oriel_standin/group_service.hpp"

#include <algorithm>

#include "oriel_binary/builder.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

namespace {

// A missing, empty or unparsable attribute gives nullopt.
std::optional<Jid> attr_jid(const Node& n, std::string_view key) {
  const std::string text = attr_text(n, key);
  if (text.empty()) return std::nullopt;
  auto j = Jid::from_str(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// Lists one jid per member, without regard to devices. Query hashes are taken over this list,
// while message acks use the list from devices_locked.
std::vector<Jid> member_users(const StandInGroup& g) {
  std::vector<Jid> out;
  for (const auto& m : g.members) out.push_back(m.jid);
  return out;
}

Node participant_entry(const StandInGroup& g, const GroupMember& m) {
  auto p = NodeBuilder("participant").attr("jid", m.jid.to_string());
  // The phone number is included only in groups addressed by lid, where the jid does not show it.
  if (g.lid_addressed && m.phone_number) p = std::move(p).attr("phone_number", m.phone_number->to_string());
  return std::move(p).build();
}

// A change's element naming one member.
Node change_node(std::string_view tag, Node participant) {
  return NodeBuilder(tag).children(std::vector<Node>{std::move(participant)}).build();
}

Node group_node(const StandInGroup& g) {
  std::vector<Node> children;
  for (const auto& m : g.members) children.push_back(participant_entry(g, m));
  if (g.community_announce) children.push_back(NodeBuilder("default_sub_group").build());
  return NodeBuilder("group")
      .attr("id", std::string(g.jid.user_view()))
      .attr("subject", g.subject)
      .attr("addressing_mode", g.lid_addressed ? "lid" : "pn")
      .attr("size", std::to_string(g.members.size()))
      .children(std::move(children))
      .build();
}

}  // namespace

void GroupService::create_group(StandInGroup group) {
  std::lock_guard lk(m_);
  groups_.push_back(std::move(group));
}

// Changes the membership without recording or pushing a notification, so clients find out only by
// querying or from a hash that no longer matches.
void GroupService::add_member_silently(const Jid& group, GroupMember member) {
  std::lock_guard lk(m_);
  for (auto& g : groups_) {
    if (g.jid == group) g.members.push_back(std::move(member));
  }
}

// Applies change to the group and tells the devices about it. The change callback runs with m_
// held and must not call methods that lock it. An unknown group is ignored, with nothing recorded.
void GroupService::announce(const Jid& group, const Jid& by, const std::function<Node(StandInGroup&)>& change) {
  std::vector<Jid> devices;
  Node notification;
  Push push;
  {
    std::lock_guard lk(m_);
    StandInGroup* g = nullptr;
    for (auto& candidate : groups_) {
      if (candidate.jid.user_view() == group.user_view()) g = &candidate;
    }
    if (g == nullptr) return;
    // The list is taken before the change and then extended with devices that are new after it. If
    // B is removed from a group of A and B, B still gets the notice; an added member gets it too.
    devices = devices_locked(*g);
    Node child = change(*g);
    for (const Jid& d : devices_locked(*g)) {
      if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
    }
    notification = NodeBuilder("notification")
                       .attr("type", "w:gp2")
                       .attr("id", "gp" + std::to_string(++next_notification_))
                       .attr("from", g->jid.to_string())
                       .attr("participant", by.to_string())
                       .attr("addressing_mode", g->lid_addressed ? "lid" : "pn")
                       .attr("t", "1700000000")
                       .children(std::vector<Node>{std::move(child)})
                       .build();
    // Recorded even when no push is set, so notifications reports each announced change.
    notifications_.push_back(notification);
    push = push_;
  }
  if (!push) return;
  for (const Jid& d : devices) push(d, notification);
}

void GroupService::add_member(const Jid& group, GroupMember member, const Jid& by) {
  announce(group, by, [&](StandInGroup& g) {
    g.members.push_back(member);
    return change_node("add", participant_entry(g, member));
  });
}

// Matches on the user part, so the member goes with all its devices whichever device the jid
// names. The notification is sent even if nobody matched.
void GroupService::remove_member(const Jid& group, const Jid& member, const Jid& by) {
  announce(group, by, [&](StandInGroup& g) {
    std::erase_if(g.members, [&](const GroupMember& m) { return m.jid.user_view() == member.user_view(); });
    return change_node("remove", NodeBuilder("participant").attr("jid", member.to_string()).build());
  });
}

void GroupService::change_member_number(const Jid& group, const Jid& member, GroupMember renamed, const Jid& by) {
  announce(group, by, [&](StandInGroup& g) {
    for (auto& m : g.members) {
      // Replaces the whole entry in place, including its device list, and keeps the member's
      // position in the group.
      if (m.jid.user_view() == member.user_view()) m = renamed;
    }
    return change_node("modify", participant_entry(g, renamed));
  });
}

void GroupService::set_notification_push(Push push) {
  std::lock_guard lk(m_);
  push_ = std::move(push);
}

std::vector<Node> GroupService::notifications() const {
  std::lock_guard lk(m_);
  return notifications_;
}

// Changes who receives messages and the devices_hash value, but not participants_hash, which looks
// only at member jids. No notification is sent.
void GroupService::set_member_devices(const Jid& group, const Jid& member, std::vector<std::uint16_t> devices) {
  std::lock_guard lk(m_);
  for (auto& g : groups_) {
    if (g.jid != group) continue;
    for (auto& m : g.members) {
      if (m.jid.user_view() == member.user_view()) m.devices = devices;
    }
  }
}

// Compares only the user part of the jid. The pointer goes into groups_, so it must not be used
// after m_ is released: a later create_group may move the elements.
const StandInGroup* GroupService::find_locked(const Jid& group) const {
  for (const auto& g : groups_) {
    if (g.jid.user_view() == group.user_view()) return &g;
  }
  return nullptr;
}

std::vector<Jid> GroupService::devices_locked(const StandInGroup& g) const {
  std::vector<Jid> out;
  for (const auto& m : g.members) {
    for (auto d : m.devices) out.push_back(m.jid.with_device(d));
  }
  return out;
}

std::optional<std::string> GroupService::devices_hash_locked(const StandInGroup& g, const Jid& sender) const {
  auto devices = devices_locked(g);
  // A sender that is not among the listed devices is added to the hash. With devices A:0 and B:0
  // and sender A:1, three devices are hashed; with sender A:0, two.
  if (std::none_of(devices.begin(), devices.end(), [&](const Jid& d) {
        return d.user_view() == sender.user_view() && d.device == sender.device;
      })) {
    devices.push_back(sender);
  }
  auto h = oriel_core::messages::MessageUtils::participant_list_hash(devices);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::optional<std::string> GroupService::participants_hash(const Jid& group) const {
  std::lock_guard lk(m_);
  const auto* g = find_locked(group);
  if (!g) return std::nullopt;
  auto users = member_users(*g);
  auto h = oriel_core::messages::MessageUtils::participant_list_hash(users);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::optional<std::string> GroupService::devices_hash(const Jid& group, const Jid& sender) const {
  std::lock_guard lk(m_);
  const auto* g = find_locked(group);
  if (!g) return std::nullopt;
  return devices_hash_locked(*g, sender);
}

// Handles group queries and group messages and returns nullopt for other nodes. sender_pn is the
// device behind the connection, if known.
std::optional<std::vector<Node>> GroupService::answer(const Node& node, const std::optional<Jid>& sender_pn) {
  const std::string tag(node.tag.view());
  if (tag == "iq" && attr_text(node, "xmlns") == "w:g2" && attr_text(node, "type") == "get") {
    const Node* query = node.get_optional_child("query");
    if (!query) return std::nullopt;
    auto to = attr_jid(node, "to");
    std::function<void(const Node&)> hook;
    {
      std::lock_guard lk(m_);
      hook = before_answer_;
    }
    // Runs without the lock so that the hook can change the group while a query is under way. The
    // group is looked up afterwards, so the answer already reflects such a change.
    if (hook) hook(node);
    std::lock_guard lk(m_);
    queries_.push_back(node);
    const StandInGroup* g = to ? find_locked(*to) : nullptr;
    if (!g) return std::vector<Node>{iq_error(node, 404, "item-not-found")};
    auto users = member_users(*g);
    auto current = oriel_core::messages::MessageUtils::participant_list_hash(users);
    const std::string sent = attr_text(*query, "phash");
    // A client whose hash matches the current members gets a bare result, meaning its copy is
    // still good. A missing hash, or one that cannot be computed here, leads to the full group.
    if (always_not_modified_ || (current && !sent.empty() && sent == *current)) return std::vector<Node>{iq_result(node)};
    return std::vector<Node>{iq_result(node, {group_node(*g)})};
  }
  if (tag == "message") {
    auto to = attr_jid(node, "to");
    if (!to || to->server != oriel_binary::Server::Group) return std::nullopt;
    std::vector<std::pair<Jid, Node>> copies;
    Delivery delivery;
    Node ack;
    {
      std::lock_guard lk(m_);
      const StandInGroup* g = find_locked(*to);
      if (!g) return std::nullopt;
      messages_.push_back(node);
      // The sending device as the group addresses it.
      std::optional<Jid> sender;
      if (sender_pn) {
        sender = *sender_pn;
        // In a lid group the connection's phone-number jid is swapped for the member's own,
        // keeping the device. If a member 900 has phone number 100, a message from 100 device 2
        // goes out as from 900 device 2. With no matching member the phone-number jid stays.
        if (g->lid_addressed) {
          for (const auto& m : g->members) {
            if (m.phone_number && m.phone_number->user_view() == sender_pn->user_view()) {
              sender = m.jid.with_device(sender_pn->device);
            }
          }
        }
      }
      auto ack_builder = NodeBuilder("ack").attr("class", "message").attr("id", attr_text(node, "id"))
                             .attr("from", to->to_string());
      if (sender) {
        // The ack carries the hash of the devices the server counts, so a client can notice that
        // it encrypted for an outdated list.
        if (auto h = devices_hash_locked(*g, *sender)) ack_builder = std::move(ack_builder).attr("phash", *h);
      }
      ack = std::move(ack_builder).build();
      const Node* enc = node.get_optional_child("enc");
      const Node* participants = node.get_optional_child("participants");
      for (const Jid& device : devices_locked(*g)) {
        // The sending device gets no copy of its own message, but the sender's other devices do.
        if (sender && device.user_view() == sender->user_view() && device.device == sender->device) continue;
        std::vector<Node> children;
        // Each copy holds only the enc entries addressed to that device, followed by the enc
        // shared by the group. A device with no entry of its own still gets the shared one.
        if (participants && participants->children()) {
          for (const Node& entry : *participants->children()) {
            auto target = attr_jid(entry, "jid");
            if (!target || target->user_view() != device.user_view() || target->device != device.device) continue;
            if (const Node* pe = entry.get_optional_child("enc")) children.push_back(*pe);
          }
        }
        if (enc) children.push_back(*enc);
        auto copy = NodeBuilder("message")
                        .attr("from", to->to_string())
                        .attr("id", attr_text(node, "id"))
                        .attr("type", attr_text(node, "type"))
                        .attr("t", "1700000000")
                        .attr("addressing_mode", g->lid_addressed ? "lid" : "pn");
        if (sender) copy = std::move(copy).attr("participant", sender->to_string());
        copies.emplace_back(device, std::move(copy).children(std::move(children)).build());
      }
      // Logged before the callback loop, which moves the copies away.
      for (const auto& c : copies) deliveries_.push_back(c);
      delivery = delivery_;
    }
    if (delivery) {
      // Deliveries are made before the ack is returned, so recipients can see the message before
      // the sender's ack goes out.
      for (auto& [device, copy] : copies) delivery(device, std::move(copy));
    }
    return std::vector<Node>{std::move(ack)};
  }
  return std::nullopt;
}

// The lambda shares ownership, so the service lives as long as the handler.
ServiceStandIn::Service GroupService::as_service(std::shared_ptr<GroupService> service) {
  return [service](StandInConnection& connection, const Node& node) {
    return service->answer(node, connection.client_device());
  };
}

// The hook runs on each group query, before it is recorded. Passing an empty function turns it
// off.
void GroupService::set_before_answer(std::function<void(const Node&)> hook) {
  std::lock_guard lk(m_);
  before_answer_ = std::move(hook);
}

// While on, queries for known groups get the bare result whatever hash they send; unknown groups
// still get 404.
void GroupService::set_always_not_modified(bool on) {
  std::lock_guard lk(m_);
  always_not_modified_ = on;
}

void GroupService::set_delivery(Delivery delivery) {
  std::lock_guard lk(m_);
  delivery_ = std::move(delivery);
}

std::vector<Node> GroupService::queries() const {
  std::lock_guard lk(m_);
  return queries_;
}

std::vector<Node> GroupService::messages() const {
  std::lock_guard lk(m_);
  return messages_;
}

// Lists each copy with its target device, also when no delivery callback was set.
std::vector<std::pair<Jid, Node>> GroupService::deliveries() const {
  std::lock_guard lk(m_);
  return deliveries_;
}

}  // namespace oriel_standin
