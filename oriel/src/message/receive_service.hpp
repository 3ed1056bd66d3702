#pragma once

// The receive side: every received message stanza from its chat's lane through
// classification, decryption, plaintext handling and dispatch to the durable commit before
// its acknowledgement, live one by one or in batches while the offline backlog drains
// (ReceivePipeline has the rule it keeps). Also the application's durability hook.
//
// Owns:      the receive pipeline (made on first use: lanes, classification host, commit
//            batcher, drain timings, crash points) and the durability hook (set once).
// Needs:     ClientContext (runtime, device record, event bus, own JIDs, generation, node
//            send, tracked spawn, keep_alive), the Signal store, the LID mapping, the
//            devices, the retries and the own-device work; the receive-answer,
//            offline-receipt, message-secret, own-device and trusted-contact-token ports;
//            the session statistics; the receive host (message permits and the drain's
//            semaphore swap, the end of offline delivery, stanza nacks, raw sends, identity
//            changes, the hook's call).
// Provides:  the receive-state port's bodies (flush, settling, reset, drain mode), the
//            router's "message" entry, the pipeline to the message secrets' bot replies and
//            to the phone's recovered messages.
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
#include "oriel/client/errors.hpp"
#include "oriel/client/service_names.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/sync/semaphore.hpp"

namespace oriel::message {

// What the receive side needs of the connection.
class ReceiveHost {
 public:
  virtual ~ReceiveHost() = default;

  // A permit of the connection's message semaphore (one while the offline drain batches,
  // many live); a permit of a replaced semaphore is taken again from the new one.
  virtual boost::asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_permit() = 0;
  // Replaces the message semaphore with the live one (the drain's deferred end).
  virtual void use_live_permits() = 0;
  // Whether the server has marked the end of offline delivery on this connection.
  virtual bool offline_sync_ended() const = 0;
  // Wakes the listeners of the end of offline delivery.
  virtual void notify_offline_sync() = 0;
  // Nacks a stanza (built at once, sent on a task).
  virtual void spawn_stanza_nack(const client::SharedNode& node, nack::NackReason reason) = 0;
  // Encoded bytes on the current connection.
  virtual boost::asio::awaitable<std::expected<void, client::ClientError>> send_raw_bytes(
      std::vector<std::uint8_t> payload) = 0;
  // A contact's identity key changed under a decrypted message.
  virtual void react_to_local_identity_change(oriel_binary::Jid device) = 0;
  // Hands committed messages to the hook, which is given the client it is set on.
  virtual boost::asio::awaitable<std::expected<void, InboundHookError>> commit_to_hook(
      InboundDurabilityHook& hook, std::vector<events::InboundMessage> messages) = 0;
};

// The durability hook, set once (the first set wins), read by every commit.
class DurabilityHookSlot {
 public:
  void set(std::shared_ptr<InboundDurabilityHook> hook);
  std::shared_ptr<InboundDurabilityHook> get() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<InboundDurabilityHook> hook_;  // under m_
};

class ReceiveService {
 public:
  using Needs = ReceiveNeeds;

  ReceiveService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  ReceiveService(const ReceiveService&) = delete;
  ReceiveService& operator=(const ReceiveService&) = delete;

  // The pipeline, made on first use; it holds the context only weakly.
  std::shared_ptr<ReceivePipeline> pipeline();
  // Whether the pipeline's commit batcher is in its drain mode; false before the pipeline
  // exists (no batch can be open). Never makes the pipeline.
  bool inbound_drain_active() const;

  void set_inbound_durability_hook(std::shared_ptr<InboundDurabilityHook> hook) { hook_.set(std::move(hook)); }
  std::shared_ptr<InboundDurabilityHook> inbound_durability_hook() const { return hook_.get(); }

  // ---- the router's entry and the receive-state port's bodies ----
  // Queues a "message" stanza on its chat's lane; sets `*skip_ack` when it was not queued.
  // `skip_ack` must stay valid until the awaitable completes.
  boost::asio::awaitable<void> handle_message(client::SharedNode node, bool* skip_ack);
  // The inbound flush: the end of the drain when offline delivery has ended while drain
  // mode is on. True when it succeeded.
  boost::asio::awaitable<bool> flush_inbound_commits();
  // The teardown's settling of the drain batch.
  boost::asio::awaitable<void> settle_at_teardown();
  // The per-connection reset of the batcher; true when uncommitted messages were dropped.
  bool reset_connection_scoped();
  // Leaves drain mode at once, dropping the uncommitted batch.
  void force_live_dropping_entries();

  // Test only: the process sends itself SIGKILL at the `hit`-th pass of the named point.
  void set_crash_point(std::string point, std::uint32_t hit);

 private:
  client::ClientContext& ctx_;
  std::uint64_t lane_capacity_;
  Needs needs_;
  DurabilityHookSlot hook_;
  mutable std::mutex m_;                       // guards pipeline_
  std::shared_ptr<ReceivePipeline> pipeline_;  // made on first use
};

}  // namespace oriel::message
