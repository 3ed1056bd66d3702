#include "retry/retransmit_stanza.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"

namespace oriel::retry {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::types::AddressingMode;

std::optional<PairwiseRetryDestination> pairwise_retry_destination(RetransmissionClass cls, const Jid& chat,
                                                                   const Jid& target,
                                                                   const std::optional<Jid>& recipient,
                                                                   const cache_store::GroupInfo* group_info) {
  PairwiseRetryDestination d;
  switch (cls) {
    case RetransmissionClass::Direct:
      d.to = target;
      d.recipient = recipient;
      return d;
    case RetransmissionClass::Group:
      d.to = chat;
      d.participant = target;
      d.addressing_mode = group_info != nullptr ? group_info->addressing_mode : AddressingMode(AddressingMode::Pn);
      return d;
    case RetransmissionClass::Broadcast:
      d.to = chat;
      d.participant = target;
      return d;
    case RetransmissionClass::Status:
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<void, oriel_core::Error> check_retransmission(std::string_view message_id, std::uint8_t count) {
  if (message_id.empty()) return std::unexpected(oriel_core::Error("retry message ID must not be empty"));
  if (count < 1 || count >= kMaxRetryCount) {
    return std::unexpected(oriel_core::Error(fmt::format("retry count {} must be in 1..{}", count, kMaxRetryCount)));
  }
  return {};
}

Node build_retransmit_stanza(const PairwiseRetryDestination& destination, const RetransmitPayload& payload) {
  NodeBuilder enc = NodeBuilder("enc")
                        .attr("v", "2")
                        .attr("type", payload.pkmsg ? "pkmsg" : "msg")
                        .attr("count", payload.count);
  if (payload.media_type) enc = std::move(enc).attr("mediatype", *payload.media_type);
  if (payload.hide_decrypt_fail) enc = std::move(enc).attr("decrypt-fail", "hide");
  std::vector<Node> children;
  children.reserve(2);
  children.push_back(std::move(enc).bytes(payload.ciphertext).build());
  if (payload.device_identity) children.push_back(NodeBuilder("device-identity").bytes(*payload.device_identity).build());

  NodeBuilder message = NodeBuilder("message").attr("to", destination.to);
  if (destination.participant) message = std::move(message).attr("participant", *destination.participant);
  if (destination.addressing_mode) {
    message = std::move(message).attr("addressing_mode", destination.addressing_mode->wire_text());
  }
  if (destination.recipient) message = std::move(message).attr("recipient", *destination.recipient);
  message = std::move(message).attr("id", payload.message_id).attr("type", payload.stanza_type);
  if (payload.edit && !payload.edit->empty()) message = std::move(message).attr("edit", *payload.edit);
  return std::move(message).children(std::move(children)).build();
}

}  // namespace oriel::retry
