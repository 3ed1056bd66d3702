/*
 * Builds call stanzas to push to a device and records the receipts and acks the device sends back.
 * The static builders nest an action such as an offer inside a call element, and send pushes the
 * result over a connection. Incoming nodes reach take through the handler from as_service, which
 * logs them in arrival order under a mutex. The accessors return copies, so a test can read them
 * while nodes still arrive.
 */
#include "oriel_standin/call_service.hpp"

namespace oriel_standin {

using oriel_binary::CompactString;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeValue;

namespace {

Node element(std::string_view tag, const CallService::Attrs& attrs, std::vector<Node> children = {}) {
  Node n{CompactString(tag)};
  for (const auto& [k, v] : attrs) n.attrs.push_back(CompactString(std::string_view(k)), NodeValue(CompactString(std::string_view(v))));
  // Content is a variant in which index 2 holds child nodes and index 0, used by with_bytes, holds
  // raw bytes. An empty child list leaves the node without content.
  if (!children.empty()) n.content.emplace(std::in_place_index<2>, std::move(children));
  return n;
}

Node with_bytes(std::string_view tag, const CallService::Attrs& attrs, std::vector<std::uint8_t> bytes) {
  Node n = element(tag, attrs);
  n.content.emplace(std::in_place_index<0>, std::move(bytes));
  return n;
}

std::string text_of(const Node& node, std::string_view key) {
  const NodeValue* v = node.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

// Lists two users: the caller with its device, and a fixed second one with no device element.
Node group_info(const Jid& caller) {
  return element("group_info", {{"media", "audio"}, {"transaction-id", "1"}, {"connected-limit", "32"}},
                 {element("user", {{"jid", caller.to_non_ad_string()}}, {element("device", {{"jid", caller.to_string()}})}),
                  element("user", {{"jid", "900000009@lid"}})});
}

}  // namespace

// The call id and creator come first and extra is appended without a check for duplicates, so
// extra should not repeat those two names.
Node CallService::action(std::string_view tag, const std::string& call_id, const Jid& creator, const Attrs& extra,
                         std::vector<Node> children) {
  Attrs attrs{{"call-id", call_id}, {"call-creator", creator.to_string()}};
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  return element(tag, attrs, std::move(children));
}

// The timestamp and notify name are fixed, which keeps the stanzas the same from run to run.
Node CallService::call(const Jid& caller, const std::string& id, std::vector<Node> children, bool offline) {
  Attrs attrs{{"from", caller.to_string()}, {"id", id}, {"t", "1700000000"}, {"notify", "Caller"}};
  if (offline) attrs.emplace_back("offline", "1");
  return element("call", attrs, std::move(children));
}

Node CallService::offer(const Offer& o, const std::string& id) {
  std::vector<Node> kids{element("audio", {{"enc", "opus"}, {"rate", "16000"}}),
                         element("audio", {{"enc", "opus"}, {"rate", "8000"}})};
  if (o.video) kids.push_back(element("video", {{"enc", "vp8"}}));
  if (o.group_info) kids.push_back(group_info(o.caller));
  return call(o.caller, id, {action("offer", o.call_id, o.caller, {}, std::move(kids))}, o.offline);
}

// The relay's keys and tokens are constant filler of fixed lengths, so a test can compare what it
// reads back.
Node CallService::group_update(const Jid& caller, const std::string& id, const std::string& call_id) {
  Node relay = element("relay", {{"uuid", "relay-uuid"}, {"participant_uuid", "participant-uuid"}},
                       {with_bytes("te2", {{"relay_id", "1"}, {"token_id", "0"}, {"auth_token_id", "0"}, {"relay_name", "r1"}},
                                   {127, 0, 0, 1, 13, 150}),
                        with_bytes("key", {}, std::vector<std::uint8_t>(32, 0x5A)),
                        with_bytes("hbh_key", {}, std::vector<std::uint8_t>(30, 0x6B)),
                        with_bytes("token", {{"id", "0"}}, std::vector<std::uint8_t>(24, 0x7C)),
                        with_bytes("token", {{"id", "1"}}, std::vector<std::uint8_t>(24, 0x7D))});
  return call(caller, id, {action("group_update", call_id, caller, {}, {group_info(caller), std::move(relay)})});
}

bool CallService::send(StandInConnection& device, const Node& call) { return device.push_node(call); }

// Returns true only for nodes it recorded: receipts with an offer child, and acks of class "call".
// Others are left untouched and unlogged.
bool CallService::take(const Node& node) {
  const std::string_view tag = node.tag.view();
  std::lock_guard lk(m_);
  if (tag == "receipt" && node.get_optional_child("offer")) {
    receipts_.push_back(node);
    arrivals_.push_back("receipt " + text_of(node, "id"));
    return true;
  }
  if (tag != "ack" || text_of(node, "class") != "call") return false;
  const std::string id = text_of(node, "id");
  if (node.attrs.get("type")) {
    typed_ids_.insert(id);
    arrivals_.push_back("ack " + id + " " + text_of(node, "type"));
  } else {
    // Counts plain acks that follow a typed ack for the same id. A typed ack for id 7 and then a
    // plain one adds 1; in the reverse order nothing is added, because the id is not in the set
    // yet.
    if (typed_ids_.contains(id)) ++acks_after_typed_;
    arrivals_.push_back("ack " + id);
  }
  acks_.push_back(node);
  return true;
}

ServiceStandIn::Service CallService::as_service() {
  // The handler holds a plain pointer, so this object must outlive it. An empty list marks a node
  // as taken with nothing to send back, whereas nullopt means it was not taken.
  return [this](StandInConnection&, const Node& node) -> std::optional<std::vector<Node>> {
    if (!take(node)) return std::nullopt;
    return std::vector<Node>{};
  };
}

std::vector<Node> CallService::offer_receipts() const {
  std::lock_guard lk(m_);
  return receipts_;
}

std::vector<Node> CallService::call_acks() const {
  std::lock_guard lk(m_);
  return acks_;
}

std::vector<std::string> CallService::arrivals() const {
  std::lock_guard lk(m_);
  return arrivals_;
}

std::size_t CallService::acks_after_typed() const {
  std::lock_guard lk(m_);
  return acks_after_typed_;
}

}  // namespace oriel_standin
