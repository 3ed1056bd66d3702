// The inbound commit: durable Signal state and hook rows before the acknowledgement, the
// replay of redelivered messages, the offline drain's batch flushes, the live transition
// and the teardown.

#include <chrono>
#include "oriel_proto/message.pb.hpp"
#include "oriel/service/connection_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "retry/retry_port.hpp"
#include "own_device/own_device_port.hpp"

#include "oriel/service/client_context.hpp"
#include "oriel/service/crash_point.hpp"
#include "message/receive_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/time.hpp"
#include "message/message_log.hpp"

namespace oriel::message {

namespace asio = boost::asio;

namespace {

auto durability_log() { return oriel_core::log::logger("oriel::message::durability"); }

// How long a pending-inbound row or commit marker is kept (the keepalive's sweep).
constexpr std::int64_t kRowRetentionSecs = 7 * 24 * 3600;

// Chat text, sender text and message id together key a pending-inbound row. Storing and looking up
// must build them the same way, or a redelivery misses its row.
std::string chat_text(const MessageInfo& info) { return info.source.chat.to_string(); }
std::string sender_text(const MessageInfo& info) { return info.source.sender.to_string(); }

// Holds the pipeline only weakly while it sleeps, so a waiting timer does not keep it alive. The
// epoch is compared here and again once the permit is held, because another flush can take the
// batch during that wait.
asio::awaitable<void> delayed_flush(std::weak_ptr<ReceivePipeline> weak, std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                    oriel_core::Duration delay, std::uint64_t epoch) {
  co_await rt->sleep(delay);
  auto p = weak.lock();
  if (!p) co_return;
  if (p->batcher().epoch() != epoch) co_return;  // that batch was taken by another flush
  co_await p->flush_inbound_commits_under_permit(epoch, std::nullopt, false);
}

// `ctx` is used only while `weak_alive` can be locked.
asio::awaitable<void> transition_retry(std::weak_ptr<ReceivePipeline> weak, std::weak_ptr<const void> weak_alive,
                                       client::ClientContext& ctx, std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                       oriel_core::Duration period, std::uint64_t generation) {
  // Goes on until the transition is done, the connection generation changes, or the client or
  // pipeline is gone; a failed flush just leads to another sleep. Both locks are taken anew in
  // each round and dropped before the next sleep.
  for (;;) {
    co_await rt->sleep(period);
    auto p = weak.lock();
    auto alive = weak_alive.lock();
    if (!p || !alive) co_return;
    if (!p->batcher().live_transition_pending()) co_return;
    if (ctx.current_generation() != generation) co_return;
    // No epoch is passed, so whatever is queued by now is flushed. An empty queue still gets a
    // Signal flush, and its success is enough to complete the transition.
    co_await p->flush_inbound_commits_under_permit(std::nullopt, generation, false);
  }
}

}  // namespace

// Takes one message into the commit. While the batcher is active the message is queued and the
// result is Batched, which says nothing yet about durability; otherwise it is committed at once as
// a batch of one.
asio::awaitable<InboundCommitOutcome> ReceivePipeline::commit_or_batch_inbound(SharedMessage message, SharedInfo info,
                                                                               bool want_waiter) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return InboundCommitOutcome{InboundCommitOutcome::Kind::Failed, nullptr};
  if (batcher_.is_active()) {
    auto queued = batcher_.enqueue(InboundMessage{std::move(message), std::move(info)}, want_waiter);
    if (queued.schedule_flush) {
      ctx_.runtime()->spawn_detached(delayed_flush(weak_from_this(), ctx_.runtime(), timings_.batch_flush_delay, queued.epoch));
    }
    co_return InboundCommitOutcome{InboundCommitOutcome::Kind::Batched, std::move(queued.waiter)};
  }
  std::vector<InboundMessage> one{InboundMessage{std::move(message), std::move(info)}};
  const bool ok = co_await commit_inbound_batch(std::move(one), nullptr, false);
  co_return InboundCommitOutcome{ok ? InboundCommitOutcome::Kind::Committed : InboundCommitOutcome::Kind::Failed,
                                 nullptr};
}

