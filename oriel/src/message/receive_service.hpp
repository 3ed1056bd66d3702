#pragma once

// The receive side: every received message stanza from its chat's lane through
// classification, decryption, plaintext handling and dispatch to the durable commit before
// its acknowledgement, live one by one or in batches while the offline backlog drains
// (ReceivePipeline has the rule it keeps). Also the application's durability hook.
//
// Owns:      the receive pipeline (made on first use: lanes, classification host, commit
//            batcher, drain timings, crash points) and the durability hook (set once).
// Needs:     ClientContext (runtime, device record, event bus, own JIDs, generation, node
//            send, tracked spawn, keep_alive; the connection's message permits and the
//            drain's semaphore swap, the end of offline delivery, raw sends), the Signal
//            store, the LID mapping; the device, retry, own-device, receive-answer (acks,
//            nacks), offline-receipt, message-secret, trusted-contact-token and
//            identity-change ports; the session statistics. The durability hook is the
//            application's, set through the client and handed only the messages.
// Provides:  ReceiveStatePort (flush, settling, reset, drain mode, the last secrets' write)
//            and its InboundDrainPort part (the drain as the other services see it),
//            RecoveredMessagePort (the phone's recovered messages), MessageDispatchPort (the
//            message secrets' opened bot replies); the router's "message" entry.
// Tasks:     the pipeline's lane workers, the drain's delayed flush and live-transition
//            retry, transport acks on the flush scope; each holds the pipeline or the
//            client only weakly, or the context's keep_alive while it sends.
// Threads:   every call may come from any task, and the awaitables keep the client alive
//            while they run; the hook slot and the pipeline slot each have their mutex,
//            the pipeline guards itself. Log targets
//            "oriel::message::receive", "oriel::message::commit_batch",
//            "oriel::message::durability".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "message/message_dispatch_port.hpp"
#include "message/receive_state_port.hpp"
#include "message/recovered_message_port.hpp"
#include "oriel/service/errors.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/sync/semaphore.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::message {

// The durability hook, set once (the first set wins), read by every commit.
class DurabilityHookSlot {
 public:
  void set(std::shared_ptr<InboundDurabilityHook> hook);
  std::shared_ptr<InboundDurabilityHook> get() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<InboundDurabilityHook> hook_;  // under m_
};

class ReceiveService final : public ReceiveStatePort, public RecoveredMessagePort, public MessageDispatchPort {
 public:
  using Provides =
      client::Provides<ReceiveStatePort, client::InboundDrainPort, RecoveredMessagePort, MessageDispatchPort>;

  using Needs = ReceiveNeeds;

  ReceiveService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  ReceiveService(const ReceiveService&) = delete;
  ReceiveService& operator=(const ReceiveService&) = delete;

  // The pipeline, made on first use; it holds the context only weakly.
  std::shared_ptr<ReceivePipeline> pipeline();
  // Whether the pipeline's commit batcher is in its drain mode; false before the pipeline
  // exists (no batch can be open). Never makes the pipeline.
  bool inbound_drain_active() const override;
  bool drain_batching() override { return pipeline()->batcher().is_active(); }

  void set_inbound_durability_hook(std::shared_ptr<InboundDurabilityHook> hook) { hook_.set(std::move(hook)); }
  std::shared_ptr<InboundDurabilityHook> inbound_durability_hook() const { return hook_.get(); }

  // Registers the "message" handler.
  void register_handlers(client::StanzaRouter& router);

  // ---- RecoveredMessagePort, MessageDispatchPort ----
  boost::asio::awaitable<void> dispatch_recovered_message(events::InboundMessage message,
                                                          std::string request_id) override;
  boost::asio::awaitable<void> dispatch_opened_message(oriel_proto::Message message, SharedInfo info) override;

  // ---- the router's entry and the receive-state port's bodies ----
  // Queues a "message" stanza on its chat's lane; sets `*skip_ack` when it was not queued.
  // `skip_ack` must stay valid until the awaitable completes.
  boost::asio::awaitable<void> handle_message(client::SharedNode node, bool* skip_ack);
  // The inbound flush: the end of the drain when offline delivery has ended while drain
  // mode is on. True when it succeeded.
  boost::asio::awaitable<bool> flush_inbound_commits() override;
  // The teardown's settling of the drain batch.
  boost::asio::awaitable<void> settle_at_teardown() override;
  // The per-connection reset of the batcher; true when uncommitted messages were dropped.
  bool reset_connection_scoped() override;
  // Leaves drain mode at once, dropping the uncommitted batch.
  void force_live_dropping_entries() override;
  // Every queued message secret written (the message-secret port's flush).
  boost::asio::awaitable<void> flush_message_secrets() override;

 private:
  client::ClientContext& ctx_;
  std::uint64_t lane_capacity_;
  Needs needs_;
  DurabilityHookSlot hook_;
  mutable std::mutex m_;                       // guards pipeline_
  std::shared_ptr<ReceivePipeline> pipeline_;  // made on first use
};

}  // namespace oriel::message
