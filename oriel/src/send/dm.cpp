#include "send/dm.hpp"
#include "tctoken/tctoken_port.hpp"
#include "msg_secret/outbound_secret_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "prekeys/session_port.hpp"
#include "groups/group_send_port.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "address/signal_address.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_proto/codec/device.hpp"

namespace oriel::send {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

Node encrypted_device_to_participant_node(EncryptedDevice device, std::optional<std::string_view> media_type,
                                          bool hide_decrypt_fail) {
  NodeBuilder enc("enc");
  enc = std::move(enc).attr("v", "2").attr("type", device.enc_type);
  if (media_type) enc = std::move(enc).attr("mediatype", *media_type);
  if (hide_decrypt_fail) enc = std::move(enc).attr("decrypt-fail", "hide");
  std::vector<Node> children;
  children.push_back(std::move(enc).bytes(std::move(device.ciphertext)).build());
  return NodeBuilder("to").attr("jid", std::move(device.jid)).children(std::move(children)).build();
}

std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error> needs_device_identity(
    bool any_pkmsg, const oriel_proto::ADVSignedDeviceIdentity* account) {
  if (!any_pkmsg) return std::optional<std::vector<std::uint8_t>>{};
  if (account == nullptr) {
    return std::unexpected(oriel_core::Error("pkmsg requires <device-identity> but no ADV account is present"));
  }
  return std::optional<std::vector<std::uint8_t>>{oriel_proto::codec::adv_signed_device_identity_to_vec(*account)};
}

std::vector<Jid> session_lock_keys_from_encryption_jids(std::vector<Jid> keys) {
  std::sort(keys.begin(), keys.end(),
            [](const Jid& a, const Jid& b) { return address::cmp_for_lock_order(a, b) < 0; });
  const auto last = std::unique(keys.begin(), keys.end(), [](const Jid& a, const Jid& b) {
    return address::cmp_for_lock_order(a, b) == 0;
  });
  keys.erase(last, keys.end());
  return keys;
}

std::expected<void, SendError> check_any_encrypted(std::size_t total_devices, std::size_t encrypted) {
  if (total_devices != 0 && encrypted == 0) {
    return std::unexpected(SendError::internal(std::make_shared<const oriel_core::Error>(
        fmt::format("encryption failed for all {} recipient device(s)", total_devices))));
  }
  return {};
}

Node assemble_dm_stanza(DmStanzaParts parts) {
  NodeBuilder msg("message");
  msg = std::move(msg).attr("to", std::move(parts.to)).attr("id", parts.message_id).attr("type", parts.stanza_type);
  if (parts.edit && parts.edit->kind() != oriel_core::types::EditAttribute::Kind::Empty) {
    msg = std::move(msg).attr("edit", parts.edit->to_string_val());
  }
  std::vector<Node> children;
  children.reserve(3 + parts.extra.size());
  children.push_back(NodeBuilder("participants").children(std::move(parts.participants)).build());
  if (parts.device_identity) {
    children.push_back(NodeBuilder("device-identity").bytes(std::move(*parts.device_identity)).build());
  }
  if (parts.reporting) children.push_back(std::move(*parts.reporting));
  for (Node& n : parts.extra) children.push_back(std::move(n));
  return std::move(msg).children(std::move(children)).build();
}

}  // namespace oriel::send
