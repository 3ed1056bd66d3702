#pragma once

// Classification of an incoming "message" stanza: its MessageInfo and its encrypted
// payloads, or the stanza settled on the spot (newsletter plaintext dispatched, unparsable
// stanza nacked, unavailable placeholder reported and requested again, unusable payloads
// acknowledged). What the client does on the way goes through a ClassifyHost.
//
// Lifetimes: a ClassifiedMessage owns everything later steps need; its ciphertext slices
// share the frame buffer of the stanza, so the stanza itself may be dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_core/types/shared_bytes.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::message {

using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_binary::OwnedNodeRef;
using oriel_core::types::MessageInfo;

// The four built-in payload kinds, by their "type" texts.
enum class EncType : std::uint8_t { Pkmsg = 0, Msg = 1, Skmsg = 2, Msmsg = 3 };
std::optional<EncType> enc_type_from_text(std::string_view text) noexcept;
std::string_view enc_type_text(EncType t) noexcept;

// One encrypted payload; the ciphertext is a slice sharing the frame buffer (no copy).
struct EncPayload {
  oriel_core::SharedBytes ciphertext;
  std::uint8_t version = 2;
  EncType type = EncType::Pkmsg;

  // A payload from an "enc" child of `owner`'s tree: none when its content is not bytes or
  // its type is not built in. An unreadable "v" gives version 2; it is kept in 8 bits.
  static std::optional<EncPayload> from_owned_node(const OwnedNodeRef& owner, const NodeRef& enc);
};

// Why a stanza carries no ciphertext. Every value but Unknown is unrecoverable.
enum class UnavailableType : std::uint8_t { Unknown = 0, ViewOnce = 1, Hosted = 2, Bot = 3 };
std::string_view unavailable_type_name(UnavailableType t) noexcept;

struct ClassifiedMessage {
  std::vector<EncPayload> session_payloads;  // pkmsg and msg, in stanza order
  std::vector<EncPayload> group_payloads;    // skmsg
  std::vector<EncPayload> msmsg_payloads;
  Jid sender;  // the address under which the sender's Signal state is kept
  std::shared_ptr<const MessageInfo> info;
  bool decrypt_fail_hide = false;
  std::uint8_t sender_retry_count = 0;  // largest usable "count", at most 5
};

// Where a learned LID-PN pair came from.
enum class LidLearningSource : std::uint8_t { PeerLidMessage, PeerPnMessage };

// A LID-PN pair revealed by a stanza (users only).
struct LearnedLidPn {
  std::string lid_user;
  std::string pn_user;
  LidLearningSource source = LidLearningSource::PeerLidMessage;
};

// What classification asks of the client. Implemented by the client; shared by the tasks
// classification starts, so it must stay usable as long as a reference is held. Called from
// the lane worker's task; the spawn_* calls never wait.
class ClassifyHost {
 public:
  struct OwnAddresses {
    std::optional<Jid> pn;
    std::optional<Jid> lid;
  };
  virtual ~ClassifyHost() = default;

  // The device record's own phone-number JID and LID (a short snapshot).
  virtual OwnAddresses own_addresses() = 0;
  // Nacks the stanza with the reason ParsingError, in the background.
  virtual void spawn_parsing_error_nack(std::shared_ptr<const OwnedNodeRef> stanza) = 0;
  // Hands a newsletter message to dispatch (no durability waiter).
  virtual boost::asio::awaitable<void> dispatch_parsed_message(oriel_proto::Message message,
                                                               std::shared_ptr<const MessageInfo> info) = 0;
  // Records the pair in memory under the LID-PN mutation lock; reconciles or persists in
  // the background as the recording asks, persisting nothing when `offline` is set.
  virtual boost::asio::awaitable<void> learn_lid_pn(LearnedLidPn pair, bool offline) = 0;
  // The LID user currently mapped to a phone-number user.
  virtual boost::asio::awaitable<std::optional<std::string>> current_lid(std::string pn_user) = 0;
  // Starts the custom handler for `type` on a copy of `enc`, detached; false when no
  // handler is registered for it.
  virtual bool spawn_custom_enc_handler(std::string_view type, const NodeRef& enc,
                                        std::shared_ptr<const MessageInfo> info) = 0;
  virtual boost::asio::awaitable<bool> dispatch_undecryptable_event(std::shared_ptr<const MessageInfo> info,
                                                                    UnavailableType type, bool is_unavailable,
                                                                    bool hide) = 0;
  // Asks the phone to resend; true when sent or skipped as too old.
  virtual boost::asio::awaitable<bool> run_pdo_request(std::shared_ptr<const MessageInfo> info) = 0;
  // The transport ack of the message, sent now.
  virtual boost::asio::awaitable<void> send_transport_ack(std::shared_ptr<const MessageInfo> info) = 0;
  // Encodes the stanza's transport ack and sends it from a task of the flush scope; logs a
  // failure to encode.
  virtual void spawn_node_transport_ack(std::shared_ptr<const OwnedNodeRef> stanza) = 0;
  // Starts `task` tracked by the flush scope.
  virtual void flush_scope_spawn(oriel_core::runtime::Task task) = 0;
};

// The enc children meant for this device: the stanza's own "enc" children, then those of
// each "to" child of "participants" whose "jid" is `own` (no match when `own` is absent).
std::vector<const NodeRef*> message_enc_nodes_for_device(const NodeRef& node, const std::optional<Jid>& own);

// Classifies `stanza`; none when the stanza was settled here.
boost::asio::awaitable<std::optional<ClassifiedMessage>> classify_incoming_message(
    std::shared_ptr<ClassifyHost> host, std::shared_ptr<const OwnedNodeRef> stanza);

namespace receive {

// Appends; a list without storage first reserves room for exactly `hint` payloads.
void push_enc_payload(std::vector<EncPayload>& list, std::size_t hint, EncPayload payload);
// A "count" text: decimal digits, optionally after one '+', fitting 64 bits; capped at 5.
std::optional<std::uint8_t> parse_enc_count(std::string_view text) noexcept;
// Same device address: user, server, device and integrator, and the agent except on the
// phone-number and LID servers (plain or hosted).
bool same_device_address(const Jid& a, const Jid& b) noexcept;

}  // namespace receive

}  // namespace oriel::message
