#pragma once

// The group branch of an end-to-end send: the group's metadata, the decision whether the
// account's sender key must be (re)distributed (missing, or its chain at the rotation
// iteration), the devices that lack it, and the prepared stanza. The group's distribution
// lock is taken only for a decision that changes state or a distribution to other users'
// devices, and is then handed back in the result, held until the recipients of the key
// are recorded (the result's skdm_update) after the send. Nothing is sent here.
//
// The metadata query runs before the distribution lock is ever taken (the two share the
// group's mutex). Log target "oriel::send".

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel/send/branch.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::client {
class Client;
}

namespace oriel::groups {

// The group info to send with: the same object when a participant has the sender's user,
// else a copy with the sender's account JID appended (never written back to the cache).
std::shared_ptr<const cache_store::GroupInfo> ensure_self_in_group(std::shared_ptr<const cache_store::GroupInfo> info,
                                                                   const oriel_binary::Jid& sender);

// The body of the client's group-send port (groups/group_send_port.hpp). `message` stays alive
// for the call; the result's skdm_update records the devices the key reached.
boost::asio::awaitable<std::expected<send::SendBranchResult, oriel_core::Error>> send_group_branch(
    std::shared_ptr<client::Client> client, oriel_binary::Jid to, std::shared_ptr<const oriel_proto::Message> message,
    std::optional<oriel_core::types::EditAttribute> edit, std::vector<oriel_binary::Node> extra_nodes,
    std::string message_id, bool refresh_group_info, bool refresh_devices, bool skip_recent_cache);

}  // namespace oriel::groups
