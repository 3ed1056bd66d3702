#pragma once

// Per-chat lanes of the receive pipeline: every "message" stanza is queued on its chat's
// lane and a single worker per lane runs the lane's work on each stanza in arrival order,
// so one chat is processed strictly in order and different chats in parallel. The read
// path never waits for processing: queues are unbounded.
//
// Generations: a lane belongs to the connection generation current when it was made. Its
// worker ends at the first message after the generation changed, leaving that message and
// the rest of the queue to the server's redelivery (none of it is processed or acked).
//
// Lifetimes: workers are detached tasks on the given runtime; each holds the shared lane
// state (work function, generation counter), never the ChatLanes object. A lane ends when
// the cache lets go of it (idle eviction or clear): its queue closes and the worker still
// takes every message queued before that, then ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/message/classify.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::message {

// Longest processing of one message before a warning; processing is never cut short.
inline constexpr std::int64_t kMaxMessageDelayMillis = 20'000;
inline constexpr std::uint64_t kDefaultChatLaneCapacity = 5000;

// The work of a lane for one stanza, with the lane's generation. Errors are handled
// inside; an exception other than cancellation is logged and the worker goes on.
using LaneWork =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const OwnedNodeRef> stanza, std::uint64_t generation)>;

// One queued stanza and its share of the lane's busy count.
struct QueuedChatMessage {
  std::shared_ptr<const OwnedNodeRef> node;
  std::shared_ptr<oriel_core::sync::Mutex> lane_ref;
};

// A lane: the enqueue lock (whose reference count is the busy count) and the queue's sender.
struct ChatLane {
  std::shared_ptr<oriel_core::sync::Mutex> enqueue_lock;
  oriel_core::sync::mpsc::Sender<QueuedChatMessage> sender;
};

// A lane may be evicted only while the cache holds the only reference to its lock.
inline bool chat_lane_is_evictable(const ChatLane& lane) { return lane.enqueue_lock.use_count() < 2; }

using ChatLaneCache = portable_cache::PortableCache<Jid, ChatLane>;

// What the router does with a stanza after the lanes: false `accepted` means no usable
// sender; `skip_ack` suppresses the router's transport ack (the stanza was not queued).
struct EnqueueResult {
  bool accepted = false;
  bool skip_ack = false;
};

// The lane key: the sender without device and agent, so all devices of a user share one
// lane and a group or broadcast list is one lane.
Jid chat_lane_key(const Jid& from);

// The lanes of one client. Usable from any task; copies are not offered (hold it by
// shared_ptr) and it must outlive the awaitables of its calls. `generation` is the
// client's connection generation, read with acquire.
class ChatLanes {
 public:
  ChatLanes(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
            std::shared_ptr<const std::atomic<std::uint64_t>> generation, LaneWork work,
            std::uint64_t capacity = kDefaultChatLaneCapacity);

  // Queues `stanza` on its chat's lane (creating the lane once per chat, however stanzas
  // race). A lane whose worker has ended is replaced and the enqueue tried once more.
  boost::asio::awaitable<EnqueueResult> enqueue(std::shared_ptr<const OwnedNodeRef> stanza);
  // Lets go of every lane (connection cleanup, disconnect); queued messages still run.
  boost::asio::awaitable<void> clear();
  // Makes a lane with its worker, of the current generation.
  ChatLane create_lane();

  const ChatLaneCache& cache() const { return cache_; }

  // What the workers share (defined in the source).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  ChatLaneCache cache_;
};

// The per-message step of a lane: gives up when the generation has changed, classifies,
// lets go of the stanza and hands the classified message to `process`.
using ProcessClassified = std::function<boost::asio::awaitable<void>(ClassifiedMessage, std::uint64_t generation)>;
LaneWork make_classifying_lane_work(std::shared_ptr<ClassifyHost> host,
                                    std::shared_ptr<const std::atomic<std::uint64_t>> generation,
                                    ProcessClassified process);

}  // namespace oriel::message
