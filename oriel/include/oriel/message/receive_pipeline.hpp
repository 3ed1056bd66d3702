#pragma once

// The receive pipeline of one client: per-chat lanes, classification, the decryption
// passes, plaintext handling, dispatch, and the durable commit before the acknowledgement
// (one by one when live, batched under the single permit of the offline drain).
//
// The rule it keeps: no message is acknowledged before its content is with the
// durability hook (when one is set) and the Signal state it advanced is durable. Every
// failure on the way leaves the message unacknowledged for the server's redelivery, and
// Signal state advanced for an uncommitted message is dropped, never persisted.
//
// Lifetimes: owned by the receive service (message/receive_service.hpp) and holding the
// client only weakly, through the context's keep_alive; every operation first takes a
// strong reference and does nothing once the client is gone. Awaitables keep the pipeline
// alive while they run. Any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/stanza_router.hpp"
#include "oriel/message/chat_lane.hpp"
#include "oriel/message/classify.hpp"
#include "oriel/message/commit_batch.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"

#include "oriel/service/ports.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::tctoken {
class TcTokenPort;
class IdentityChangePort;
}  // namespace oriel::tctoken
namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry
namespace oriel::retry {
class RetryPort;
}  // namespace oriel::retry

namespace oriel::receipt {
class ReceiveAnswerPort;
class OfflineReceiptPort;
}  // namespace oriel::receipt

namespace oriel::msg_secret {
class SecretPort;
}  // namespace oriel::msg_secret

namespace oriel::own_device {
class OwnDevicePort;
}  // namespace oriel::own_device

namespace oriel_core::stats {
class SessionStats;
}  // namespace oriel_core::stats

namespace oriel::message {

class DurabilityHookSlot;

// What the pipeline runs on besides the context (ReceiveService's contract says which
// step needs what); the services and ports live as long as the client.
struct ReceiveNeeds {
  client::PortRef<signal_store::SignalStorePort> signal;
  client::PortRef<lid_pn_cache::LidMappingPort> lids;
  client::PortRef<device_registry::DevicePort> devices;
  client::PortRef<retry::RetryPort> retries;
  client::PortRef<own_device::OwnDevicePort> own_device;
  client::PortRef<receipt::ReceiveAnswerPort> answers;
  client::PortRef<receipt::OfflineReceiptPort> offline_receipts;
  client::PortRef<msg_secret::SecretPort> message_secrets;
  client::PortRef<tctoken::TcTokenPort> tc_tokens;
  client::PortRef<tctoken::IdentityChangePort> identity;
  std::shared_ptr<oriel_core::stats::SessionStats> stats;
};

using SharedInfo = std::shared_ptr<const MessageInfo>;
using SharedMessage = std::shared_ptr<const oriel_proto::Message>;

// Pass 1's result flags.
struct SessionBatchOutcome {
  bool decrypted = false;
  bool duplicate = false;
  bool failure_reported = false;
  bool dispatched = false;
  bool dispatch_skipped = false;
  // A plaintext was not committed: the message is left unacknowledged, for redelivery.
  bool not_committed = false;
  bool plaintext_failed = false;
  bool failed = false;
};

// What became of one plaintext: dispatched to the commit, its dispatch skipped (a
// sender-key distribution only), or not committed (a history notification that was not
// kept), when the message must be neither acknowledged nor its Signal state kept.
struct PlaintextOutcome {
  bool dispatched = false;
  bool dispatch_skipped = false;
  bool not_committed = false;
};

// Timings of the drain (the defaults are the product's; tests use the manual clock).
struct DrainTimings {
  oriel_core::Duration batch_flush_delay = oriel_core::Duration::from_secs(3);
  oriel_core::Duration transition_retry = oriel_core::Duration::from_secs(3);
  oriel_core::Duration permit_warning = oriel_core::Duration::from_secs(10);
  oriel_core::Duration teardown_bound = oriel_core::Duration::from_secs(5);
};

inline constexpr std::size_t kDrainPermits = 1;

class ReceivePipeline : public std::enable_shared_from_this<ReceivePipeline> {
 public:
  // Made by the receive service on first use, once the client is shared (the context's
  // keep_alive is taken, weakly); `hook` is the service's, used only while that holds.
  static std::shared_ptr<ReceivePipeline> create(client::ClientContext& ctx, ReceiveNeeds needs,
                                                 const DurabilityHookSlot& hook, std::uint64_t lane_capacity);

