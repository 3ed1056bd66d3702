// The blocklist request and the lenient reading of its answer.

#include "blocklist/blocklist.hpp"

#include <fmt/format.h>

#include "oriel_binary/int_parse.hpp"
#include "oriel_core/log.hpp"

namespace oriel::blocklist {

using oriel_binary::Jid;
using oriel_binary::NodeRef;

std::expected<BlocklistEntry, oriel_core::Error> BlocklistEntry::try_from_node_ref(const NodeRef& node) {
  if (node.tag.view() != "item") {
    return std::unexpected(oriel_core::Error(fmt::format("expected <item>, got <{}>", node.tag.view())));
  }
  const auto* jid = node.get_attr("jid");
  std::optional<Jid> parsed = jid ? jid->to_jid() : std::nullopt;
  if (!parsed) return std::unexpected(oriel_core::Error("missing required attribute 'jid'"));
  BlocklistEntry out{std::move(*parsed), std::nullopt};
  if (const auto* t = node.get_attr("t")) {
    std::string scratch;
    if (auto n = oriel_binary::parse_u64(t->as_str(scratch))) out.timestamp = *n;
  }
  return out;
}

request::InfoQuery GetBlocklistSpec::build_iq() const {
  request::InfoQuery q;
  q.namespace_ = "blocklist";
  q.query_type = request::InfoQueryType::Get;
  q.to = Jid("", oriel_binary::Server::Pn);
  return q;
}

std::expected<GetBlocklistSpec::Response, oriel_core::Error> GetBlocklistSpec::parse_response(
    const NodeRef& root) const {
  const NodeRef* list = root.get_optional_child("list");
  const NodeRef& holder = list != nullptr ? *list : root;
  Response out;
  for (const NodeRef& item : holder.get_children_by_tag("item")) {
    auto entry = BlocklistEntry::try_from_node_ref(item);
    if (!entry) {
      oriel_core::log::logger("Blocking")->warn("Failed to parse blocklist entry: {}", entry.error().message());
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

BlockingError BlockingError::iq(request::IqError e) {
  std::string message = e.message();
  return BlockingError(Kind::Iq, std::move(message), std::make_shared<const request::IqError>(std::move(e)));
}

std::string BlockingError::debug() const {
  const auto* iq = dynamic_cast<const request::IqError*>(cause());
  switch (kind_) {
    case Kind::Iq:
      return fmt::format("Iq({})", iq ? iq->debug() : message());
    case Kind::InvalidJid:
      return fmt::format("InvalidJid({:?})", message());
    case Kind::Internal:
      return fmt::format("Internal({})", message());
  }
  return "Internal";
}

}  // namespace oriel::blocklist
