#include "oriel/service/ack.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/encoder.hpp"

namespace oriel::client {

using oriel_binary::Jid;
using oriel_binary::JidRef;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using oriel_binary::ValueRef;

StanzaResponseError StanzaResponseError::missing_attribute(std::string_view name) {
  return StanzaResponseError(Kind::MissingAttribute, fmt::format("stanza is missing required '{}' attribute", name));
}
StanzaResponseError StanzaResponseError::local_identity() {
  return StanzaResponseError(Kind::LocalIdentity, "the local device identity is unavailable");
}
StanzaResponseError StanzaResponseError::unsupported_class() {
  return StanzaResponseError(Kind::UnsupportedClass, "the stanza class does not support this response");
}
StanzaResponseError StanzaResponseError::encode() {
  return StanzaResponseError(Kind::Encode, "failed to encode stanza response");
}

namespace {

// The server kind of a `from` value: a JID as decoded, or text that parses to a known server.
std::optional<Server> server_of(const ValueRef* v, std::string_view* user) {
  if (!v) return std::nullopt;
  if (const JidRef* j = v->jid()) {
    *user = j->user_view();
    return j->server;
  }
  auto scan = oriel_binary::parse_jid_scan(v->str()->view());
  if (scan.status != oriel_binary::JidScan::Status::Ok) return std::nullopt;
  *user = scan.user;
  return scan.server;
}

bool jid_refs_equal(const JidRef& a, const JidRef& b) {
  if (a.user_view() != b.user_view() || a.server != b.server || a.device != b.device) return false;
  return oriel_binary::is_agentless(a.server) || a.agent == b.agent;
}

bool same_value(const ValueRef& a, const ValueRef& b) {
  const JidRef* ja = a.jid();
  const JidRef* jb = b.jid();
  if (ja && jb) return jid_refs_equal(*ja, *jb);
  if (ja) return ja->display_eq(b.str()->view());
  if (jb) return jb->display_eq(a.str()->view());
  return a.str()->view() == b.str()->view();
}

}  // namespace

bool is_status_broadcast_value(const ValueRef* from) {
  std::string_view user;
  auto server = server_of(from, &user);
  return server == Server::Broadcast && user == "status";
}

bool is_status_broadcast_stanza(const NodeRef& node) { return is_status_broadcast_value(node.get_attr("from")); }

bool should_ack(const NodeRef& node) { return should_ack(node, node.get_attr("from"), node.get_attr("id")); }

bool should_ack(const NodeRef& node, const ValueRef* from, const ValueRef* id) {
  if (!from || !id) return false;
  std::string_view tag = node.tag.view();
  if (is_literal(tag, "notification") || is_literal(tag, "receipt") || is_literal(tag, "call")) return true;
  if (is_literal(tag, "status")) return is_status_broadcast_value(from);
  if (is_literal(tag, "message")) {
    std::string_view user;
    auto server = server_of(from, &user);
    return server == Server::Newsletter || (server == Server::Broadcast && user == "status");
  }
  return false;
}

std::expected<std::vector<std::uint8_t>, StanzaResponseError> encode_ack_bytes(const NodeRef& node,
                                                                               const std::optional<Jid>& own_pn,
                                                                               bool drop_echoed_participant) {
  const ValueRef* id = node.get_attr("id");
  if (!id) return std::unexpected(StanzaResponseError::missing_attribute("id"));
  const ValueRef* to = node.get_attr("from");
  if (!to) return std::unexpected(StanzaResponseError::missing_attribute("from"));
  std::string_view tag = node.tag.view();

  const ValueRef* participant = node.get_attr("participant");
  if (participant && drop_echoed_participant && tag == "receipt" && same_value(*participant, *to)) {
    participant = nullptr;
  }
  const ValueRef* recipient = node.get_attr("recipient");
  const ValueRef* type = node.get_attr("type");
  if (type && tag == "notification") {
    std::string scratch;
    if (type->as_str(scratch) == "encrypt" && node.get_optional_child("identity")) type = nullptr;
  }
  const Jid* from = nullptr;
  if (tag == "message" || tag == "status") {
    if (!own_pn) return std::unexpected(StanzaResponseError::local_identity());
    from = &*own_pn;
  }

  const std::size_t attr_count = 3 + (from ? 1 : 0) + (participant ? 1 : 0) + (recipient ? 1 : 0) + (type ? 1 : 0);
  std::vector<std::uint8_t> out;
  out.reserve(64);
  auto e = oriel_binary::Encoder::new_vec(out);
  auto write = [&]() -> oriel_binary::BinaryResult<void> {
    if (auto r = e.write_list_start(1 + 2 * attr_count); !r) return r;
    if (auto r = e.write_string("ack"); !r) return r;
    auto pair = [&](std::string_view key, const ValueRef* v) -> oriel_binary::BinaryResult<void> {
      if (auto r = e.write_string(key); !r) return r;
      return e.encode_value(*v);
    };
    if (auto r = e.write_string("class"); !r) return r;
    if (auto r = e.write_string(tag); !r) return r;
    if (auto r = pair("id", id); !r) return r;
    if (auto r = pair("to", to); !r) return r;
    if (from) {
      if (auto r = e.write_string("from"); !r) return r;
      if (auto r = e.write_jid_owned(*from); !r) return r;
    }
    if (participant) {
      if (auto r = pair("participant", participant); !r) return r;
    }
    if (recipient) {
      if (auto r = pair("recipient", recipient); !r) return r;
    }
    if (type) {
      if (auto r = pair("type", type); !r) return r;
    }
    return {};
  };
  if (!write()) return std::unexpected(StanzaResponseError::encode());
  return out;
}

}  // namespace oriel::client
