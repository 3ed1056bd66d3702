#pragma once

// One re-send of a message a peer asked for again, prepared by the retry handling: the
// message, the device it is encrypted for, where it goes and how.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oriel/cache_store/cached_values.hpp"
#include "retry/retry_handling.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::retry {

struct Retransmission {
  std::string message_id;
  oriel_proto::Message message;
  oriel_binary::Jid encryption_jid;
  oriel_binary::Jid target;
  std::optional<oriel_binary::Jid> recipient;
  std::shared_ptr<const cache_store::GroupInfo> group_info;
  RetransmissionClass cls = RetransmissionClass::Direct;
  std::uint8_t count = 1;
  oriel_binary::Jid chat;
};

}  // namespace oriel::retry