// Works in a fixed order: pending rows, Signal state, hook, commit markers, acknowledgements, then
// the Messages event. Without a hook only the Signal flush comes before the acknowledgements.
// False means that nothing was acknowledged; true means the durable point was passed, which
// includes the case where the hook then failed.
asio::awaitable<bool> ReceivePipeline::commit_inbound_batch(std::vector<InboundMessage> messages, SharedWaiter waiter,
                                                            bool from_batch) {
  auto self = shared_from_this();
  if (messages.empty()) co_return true;
  auto alive = alive_.lock();
  if (!alive) co_return false;
  // Only a batch gives the guard a copy of its messages: they were taken out of the batcher and
  // must go back if an exit comes before mark_durable. A single live message was never queued.
  ReinsertGuard guard(batcher_, from_batch ? std::optional<std::vector<InboundMessage>>(messages) : std::nullopt,
                      std::move(waiter));
  auto hook = hook_.get();
  bool hook_committed = false;
  if (!hook) {
    // Signal state first, live or batched: nothing is acknowledged before it is durable.
    if (!co_await drain_signal_flush_reporting()) co_return false;
    client::crash_point("signal_flushed");
    guard.mark_durable();
  } else {
    auto backend = ctx_.persistence_manager()->backend();
    std::vector<store::PendingInboundRow> rows;
    rows.reserve(messages.size());
    {
      // A batch encodes into the batcher's shared buffer, so the encode lock is held for the loop;
      // a live message uses its own vector and needs no lock. The guard's scope ends before the
      // store call suspends.
      std::optional<oriel_core::sync::Mutex::Guard> held;
      std::vector<std::uint8_t> local;
      std::vector<std::uint8_t>* buffer = &local;
      if (from_batch) {
        held.emplace(co_await batcher_.encode_lock().lock());
        buffer = &batcher_.encode_buffer();
      }
      for (const auto& m : messages) {
        buffer->clear();
        oriel_core::codec::message_encode_into(*m.message, *buffer);
        // The row gets its own copy of the bytes, since the next round clears and refills the
        // buffer.
        rows.push_back(store::PendingInboundRow{chat_text(*m.info), sender_text(*m.info), m.info->id, *buffer});
      }
    }
    // Rows go in before the Signal flush. Once the advanced Signal state is durable, a redelivered
    // copy cannot be decrypted again, so the plaintext has to be on disk by then. The rows are not
    // moved here because their keys are written again as markers.
    auto stored = co_await backend->store_pending_inbound_batch(rows);
    if (!stored) {
      batch_log()->error("Failed to buffer inbound batch of {}; suppressing acks for redelivery: {}", messages.size(),
                         stored.error().message());
      co_return false;
    }
    client::crash_point("rows_stored");
    if (!co_await drain_signal_flush_reporting()) co_return false;
    client::crash_point("signal_flushed");
    // From here the batch must not return to the queue: a redelivery is served from the stored
    // rows.
    guard.mark_durable();
    auto committed = co_await hook->commit(messages);
    if (!committed) {
      batch_log()->warn("Inbound durability hook failed for batch of {}; suppressing acks for redelivery: {}",
                        messages.size(), committed.error().message());
      // True although the hook failed, because the flush itself succeeded. No acknowledgement or
      // event goes out, and the full rows stay, so a redelivery replays them to the hook.
      co_return true;
    }
    client::crash_point("hook_committed");
    hook_committed = true;
    // The rows become commit markers (empty bytes): a redelivery of a message the hook
    // has is then acknowledged instead of asked for again.
    for (auto& row : rows) row.message.clear();
    auto marked = co_await backend->store_pending_inbound_batch(std::move(rows));
    // Not fatal: a row that still holds its bytes only means that a redelivery reaches the hook a
    // second time.
    if (!marked) {
      batch_log()->debug("Failed to clear {} buffered inbound messages: {}", messages.size(), marked.error().message());
    }
    client::crash_point("marker_stored");
  }
  auto answers = needs_.answers;
  for (const auto& m : messages) {
    co_await answers->ack_received_message(m.info);
    client::crash_point("ack_queued");
  }
  if (from_batch) co_await needs_.offline_receipts->flush();
  // The messages are moved away here, so this has to stay behind the acknowledgement loop that
  // reads them.
  auto list = std::make_shared<const std::vector<InboundMessage>>(std::move(messages));
  ctx_.event_bus().dispatch(events::Messages{std::move(list), from_batch, hook_committed});
  co_return true;
}

