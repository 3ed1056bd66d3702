#pragma once

// Retries and re-sends. For a message the client could not decrypt: the undecryptable
// event (once per message), the retry counter (five attempts, then the phone), the retry
// receipt with a fresh key bundle from the second attempt and the one-time pre-key it hands
// out. For a message the phone is asked to send again (a placeholder request): the request
// (age limit, one per message and day, one in flight, rolled back when it cannot be sent)
// and the phone's answer, whose messages go to the receive pipeline. For a peer's retry
// receipt: checks, de-duplication, the sent message found again, the repairs (key bundle,
// registration change, base-key collision, unknown-member rotation, hourly session
// recreation), the per-chat resend limit, and the re-encryption for the one device that
// asked.
//
// Owns:      the retry state, made with the service (counter, undecryptable set,
//            placeholder caches, recreation cache, in-progress set, resend limiter,
//            admission policy).
// Needs:     ClientContext (send a node, the device record, event bus, runtime, flush
//            scope, keep_alive), the Signal store, the LID mapping; the device, session,
//            pre-key, offline-delivery, group-info, sender-key device, peer-send,
//            recovered-message, receipt, identity-change and send-context ports.
// Provides:  RetryPort: the receive answers' retries and placeholder requests, the
//            own-device step's placeholder answers, the receipt handling's retry receipts.
// Tasks:     the decrypt-failure answer (detached, tracked by the flush scope, holding the
//            client).
// Threads:   every call may come from any task and keeps the client alive while it runs;
//            the retry state guards itself. Log targets "oriel::retry",
//            "oriel::message::retry", "oriel::pdo", "Client/Receipt".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "oriel/send/send_context.hpp"
#include "oriel/service/ports.hpp"
#include "retry/retry_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/prekeys/key_nodes.hpp"
#include "retry/retry_handling.hpp"
#include "retry/retry_receipt.hpp"
#include "retry/retry_request.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel_proto {
struct Message;
struct PeerDataOperationRequestResponseMessage;
struct PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace oriel_proto

namespace oriel::prekeys {
class SessionPort;
class PreKeyPort;
class OfflineDeliveryPort;
}  // namespace oriel::prekeys
namespace oriel::receipt {
class ReceiptPort;
}  // namespace oriel::receipt
namespace oriel::tctoken {
class IdentityChangePort;
}  // namespace oriel::tctoken
namespace oriel::send {
class PeerSendPort;
}  // namespace oriel::send
namespace oriel::groups {
class GroupInfoPort;
}  // namespace oriel::groups
namespace oriel::sender_key_device_cache {
class SenderKeyDevicePort;
}  // namespace oriel::sender_key_device_cache
namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry
namespace oriel::message {
class RecoveredMessagePort;
}  // namespace oriel::message

namespace oriel::retry {

struct ClientRetryState;

// One re-send, prepared (retry/retransmission.hpp).
struct Retransmission;

class RetryService final : public RetryPort {
 public:
  using Provides = client::Provides<RetryPort>;

  using SharedNode = RetryPort::SharedNode;
  using Ok = RetryPort::Ok;
  using RetryRequestResult = std::expected<std::pair<RetryReceiptSendOutcome, std::uint8_t>, RetryRequestError>;

  struct Needs {
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<prekeys::PreKeyPort> prekeys;
    client::PortRef<prekeys::OfflineDeliveryPort> offline;
    client::PortRef<groups::GroupInfoPort> group_info;
    client::PortRef<sender_key_device_cache::SenderKeyDevicePort> sender_key_devices;
    client::PortRef<send::PeerSendPort> peer_sends;
    client::PortRef<message::RecoveredMessagePort> recovered_messages;
    client::PortRef<receipt::ReceiptPort> receipts;
    client::PortRef<tctoken::IdentityChangePort> identity;
    client::PortRef<client::SendContextResolver> send_context;
  };

  RetryService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  ~RetryService();
  RetryService(const RetryService&) = delete;
  RetryService& operator=(const RetryService&) = delete;

  ClientRetryState& state() override { return *state_; }

