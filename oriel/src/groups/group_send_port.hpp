#pragma once

// GroupSendPort: what the send pipeline asks of the group subsystem for a message to a
// group: the encrypted stanza for the group's devices (sender-key distribution included).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/send/branch.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::groups {

// One message to a group, as the send pipeline hands it over.
struct GroupSend {
  oriel_binary::Jid to;
  // Stays alive for the call.
  std::shared_ptr<const oriel_proto::Message> message;
  std::optional<oriel_core::types::EditAttribute> edit;
  std::vector<oriel_binary::Node> extra_nodes;
  std::string message_id;
  bool refresh_group_info = false;
  bool refresh_devices = false;
  bool skip_recent_cache = false;
};

class GroupSendPort {
 public:
  using Result = std::expected<send::SendBranchResult, oriel_core::Error>;

  virtual ~GroupSendPort() = default;

  // The group branch of a send: the group's devices, their sessions and sender key, the
  // stanza. The result's skdm_update records the devices the key reached.
  virtual boost::asio::awaitable<Result> send_group_branch(GroupSend send) = 0;
};

}  // namespace oriel::groups