// Settles a message that arrives again after it was already decrypted. Without a hook it is
// acknowledged at once; with one the stored row decides, and only a missing row leads on to the
// age check.
asio::awaitable<void> ReceivePipeline::ack_or_replay_to_hook(SharedInfo info) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return;
  auto answers = needs_.answers;
  if (!hook_.get()) {
    co_await answers->ack_received_message(std::move(info));
    co_return;
  }
  // Handled and Unreadable both stop here. An unreadable row must leave the message
  // unacknowledged, so that it is delivered again and the read can be retried.
  if (co_await replay_buffered_row(info) != BufferedRow::Absent) co_return;
  // Neither row nor marker: the message never reached the hook (its Signal state was made
  // durable by another flush, or its commit failed). Unless the sweep may have removed its
  // marker, it stays unacknowledged and the sender is asked to resend; the resend's commit
  // acknowledges it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(oriel_core::time::now_utc() - info->timestamp);
  // The limit is 604800 seconds. A message stamped 6 days ago (518400) is asked for again, while
  // one of exactly 7 days is acknowledged. A timestamp in the future gives a negative age and also
  // takes the resend path.
  if (age.count() < kRowRetentionSecs) {
    durability_log()->warn("[msg:{}] already decrypted but never committed; asking the sender to resend", info->id);
    co_await answers->request_resend_unacknowledged(info);
    co_return;
  }
  durability_log()->warn(
      "[msg:{}] acknowledging a redelivered message that is not stored (neither row nor commit marker): older than 7 "
      "days, its marker may have been swept",
      info->id);
  co_await answers->ack_received_message(std::move(info));
}

asio::awaitable<ReceivePipeline::BufferedRow> ReceivePipeline::replay_buffered_row(SharedInfo info) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  // Unreadable rather than Absent, so that the caller neither acknowledges nor asks for a resend.
  if (!alive) co_return BufferedRow::Unreadable;
  auto answers = needs_.answers;
  auto backend = ctx_.persistence_manager()->backend();
  auto row = co_await backend->get_pending_inbound(chat_text(*info), sender_text(*info), info->id);
  if (!row) {
    durability_log()->warn("[msg:{}] failed to read pending inbound buffer; suppressing ack for redelivery: {}", info->id,
                           row.error().message());
    co_return BufferedRow::Unreadable;
  }
  if (!*row) co_return BufferedRow::Absent;
  if ((*row)->empty()) {  // commit marker: the hook has it
    co_await answers->ack_received_message(std::move(info));
    co_return BufferedRow::Handled;
  }
  auto decoded = oriel_core::codec::message_decode(**row);
  // Bytes that fail to decode would fail again on each redelivery, so the row is deleted and the
  // message acknowledged without reaching the hook.
  if (!decoded) {
    durability_log()->error("[msg:{}] failed to decode buffered inbound message; acking to unstick queue: {}", info->id,
                            decoded.error().message());
    (void)co_await backend->delete_pending_inbound(chat_text(*info), sender_text(*info), info->id);
    co_await answers->ack_received_message(std::move(info));
    co_return BufferedRow::Handled;
  }
  // The replay takes the normal commit path, which rewrites the row, calls the hook and
  // acknowledges only on success. With an active batcher it is merely queued. The outcome is
  // ignored because that path also deals with failure.
  auto message = std::make_shared<const oriel_proto::Message>(std::move(*decoded));
  (void)co_await commit_or_batch_inbound(std::move(message), std::move(info), false);
  co_return BufferedRow::Handled;
}

// Turns a failed Signal flush into a log line and false; the caller must then hold back its
// acknowledgements.
asio::awaitable<bool> ReceivePipeline::drain_signal_flush_reporting() {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return false;
  auto flushed = co_await needs_.signal->flush_signal_cache();
  if (!flushed) {
    batch_log()->error("Failed to flush signal cache (commit_batch): {}; holding buffered receipts for redelivery",
                       flushed.error().message());
    co_return false;
  }
  co_return true;
}

