#pragma once

// The protocol receipt the client sends for the account's own devices' messages ("receipt"
// with the message id and type, to the account's own number without device), and the
// debug text of a history-sync notification's type.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel_proto/message.pb.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::history_sync {

// A send failure is logged and gives false. Without an own phone-number JID nothing is sent,
// and nothing ever can be: true, as for a receipt handed to the connection.
boost::asio::awaitable<bool> send_protocol_receipt(client::ClientContext& ctx, std::string message_id,
                                                   std::string receipt_type);

// "Some({type number})", or "None" without a type.
std::string history_type_text(const oriel_proto::HistorySyncNotification& n);

}  // namespace oriel::history_sync
