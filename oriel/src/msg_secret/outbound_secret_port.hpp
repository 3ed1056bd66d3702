#pragma once

// OutboundSecretPort: what the send asks of message secrets: a sent message's secret kept
// through the write buffer under its retention class.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/msg_secret/send_instant.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::msg_secret {

enum class MsgSecretClass : std::uint8_t;

class OutboundSecretPort {
 public:
  virtual ~OutboundSecretPort() = default;
  virtual boost::asio::awaitable<void> queue_outbound_msg_secret(oriel_binary::Jid chat,
                                                                 std::optional<oriel_binary::Jid> sender,
                                                                 std::string message_id,
                                                                 std::array<std::uint8_t, 32> secret,
                                                                 SendInstant send_time, MsgSecretClass cls) = 0;
};

}  // namespace oriel::msg_secret
