#include "oriel/testing/forwarding_ports.hpp"

#include "oriel_proto/message.pb.hpp"

namespace oriel::testing {

boost::asio::awaitable<void> ForwardingSessions::add_recent_message(
    oriel_binary::Jid to, std::string id, oriel_proto::Message message,
    std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> encoded) {
  return own().add_recent_message(std::move(to), std::move(id), std::move(message), std::move(encoded));
}

boost::asio::awaitable<std::optional<oriel_proto::Message>> ForwardingSessions::peek_by_key(events::ChatMessageId key) {
  return own().peek_by_key(std::move(key));
}

boost::asio::awaitable<std::optional<oriel_proto::Message>> ForwardingSessions::try_take_by_key(
    events::ChatMessageId key) {
  return own().try_take_by_key(std::move(key));
}

}  // namespace oriel::testing
