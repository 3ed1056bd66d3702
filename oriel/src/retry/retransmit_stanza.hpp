// The stanza that re-sends a message to the one device that asked for it: where it goes
// (a direct destination, or the group or broadcast list with the device as participant),
// the checks made before anything is encrypted, and the "message" node around the
// pairwise ciphertext. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/cache_store/cached_values.hpp"
#include "retry/retry_handling.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::retry {

// Direct: to the device (`to`), with the receipt's recipient. Group-like (groups and
// broadcast lists): to the chat with the device as participant; a group carries its
// addressing mode ("pn" without group info), a broadcast list none.
struct PairwiseRetryDestination {
  oriel_binary::Jid to;
  std::optional<oriel_binary::Jid> participant;
  std::optional<oriel_binary::Jid> recipient;
  std::optional<oriel_core::types::AddressingMode> addressing_mode;
  friend bool operator==(const PairwiseRetryDestination&, const PairwiseRetryDestination&) = default;
};

// For the pairwise classes (Direct, Group, Broadcast); none for Status, which goes through
// the group send.
std::optional<PairwiseRetryDestination> pairwise_retry_destination(RetransmissionClass cls,
                                                                   const oriel_binary::Jid& chat,
                                                                   const oriel_binary::Jid& target,
                                                                   const std::optional<oriel_binary::Jid>& recipient,
                                                                   const cache_store::GroupInfo* group_info);

// "retry message ID must not be empty", or "retry count {} must be in 1..5" for a count
// outside 1 to 4.
std::expected<void, oriel_core::Error> check_retransmission(std::string_view message_id, std::uint8_t count);

// What goes into the re-sent stanza besides its destination.
struct RetransmitPayload {
  std::string message_id;
  std::string stanza_type;                 // the message's stanza type ("text", "media", ...)
  std::optional<std::string> edit;         // a non-empty edit attribute's wire value
  bool pkmsg = false;                      // a pre-key message (else "msg")
  std::span<const std::uint8_t> ciphertext;
  std::uint8_t count = 1;
  std::optional<std::string> media_type;
  bool hide_decrypt_fail = false;
  std::optional<std::vector<std::uint8_t>> device_identity;  // the encoded signed device identity
};

// message {to, [participant], [addressing_mode], [recipient], id, type, [edit]} holding
// enc {v "2", type, count, [mediatype], [decrypt-fail]} and [device-identity].
oriel_binary::Node build_retransmit_stanza(const PairwiseRetryDestination& destination,
                                           const RetransmitPayload& payload);

}  // namespace oriel::retry
