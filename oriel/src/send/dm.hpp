#pragma once

// The pure steps of a direct or own-device send around the encryption: the participant
// node of one encrypted device, the <device-identity> decision, the order-and-merge of
// session lock keys, and the assembly of the direct-message stanza from its parts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oriel/send/types.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_proto/device.pb.hpp"

namespace oriel::send {

// One device ready for its participant node.
struct EncryptedDevice {
  std::vector<std::uint8_t> ciphertext;
  oriel_binary::Jid jid;  // the device as the caller gave it
  std::string_view enc_type;  // "msg" or "pkmsg"
  bool is_pkmsg = false;
};

// <to jid><enc v="2" type [mediatype] [decrypt-fail="hide"]>ciphertext</enc></to>.
oriel_binary::Node encrypted_device_to_participant_node(EncryptedDevice device,
                                                        std::optional<std::string_view> media_type,
                                                        bool hide_decrypt_fail);

// Nothing without a pre-key message; the encoded account identity with one; an error
// when a pre-key message was produced but the account has no signed identity.
std::expected<std::optional<std::vector<std::uint8_t>>, oriel_core::Error> needs_device_identity(
    bool any_pkmsg, const oriel_proto::ADVSignedDeviceIdentity* account);

// Session lock keys from the devices' encryption JIDs: sorted by the lock order with
// equal keys merged, so every multi-session lock takes its mutexes in one order.
std::vector<oriel_binary::Jid> session_lock_keys_from_encryption_jids(std::vector<oriel_binary::Jid> keys);

// The parts of a direct-message stanza, in stanza order.
struct DmStanzaParts {
  oriel_binary::Jid to;
  std::string_view message_id;
  std::string_view stanza_type;
  std::optional<oriel_core::types::EditAttribute> edit;
  std::vector<oriel_binary::Node> participants;  // recipient devices first, then own others
  std::optional<std::vector<std::uint8_t>> device_identity;
  std::optional<oriel_binary::Node> reporting;
  std::vector<oriel_binary::Node> extra;  // caller's nodes, privacy token last
};

// "encryption failed for all {} recipient device(s)" when devices existed and none was
// encrypted (the count covers recipient and own devices).
std::expected<void, SendError> check_any_encrypted(std::size_t total_devices, std::size_t encrypted);

// <message to id type [edit]> with participants (always), device-identity, reporting and
// the extra nodes.
oriel_binary::Node assemble_dm_stanza(DmStanzaParts parts);

}  // namespace oriel::send
