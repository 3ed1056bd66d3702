#include "stanza/devices_encrypt.hpp"

#include <algorithm>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_binary/servers.hpp"

namespace oriel::stanza::devices {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using Kind = EncryptNotificationAction::Kind;

namespace {

// Exactly the user server's domain: no user, no device. (The text form of a JID without
// user leaves its device out, so the device is checked on its own.)
bool is_bare_user_server(const oriel_binary::ValueRef& from) {
  if (const auto* text = from.str()) return text->view() == oriel_binary::servers::USER_SERVER;
  const auto* jid = from.jid();
  return jid->device == 0 && jid->display_eq(oriel_binary::servers::USER_SERVER);
}

}  // namespace

EncryptNotificationAction classify_encrypt_notification(const NodeRef& node) {
  if (node.get_optional_child("identity")) return {Kind::IdentityChange, std::nullopt};
  const auto* from = node.get_attr("from");
  if (!from || !is_bare_user_server(*from)) return {Kind::Ignored, std::nullopt};
  const auto* children = node.children();
  if (!children || children->empty()) return {Kind::Unhandled, std::nullopt};
  const NodeRef& first = children->front();
  if (first.tag == "count") return {Kind::PreKeyLow, std::nullopt};
  if (first.tag == "digest") return {Kind::DigestKey, std::nullopt};
  return {Kind::Unhandled, std::string(first.tag.view())};
}

IdentityChangeNotice IdentityChangeNotice::read(const NodeRef& node, const std::optional<Jid>& own_pn,
                                                const std::optional<Jid>& own_lid) {
  using O = IdentityChangeNotice::Outcome;
  IdentityChangeNotice n;
  AttrParserRef a(node);
  auto from = a.optional_jid("from");
  if (!from) return n;
  n.sender = std::move(*from);
  n.lid = a.optional_jid("lid");
  n.offline = node.get_attr("offline") != nullptr;
  if (n.sender.device != 0) {
    n.outcome = O::FromCompanion;
  } else if ((own_pn && own_pn->user == n.sender.user) || (own_lid && own_lid->user == n.sender.user)) {
    n.outcome = O::SelfPrimary;
  } else {
    n.outcome = O::Proceed;
  }
  return n;
}

bool identity_sender_has_lid_form(const Jid& sender) noexcept {
  return sender.server == Server::Pn || sender.server == Server::Hosted;
}

Jid resolve_identity_sender(const Jid& sender, std::optional<std::string_view> current_lid) {
  if (!current_lid || !identity_sender_has_lid_form(sender)) return sender;
  const Server server = sender.server == Server::Hosted ? Server::HostedLid : Server::Lid;
  return Jid(oriel_binary::CompactString(*current_lid), server, sender.agent, sender.device, sender.integrator);
}

std::vector<oriel_signal::ProtocolAddress> identity_change_addresses(const Jid& resolved, const Jid& sender,
                                                                     const std::optional<Jid>& lid) {
  std::vector<oriel_signal::ProtocolAddress> out;
  out.reserve(3);
  auto add = [&](const Jid& jid) {
    auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(jid);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  };
  add(resolved);
  add(sender);
  if (lid) add(*lid);
  return out;
}

}  // namespace oriel::stanza::devices