// Commits the queued batch while holding a message processing permit. If a given epoch or
// generation no longer matches, it returns true without flushing, so true does not prove that
// anything was written.
asio::awaitable<bool> ReceivePipeline::flush_inbound_commits_under_permit(std::optional<std::uint64_t> expected_epoch,
                                                                          std::optional<std::uint64_t> expected_generation,
                                                                          bool end_of_drain) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return true;
  auto permit = co_await ctx_.connection().acquire_message_processing_permit();
  // Both checks follow the wait for the permit, since the connection can change or the batch can
  // be taken while this is suspended.
  if (expected_generation && ctx_.current_generation() != *expected_generation) {
    co_return true;
  }
  if (expected_epoch && batcher_.epoch() != *expected_epoch) co_return true;
  const bool was_active = batcher_.is_active();
  TakenBatch taken = batcher_.take();
  client::crash_point("drain_taken");
  bool ok = false;
  // Signal state can be unflushed even with no message queued, so it is still flushed, and a
  // waiter is marked durable only if that worked.
  if (taken.messages.empty()) {
    ok = co_await drain_signal_flush_reporting();
    if (ok && taken.waiter) taken.waiter->mark_durable();
  } else {
    ok = co_await commit_inbound_batch(std::move(taken.messages), std::move(taken.waiter), true);
  }
  // The connection may have changed during the commit. The batcher's mode then belongs to the new
  // one and is left alone.
  if (expected_generation && ctx_.current_generation() != *expected_generation) {
    co_return ok;
  }
  if (end_of_drain) {
    // Success only switches the batcher off here. Swapping the semaphore and waking the offline
    // sync waiters happen in complete_deferred_live_transition, which this branch does not call.
    if (ok) {
      batcher_.deactivate();
    } else if (was_active) {
      batcher_.defer_live_transition();
      arm_deferred_transition_retry();
      batch_log()->warn(
          "End-of-drain commit failed; staying in drain mode (single permit) until a durable flush completes the live "
          "transition");
    }
  } else if (ok && was_active && batcher_.live_transition_pending()) {
    // The permit goes back before the semaphore it came from is replaced.
    permit.release();
    complete_deferred_live_transition();
  }
  co_return ok;
}

// Flushes early once the queue is over its threshold. It acquires no permit itself, so a caller
// that already holds the single drain permit does not end up waiting for its own.
asio::awaitable<void> ReceivePipeline::maybe_flush_inbound_commits() {
  auto self = shared_from_this();
  if (!batcher_.over_threshold()) co_return;
  TakenBatch taken = batcher_.take();
  client::crash_point("drain_taken");
  const bool ok = co_await commit_inbound_batch(std::move(taken.messages), std::move(taken.waiter), true);
  if (ok && batcher_.live_transition_pending()) complete_deferred_live_transition();
}

// The generation is captured now, so the retry loop ends by itself once a newer connection has
// taken over.
void ReceivePipeline::arm_deferred_transition_retry() {
  auto alive = alive_.lock();
  if (!alive) return;
  const std::uint64_t generation = ctx_.current_generation();
  ctx_.runtime()->spawn_detached(
      transition_retry(weak_from_this(), alive_, ctx_, ctx_.runtime(), timings_.transition_retry, generation));
}

// Call only after a successful flush. The batcher is switched off before the permits are raised,
// so that messages let in by the new permits commit live instead of queueing. Waiters are notified
// last, when live mode is in place.
void ReceivePipeline::complete_deferred_live_transition() {
  auto alive = alive_.lock();
  if (!alive) return;
  batcher_.deactivate();
  ctx_.connection().swap_message_semaphore(client::ConnectionPort::kLivePermits);
  ctx_.runtime()->spawn_detached(receipt::flush_offline_receipts(ctx_.keep_alive(), needs_.offline_receipts));
  ctx_.connection().state().offline_sync_event.notify_waiters();
  batch_log()->info("Deferred drain-to-live transition completed after a durable flush");
}

// Gives the queued batch one last commit attempt as the connection goes down, with no retry.
asio::awaitable<void> ReceivePipeline::teardown_inbound_commits_bounded() {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return;
  auto permit = co_await ctx_.connection().acquire_message_processing_permit();
  TakenBatch taken = batcher_.take();
  client::crash_point("teardown_taken");
  if (taken.messages.empty()) co_return;  // the connection cleanup's own flush follows
  const bool ok = co_await commit_inbound_batch(std::move(taken.messages), std::move(taken.waiter), true);
  if (!ok) {
    // The batch is back; its Signal state must not be flushed by the cleanup.
    const bool dropped = batcher_.reset();
    if (dropped) {
      batch_log()->warn(
          "cleanup_connection_state: dropping unflushed Signal state for uncommitted drain entries; the server "
          "redelivers them");
      co_await needs_.signal->cache()->clear();
    }
  }
}

// Resets the batcher alone. The result tells whether entries were dropped, the same condition on
// which the teardown clears the Signal cache; this function leaves that step to its caller.
bool ReceivePipeline::reset_for_connection(std::string_view context) {
  const bool dropped = batcher_.reset();
  if (dropped) {
    oriel_core::log::logger("oriel::client::lifecycle")
        ->warn("{}: dropping unflushed Signal state along with late uncommitted drain entries", context);
  }
  return dropped;
}

}  // namespace oriel::message
