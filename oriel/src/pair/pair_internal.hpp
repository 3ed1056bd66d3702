#pragma once

// Helpers shared by the linking flows (not part of the package interface).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oriel_binary/node.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::pair {

// The QR text of `ref` from the device record `d` (its keys, ADV secret and web client
// type). Carries the ADV secret: never log it.
std::string qr_text_for(const store::Device& d, const std::string& ref);

// Whether `node`'s "from" is the bare user-server address (as text or as a JID).
bool from_user_server(const oriel_binary::NodeRef& node);

// The text of attribute `key` when it is a text (not a JID); none otherwise.
std::optional<std::string> text_attr(const oriel_binary::NodeRef& node, std::string_view key);

// What handle_pair_success reads from the pair-success iq, before any check or key use.
// The element and the identity bytes borrow from the iq.
struct PairSuccessFields {
  std::optional<std::string> id;                                // the iq's id, when a text
  const oriel_binary::NodeRef* success = nullptr;               // the pair-success child
  std::optional<std::span<const std::uint8_t>> identity_bytes;  // its device-identity bytes
  std::string business_name;                                    // biz name, "" when missing
  std::string platform;                                         // platform name, "" when missing
  oriel_binary::Jid jid;  // device jid; the empty JID when missing or unparsable
  oriel_binary::Jid lid;  // device lid; likewise
};
PairSuccessFields read_pair_success(const oriel_binary::NodeRef& root);

// The account's own mapping a link records, (LID user, phone user); none when either user
// is empty.
std::optional<std::pair<std::string, std::string>> own_lid_mapping(const oriel_binary::Jid& jid,
                                                                   const oriel_binary::Jid& lid);

}  // namespace oriel::pair
