#pragma once

// A message from one of the account's devices to another, as the phone sends its history
// notifications and key shares: over the pairwise session (built first), marked as a peer
// message. For tests whose sending client plays the account's phone.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::testing {

// Sends `message` under `id` from `from` to the own device `to`; the error's text, or an
// empty text when it was sent. `from` must stay alive until the awaitable completes.
boost::asio::awaitable<std::string> send_peer_message(client::Client& from, oriel_binary::Jid to,
                                                      std::shared_ptr<oriel_proto::Message> message, std::string id);

// The protocol message carrying a history-sync notification.
std::shared_ptr<oriel_proto::Message> history_sync_message(oriel_proto::HistorySyncNotification n);

}  // namespace oriel::testing
