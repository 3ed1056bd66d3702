#pragma once

// The route check of a pairwise re-send after a retry receipt, run before anything is
// re-encrypted for the one device. Pure.

#include <expected>
#include <optional>
#include <variant>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::send {

struct DirectRetryRoute {
  std::optional<oriel_binary::Jid> recipient;
  oriel_binary::Jid destination;
};
struct ParticipantRetryRoute {
  std::optional<oriel_core::types::AddressingMode> addressing_mode;
  oriel_binary::Jid destination;  // the group or broadcast list
  oriel_binary::Jid target;       // the participant device
};
using PairwiseRetryRoute = std::variant<DirectRetryRoute, ParticipantRetryRoute>;

// A non-empty user on the phone-number, LID, hosted, hosted-LID or bot server.
bool is_user_device_jid(const oriel_binary::Jid& jid) noexcept;

// Success, or the first failed rule's text (encryption target, then the route's own rules).
std::expected<void, oriel_core::Error> validate_pairwise_retry_route(const PairwiseRetryRoute& route,
                                                                     const oriel_binary::Jid& encryption_target);

}  // namespace oriel::send
