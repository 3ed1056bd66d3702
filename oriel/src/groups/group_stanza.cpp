#include "groups/group_stanza.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_core/text/debug_format.hpp"

namespace oriel::groups {

std::string RequiredSenderKeyDistributionError::debug() const {
  std::string users;
  for (const auto& u : stale_device_users_) {
    if (!users.empty()) users += ", ";
    users += oriel_core::text::debug_str(u);
  }
  return fmt::format("RequiredSenderKeyDistributionError {{ source: {}, stale_device_users: [{}] }}",
                     oriel_core::text::debug_str(source().chain_text()), users);
}

Node build_group_message_node(GroupStanzaParts parts) {
  auto message = oriel_binary::NodeBuilder("message")
                     .attr("to", parts.to)
                     .attr("id", std::string_view(parts.id))
                     .attr("type", std::string_view(parts.type));
  if (!parts.to.is_status_broadcast()) message = std::move(message).attr("addressing_mode", parts.addressing_mode.wire_text());
  if (parts.edit) message = std::move(message).attr("edit", std::string_view(*parts.edit));
  if (parts.phash) message = std::move(message).attr("phash", std::string_view(*parts.phash));

  std::vector<Node> children;
  children.reserve(4 + parts.extra_nodes.size());
  if (!parts.participants.empty()) {
    children.push_back(oriel_binary::NodeBuilder("participants").children(std::move(parts.participants)).build());
  }
  if (parts.device_identity) {
    children.push_back(oriel_binary::NodeBuilder("device-identity").bytes(std::move(*parts.device_identity)).build());
  }
  auto enc = oriel_binary::NodeBuilder("enc").attr("v", "2").attr("type", "skmsg");
  if (parts.media_type) enc = std::move(enc).attr("mediatype", std::string_view(*parts.media_type));
  if (parts.hide_decrypt_fail) enc = std::move(enc).attr("decrypt-fail", "hide");
  children.push_back(std::move(enc).bytes(std::move(parts.skmsg)).build());
  if (parts.reporting) children.push_back(std::move(*parts.reporting));
  for (Node& n : parts.extra_nodes) children.push_back(std::move(n));
  return std::move(message).children(std::move(children)).build();
}

}  // namespace oriel::groups