  InboundCommitBatcher& batcher() { return batcher_; }
  const ChatLanes& lanes() const { return *lanes_; }

  // ---- entry and lanes ----
  // Queues the stanza on its chat's lane; false when it has no usable "from". Sets
  // `*skip_ack` when it could not be queued.
  boost::asio::awaitable<bool> handle_inline(client::SharedNode node, bool* skip_ack);
  // Lets go of every lane (connection cleanup, disconnect).
  boost::asio::awaitable<void> clear_lanes();

  // ---- passes ----
  boost::asio::awaitable<void> process_classified_message(ClassifiedMessage classified, std::uint64_t generation);
  boost::asio::awaitable<SessionBatchOutcome> process_session_enc_batch(std::vector<EncPayload> payloads,
                                                                        SharedInfo info, Jid sender, bool hide_fail);
  boost::asio::awaitable<void> process_group_enc_batch(std::vector<EncPayload> payloads, SharedInfo info,
                                                       bool hide_fail);
  // A sender device missing from its user's stored list: its list fetched (or queued while
  // offline delivery runs).
  boost::asio::awaitable<void> handle_unknown_device_sync(SharedInfo info);

  // ---- plaintext, dispatch, commit ----
  boost::asio::awaitable<std::expected<PlaintextOutcome, oriel_core::Error>> handle_decrypted_plaintext(
      SharedInfo info, std::vector<std::uint8_t> plaintext, std::string kind, std::uint8_t version);
  boost::asio::awaitable<InboundCommitOutcome> dispatch_parsed_message(oriel_proto::Message message, SharedInfo info,
                                                                       bool want_waiter);
  boost::asio::awaitable<InboundCommitOutcome> commit_or_batch_inbound(SharedMessage message, SharedInfo info,
                                                                       bool want_waiter);
  // Makes `messages` durable, hands them to the hook, acknowledges and publishes them.
  // False when nothing was acknowledged because the state could not be made durable (a
  // batch is then put back).
  boost::asio::awaitable<bool> commit_inbound_batch(std::vector<InboundMessage> messages, SharedWaiter waiter,
                                                    bool from_batch);
  // A redelivered message whose ciphertext an earlier delivery consumed.
  boost::asio::awaitable<void> ack_or_replay_to_hook(SharedInfo info);
  // What the hook's buffer holds of a message: its row goes to the hook again, a commit
  // marker is acknowledged (Handled); Absent when there is neither, Unreadable (nothing
  // acknowledged) when the read failed. Only with a hook.
  enum class BufferedRow : std::uint8_t { Handled, Absent, Unreadable };
  boost::asio::awaitable<BufferedRow> replay_buffered_row(SharedInfo info);

  // ---- drain ----
  boost::asio::awaitable<bool> flush_inbound_commits_under_permit(std::optional<std::uint64_t> expected_epoch,
                                                                  std::optional<std::uint64_t> expected_generation,
                                                                  bool end_of_drain);
  boost::asio::awaitable<bool> drain_signal_flush_reporting();
  // The size-triggered commit; the caller holds the message permit.
  boost::asio::awaitable<void> maybe_flush_inbound_commits();
  void arm_deferred_transition_retry();
  void complete_deferred_live_transition();
  // The end of offline delivery of connection `generation`: the tail committed, then live.
  boost::asio::awaitable<void> end_of_drain(std::uint64_t generation);
  // The connection teardown's settling of the batch, bounded by 5 s; Signal state that may
  // belong to uncommitted messages is cleared, never flushed.
  boost::asio::awaitable<void> teardown_inbound_commits_bounded();
  // The per-connection reset: the batch dropped (drain mode on again), the Signal cache
  // cleared when messages were dropped. True when messages were dropped.
  bool reset_for_connection(std::string_view context);

  DrainTimings& timings() { return timings_; }

 private:
  ReceivePipeline(client::ClientContext& ctx, ReceiveNeeds needs, const DurabilityHookSlot& hook);

  client::ClientContext& ctx_;       // used only while alive_ is held
  std::weak_ptr<const void> alive_;  // the context's keep_alive
  ReceiveNeeds needs_;
  const DurabilityHookSlot& hook_;
  std::shared_ptr<std::atomic<std::uint64_t>> lane_generation_;
  std::shared_ptr<ClassifyHost> host_;
  std::unique_ptr<ChatLanes> lanes_;
  InboundCommitBatcher batcher_;
  DrainTimings timings_;
  std::atomic<bool> retry_armed_{false};
};

}  // namespace oriel::message
