/*
 * Builds the stanzas a server sends during and after login: login results, iq replies, nacks,
 * offline markers, stream errors and info broadcasts. The functions keep no state and return
 * finished nodes by value. Replies take their id from the request through request_id(), so a
 * client can match them. Nodes whose tag or keys are chosen at run time go through child(), the
 * rest through NodeBuilder.
 */
#include "oriel_standin/service_nodes.hpp"

#include "oriel_binary/builder.hpp"

namespace oriel_standin {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

Node login_success(std::optional<std::string> lid, std::int64_t t) {
  auto b = NodeBuilder("success").attr("t", t);
  // The builder's steps are called on an rvalue, so an optional step has to move the builder in
  // and assign the result back.
  if (lid) b = std::move(b).attr("lid", std::move(*lid));
  return std::move(b).build();
}

Node login_failure(std::string reason) { return NodeBuilder("failure").attr("reason", std::move(reason)).build(); }

// A missing attribute and an empty one both give an empty string; a caller that must tell them
// apart has to look at attrs itself.
std::string attr_text(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

std::string request_id(const Node& request) { return attr_text(request, "id"); }

// A request without an id gets a reply with an empty id, not one that lacks the attribute. With
// empty content the reply has no child list.
Node iq_result(const Node& request, std::vector<Node> content) {
  auto b = NodeBuilder("iq").attr("type", "result").attr("id", request_id(request)).attr("from", Jid("", oriel_binary::Server::Pn));
  if (!content.empty()) b = std::move(b).children(std::move(content));
  return std::move(b).build();
}

Node iq_error(const Node& request, std::uint32_t code, std::string text) {
  Node error = NodeBuilder("error").attr("code", code).attr("text", std::move(text)).build();
  return NodeBuilder("iq")
      .attr("type", "error")
      .attr("id", request_id(request))
      .attr("from", Jid("", oriel_binary::Server::Pn))
      .children(std::vector<Node>{std::move(error)})
      .build();
}

// The class attribute repeats the tag of the refused node, so refusing a "message" gives an ack
// with class "message".
Node nack(const Node& request, std::string code) {
  return NodeBuilder("ack")
      .attr("class", std::string(request.tag.view()))
      .attr("id", request_id(request))
      .attr("from", Jid("", oriel_binary::Server::Pn))
      .attr("error", std::move(code))
      .build();
}

Node offline_preview(std::string count) {
  Node preview = NodeBuilder("offline_preview").attr("count", std::move(count)).build();
  return NodeBuilder("ib").children(std::vector<Node>{std::move(preview)}).build();
}

Node offline_end(std::uint64_t count) {
  Node end = NodeBuilder("offline").attr("count", count).build();
  return NodeBuilder("ib").children(std::vector<Node>{std::move(end)}).build();
}

Node stream_end() { return NodeBuilder("xmlstreamend").build(); }

Node login_failure_with(NodeAttrs attrs) { return child("failure", std::move(attrs)); }

// Both parts are optional: without a code and children the result is a bare stream:error node.
Node stream_error(std::optional<std::string> code, std::vector<Node> children) {
  auto b = NodeBuilder("stream:error");
  if (code) b = std::move(b).attr("code", std::move(*code));
  if (!children.empty()) b = std::move(b).children(std::move(children));
  return std::move(b).build();
}

Node child(std::string tag, NodeAttrs attrs) {
  // The builder holds tags and keys by reference; these are copied.
  Node n{oriel_binary::CompactString(std::move(tag))};
  for (auto& [k, v] : attrs) {
    n.attrs.insert(oriel_binary::CompactString(std::move(k)), oriel_binary::NodeValue(oriel_binary::CompactString(std::move(v))));
  }
  return n;
}

Node ib(std::vector<Node> children) { return NodeBuilder("ib").children(std::move(children)).build(); }

// With type "groups" and timestamp "5" this gives an ib node around one dirty node that carries
// both attributes; without a timestamp that attribute is left out.
Node ib_dirty(std::string type, std::optional<std::string> timestamp) {
  NodeAttrs attrs{{"type", std::move(type)}};
  if (timestamp) attrs.emplace_back("timestamp", std::move(*timestamp));
  return ib({child("dirty", std::move(attrs))});
}

Node ib_edge_routing(std::vector<std::uint8_t> routing_info) {
  Node info = NodeBuilder("routing_info").bytes(std::move(routing_info)).build();
  return ib({NodeBuilder("edge_routing").children(std::vector<Node>{std::move(info)}).build()});
}

Node offline_notification(std::string id) {
  return NodeBuilder("notification")
      .attr("id", std::move(id))
      .attr("offline", "1")
      .attr("type", "test")
      .attr("from", Jid("", oriel_binary::Server::Pn))
      .build();
}

}  // namespace oriel_standin
