#include "oriel/message/chat_lane.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/system/system_error.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel_binary/attrs.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"

namespace oriel::message {
namespace {

using oriel_core::sync::Mutex;
namespace mpsc = oriel_core::sync::mpsc;

const std::shared_ptr<spdlog::logger>& handler_log() {
  static const auto l = oriel_core::log::logger("oriel::handlers::message");
  return l;
}
const std::shared_ptr<spdlog::logger>& queue_log() {
  static const auto l = oriel_core::log::logger("MessageQueue");
  return l;
}

bool is_aborted(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

}  // namespace

struct ChatLanes::Shared {
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation;
  LaneWork work;

  std::uint64_t current_generation() const { return generation->load(std::memory_order_acquire); }
};

namespace {

boost::asio::awaitable<void> lane_worker(mpsc::Receiver<QueuedChatMessage> rx, std::uint64_t generation,
                                         std::shared_ptr<ChatLanes::Shared> shared) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    if (generation != shared->current_generation()) {
      queue_log()->debug("Stale worker exiting; remaining messages will be redelivered by server");
      co_return;  // dropping the receiver closes the queue; nothing queued is acked
    }
    const auto start = oriel_core::time::Instant::now();
    try {
      co_await shared->work(std::move(next->node), generation);
    } catch (const boost::system::system_error& e) {
      if (is_aborted(e)) throw;
      queue_log()->error("Message processing failed: {}", e.what());
    } catch (const std::exception& e) {
      queue_log()->error("Message processing failed: {}", e.what());
    }
    const auto nanos = oriel_core::time::Instant::now().saturating_nanos_since(start);
    if (nanos > static_cast<std::uint64_t>(kMaxMessageDelayMillis) * 1'000'000 &&
        queue_log()->should_log(spdlog::level::warn)) {
      queue_log()->warn("Message processing took {:.1f}s (MAX_MESSAGE_DELAY is {}s)", static_cast<double>(nanos) / 1e9,
                        kMaxMessageDelayMillis / 1000);
    }
  }
}

}  // namespace

Jid chat_lane_key(const Jid& from) { return from.device != 0 || from.agent != 0 ? from.to_non_ad() : from; }

ChatLanes::ChatLanes(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                     std::shared_ptr<const std::atomic<std::uint64_t>> generation, LaneWork work, std::uint64_t capacity)
    : shared_(std::make_shared<Shared>(Shared{std::move(runtime), std::move(generation), std::move(work)})),
      cache_(cache_config::build_plain_cache<Jid, ChatLane>(capacity, &chat_lane_is_evictable)) {}

ChatLane ChatLanes::create_lane() {
  auto [tx, rx] = mpsc::channel<QueuedChatMessage>(std::numeric_limits<std::size_t>::max());
  const std::uint64_t generation = shared_->current_generation();
  shared_->runtime->spawn_detached(lane_worker(std::move(rx), generation, shared_));
  return ChatLane{std::make_shared<Mutex>(), std::move(tx)};
}

boost::asio::awaitable<EnqueueResult> ChatLanes::enqueue(std::shared_ptr<const OwnedNodeRef> stanza) {
  auto from = oriel_binary::AttrParserRef(stanza->root()).optional_jid("from");
  if (!from) {
    handler_log()->warn("Message stanza missing required 'from' attribute");
    co_return EnqueueResult{};
  }
  const Jid key = chat_lane_key(*from);
  auto make = [](ChatLanes* self) -> boost::asio::awaitable<ChatLane> { co_return self->create_lane(); };

  EnqueueResult result{true, false};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto init = make(this);
    ChatLane lane = co_await cache_.get_with(key, std::move(init));
    std::string error;
    {
      auto held = co_await lane.enqueue_lock->lock();
      auto sent = lane.sender.try_send(QueuedChatMessage{stanza, lane.enqueue_lock});
      if (sent) co_return result;
      error = sent.error().kind == mpsc::TrySendError<QueuedChatMessage>::Kind::Closed ? "sending into a closed channel"
                                                                                       : "channel is full";
    }
    handler_log()->warn("Failed to enqueue message for processing: {}", error);
    // The lane's worker has ended (a lane of an older generation): replace it once, unless
    // the cache already holds another lane for the chat.
    auto cached = co_await cache_.get(key);
    if (cached && cached->enqueue_lock == lane.enqueue_lock) co_await cache_.invalidate(key);
  }
  result.skip_ack = true;
  co_return result;
}

boost::asio::awaitable<void> ChatLanes::clear() { co_await cache_.clear(); }

LaneWork make_classifying_lane_work(std::shared_ptr<ClassifyHost> host,
                                    std::shared_ptr<const std::atomic<std::uint64_t>> generation,
                                    ProcessClassified process) {
  return [host = std::move(host), generation = std::move(generation), process = std::move(process)](
             std::shared_ptr<const OwnedNodeRef> stanza, std::uint64_t lane_generation) -> boost::asio::awaitable<void> {
    // Copies: the lambda object may be gone once this frame is suspended.
    auto h = host;
    auto gen = generation;
    auto proc = process;
    if (gen->load(std::memory_order_acquire) != lane_generation) {
      oriel_core::log::logger("oriel::message::receive")
          ->debug("Connection torn down before classification; leaving the stanza for redelivery");
      co_return;
    }
    auto classified = co_await classify_incoming_message(h, std::move(stanza));
    if (!classified) co_return;
    co_await proc(std::move(*classified), lane_generation);
  };
}

}  // namespace oriel::message
