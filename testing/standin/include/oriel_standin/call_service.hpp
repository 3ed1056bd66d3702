#pragma once
// The stand-in's call signalling: on a test command it sends a device a "call" stanza from
// a caller (an offer with its audio codecs and video, optionally a group_info, live or from
// the offline backlog; any other action, well formed or not). As a service asked before
// the receipt relay, it records the offer receipts the device answers with and every ack
// of class "call", and counts an automatic ack that follows a typed one for the same
// stanza (the client must send only one). Thread-safe.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_standin/standin_connection.hpp"

namespace oriel_standin {

class CallService {
 public:
  using Attrs = std::vector<std::pair<std::string, std::string>>;

  struct Offer {
    oriel_binary::Jid caller;
    std::string call_id = "CALL1";
    bool video = true;
    bool group_info = false;
    bool offline = false;
  };

  // An action child naming `call_id` and `creator`, with `extra` attributes and children.
  static oriel_binary::Node action(std::string_view tag, const std::string& call_id, const oriel_binary::Jid& creator,
                                   const Attrs& extra = {}, std::vector<oriel_binary::Node> children = {});
  // `call from id t [offline]` around `children`.
  static oriel_binary::Node call(const oriel_binary::Jid& caller, const std::string& id,
                                 std::vector<oriel_binary::Node> children, bool offline = false);
  // A call offer from `offer.caller`: two audio codecs, a video child when asked, a
  // group_info of two users when asked.
  static oriel_binary::Node offer(const Offer& offer, const std::string& id);
  // A group_update with a group_info and a relay holding a key, an hbh_key and two tokens.
  static oriel_binary::Node group_update(const oriel_binary::Jid& caller, const std::string& id,
                                         const std::string& call_id);

  // Sends `call` to `device`; false when the connection is gone.
  bool send(StandInConnection& device, const oriel_binary::Node& call);

  // As a stand-in service: takes "receipt" stanzas with an "offer" child and "ack" stanzas
  // of class "call"; answers nothing.
  ServiceStandIn::Service as_service();

  std::vector<oriel_binary::Node> offer_receipts() const;
  std::vector<oriel_binary::Node> call_acks() const;
  // Automatic acks (no "type") that came for a stanza id a typed ack had already answered.
  std::size_t acks_after_typed() const;
  // What came, in order: "receipt <id>", "ack <id>" or "ack <id> <type>".
  std::vector<std::string> arrivals() const;

 private:
  // Whether the node was the call service's.
  bool take(const oriel_binary::Node& node);

  mutable std::mutex m_;
  std::vector<oriel_binary::Node> receipts_;
  std::vector<oriel_binary::Node> acks_;
  std::set<std::string> typed_ids_;
  std::size_t acks_after_typed_ = 0;
  std::vector<std::string> arrivals_;
};

}  // namespace oriel_standin