  // -- Retry requests for undecryptable messages --
  boost::asio::awaitable<void> handle_decrypt_failure(SharedInfo info, RetryReason reason, bool hide) override;
  // A redelivered message decrypted once before but never stored: the sender is asked to
  // resend (an own device's copy: the phone), and nothing is acknowledged, so the server
  // keeps the message until the resend is stored.
  boost::asio::awaitable<void> request_resend_unacknowledged(SharedInfo info) override;
  // True when this call raised the event (once per chat and id within the set's lifetime).
  boost::asio::awaitable<bool> dispatch_undecryptable_event(SharedInfo info, std::uint8_t unavailable_type,
                                                            bool is_unavailable, bool hide) override;
  boost::asio::awaitable<RetryRequestResult> request_retry_for_info(SharedInfo info, RetryReason reason);
  boost::asio::awaitable<std::expected<RetryReceiptSendOutcome, RetryRequestError>> send_retry_receipt(
      SharedInfo info, std::uint8_t count, RetryReason reason);
  boost::asio::awaitable<std::string> make_retry_cache_key(SharedInfo info) override;
  // One one-time pre-key for a retry bundle (the stored window first, else a fresh key),
  // marked as handed out; under the pre-key upload lock.
  boost::asio::awaitable<std::expected<prekeys::OneTimePreKeyNode, RetryRequestError>> take_retry_pre_key();

  // -- Placeholder resend through the own phone --
  boost::asio::awaitable<bool> run_pdo_request(SharedInfo info) override;
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> send_pdo_placeholder_resend_request(SharedInfo info);
  // The phone's answer, carried by a message from the account itself (device 0 only).
  boost::asio::awaitable<void> handle_pdo_response(SharedInfo info,
                                                   oriel_proto::PeerDataOperationRequestResponseMessage response) override;
  boost::asio::awaitable<void> handle_placeholder_resend_response(
      std::string request_id, oriel_proto::PeerDataOperationRequestResponseMessage_PeerDataOperationResult result);

  // -- A peer's retry receipt --
  boost::asio::awaitable<Ok> handle_retry_receipt(events::Receipt receipt, SharedNode node) override;
  boost::asio::awaitable<bool> update_local_signal_session(std::string message_id, RetryChatInfo info,
                                                           oriel_binary::Jid target, SharedNode node, std::uint8_t count,
                                                           bool is_own);
  boost::asio::awaitable<Ok> process_retry_key_bundle(oriel_binary::Jid target, SharedNode node, bool is_own,
                                                      bool bot_primary);
  boost::asio::awaitable<Ok> retransmit_message_prepared(Retransmission r);
  // A status message re-sent to `target` alone: a group stanza for the status chat with the
  // sender key distributed to that device (required), under the chat's distribution lock,
  // made durable and sent, then the device recorded as holding the key. Users whose device
  // lists proved stale have them forgotten. Refused when the account has no phone number
  // ("client is not logged in") or no LID, and for this very device.
  boost::asio::awaitable<Ok> retransmit_status(std::string message_id, oriel_proto::Message message,
                                               oriel_binary::Jid target, oriel_binary::Jid chat);
  // Makes pending Signal state durable, then sends.
  boost::asio::awaitable<Ok> send_retry_stanza(oriel_binary::Node node);
  // Installs the admission policy once; false when one is already installed.
  bool set_retry_admission(std::shared_ptr<RetryAdmission> policy);

 private:
  boost::asio::awaitable<void> answer_decrypt_failure(std::shared_ptr<const void> alive, SharedInfo info,
                                                      RetryReason reason, bool acknowledge);
  boost::asio::awaitable<void> rotate_for_unknown_participant(oriel_binary::Jid chat, oriel_binary::Jid requester,
                                                              std::shared_ptr<const cache_store::GroupInfo> group);
  boost::asio::awaitable<void> recreate_session_if_needed(oriel_binary::Jid address, std::uint8_t count,
                                                          std::string message_id);

  client::ClientContext& ctx_;
  Needs needs_;                              // set before start
  std::shared_ptr<ClientRetryState> state_;  // made with the service
};

}  // namespace oriel::retry
