// Per-chat lanes on virtual time: one ordered worker per chat, parallel chats, the slow
// message warning, stale workers after a new login, closed lanes replaced, busy lanes kept
// at capacity, and the per-message step that classifies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message_test_support.hpp"
#include "oriel/message/chat_lane.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace message_chat_lane_test {
namespace {

using namespace std::chrono_literals;
using namespace oriel::message;
using namespace oriel::message::test;
using oriel::testing::LogCapture;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::runtime_impl::DefaultRuntime;

struct Recorder {
  std::vector<std::string> done;  // "id@generation"
  std::map<std::string, Duration> delay;
  std::map<std::string, int> running;  // per lane key user
  bool overlapped = false;
  int concurrent = 0;
  int max_concurrent = 0;
};

LaneWork recording_work(std::shared_ptr<Recorder> rec) {
  return [rec](std::shared_ptr<const OwnedNodeRef> stanza, std::uint64_t generation) -> boost::asio::awaitable<void> {
    auto r = rec;
    const std::string id = stanza->root().get_attr("id")->to_string();
    const std::string chat = chat_lane_key(*stanza->root().get_attr("from")->to_jid()).to_string();
    if (r->running[chat]++ != 0) r->overlapped = true;
    r->max_concurrent = std::max(r->max_concurrent, ++r->concurrent);
    auto it = r->delay.find(id);
    const Duration d = it == r->delay.end() ? Duration(1s) : it->second;
    DefaultRuntime def;
    co_await def.sleep(d);
    --r->concurrent;
    --r->running[chat];
    r->done.push_back(id + "@" + std::to_string(generation));
  };
}

std::shared_ptr<const OwnedNodeRef> msg(std::string id, std::string from) {
  return wire(stanza({{"id", std::move(id)}, {"from", std::move(from)}}, {enc("msg")}));
}

struct Lanes {
  ManualClockRuntime rt;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<ChatLanes> lanes;

  explicit Lanes(std::uint64_t capacity = kDefaultChatLaneCapacity)
      : lanes(std::make_unique<ChatLanes>(rt.handle(), generation, recording_work(rec), capacity)) {}

  EnqueueResult push(std::string id, std::string from) {
    auto r = rt.block_on(lanes->enqueue(msg(std::move(id), std::move(from))));
    rt.run_until_idle();
    return r;
  }
  std::size_t cached() { return rt.block_on(lanes->cache().snapshot()).size(); }
};

TEST(MessageChatLane, OneOrderedWorkerPerChatAndChatsInParallel) {
  Lanes t;
  t.rec->delay["A"] = 2s;
  for (auto [id, from] : {std::pair{"A", "15550002@s.dezuzuvu.net"}, {"B", "15550002:3@s.dezuzuvu.net"},
                          {"C", "15550002@s.dezuzuvu.net"}, {"D", "15550003:1@s.dezuzuvu.net"}}) {
    auto r = t.push(id, from);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.skip_ack);
  }
  EXPECT_EQ(t.cached(), 2u);  // devices of one user share a lane
  t.rt.advance(1s);
  EXPECT_EQ(t.rec->done, (std::vector<std::string>{"D@1"}));  // the other chat did not wait
  t.rt.advance(3s);
  EXPECT_EQ(t.rec->done, (std::vector<std::string>{"D@1", "A@1", "B@1", "C@1"}));
  EXPECT_FALSE(t.rec->overlapped);
  EXPECT_EQ(t.rec->max_concurrent, 2);
}

TEST(MessageChatLane, StanzaWithoutUsableSenderIsIgnored) {
  Lanes t;
  LogCapture log("oriel::handlers::message", spdlog::level::warn);
  for (auto* from : {"", "x@nowhere.example"}) {
    Node n = from[0] ? stanza({{"id", "X"}, {"from", from}}, {enc("msg")}) : stanza({{"id", "X"}}, {enc("msg")});
    auto r = t.rt.block_on(t.lanes->enqueue(wire(n)));
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.skip_ack);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>(2, "warning Message stanza missing required 'from' attribute")));
  EXPECT_EQ(t.cached(), 0u);
}

TEST(MessageChatLane, SlowMessageWarnsPastTwentySeconds) {
  struct Case {
    Duration took;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{25s, {"warning Message processing took 25.0s (MAX_MESSAGE_DELAY is 20s)"}}, {20000ms, {}}};
  for (const auto& c : cases) {
    Lanes t;
    LogCapture log("MessageQueue", spdlog::level::warn);
    t.rec->delay["S"] = c.took;
    t.push("S", "15550002@s.dezuzuvu.net");
    t.rt.advance(c.took);
    EXPECT_EQ(t.rec->done.size(), 1u);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(MessageChatLane, StaleWorkerLeavesItsQueueAndTheClosedLaneIsReplaced) {
  Lanes t;
  LogCapture queue_log("MessageQueue");
  LogCapture handler_log("oriel::handlers::message", spdlog::level::warn);
  t.rec->delay["A"] = 5s;
  t.push("A", "15550002@s.dezuzuvu.net");
  t.push("B", "15550002@s.dezuzuvu.net");
  t.push("C", "15550002@s.dezuzuvu.net");
  t.generation->store(2);  // a new login while A is processed
  t.rt.advance(10s);
  EXPECT_EQ(t.rec->done, (std::vector<std::string>{"A@1"}));
  EXPECT_TRUE(queue_log.has("debug Stale worker exiting; remaining messages will be redelivered by server"));

  // The old lane is still cached with its queue closed: the enqueue replaces it once.
  auto r = t.push("D", "15550002@s.dezuzuvu.net");
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.skip_ack);
  EXPECT_EQ(handler_log.lines(),
            (std::vector<std::string>{"warning Failed to enqueue message for processing: sending into a closed channel"}));
  t.rt.advance(1s);
  EXPECT_EQ(t.rec->done, (std::vector<std::string>{"A@1", "D@2"}));
  EXPECT_EQ(t.cached(), 1u);
}

TEST(MessageChatLane, BusyLanesAreNeverEvicted) {
  Lanes t(2);
  t.rec->delay["X"] = 10s;
  t.rec->delay["Y"] = 10s;
  t.push("X", "15550002@s.dezuzuvu.net");
  t.push("Y", "15550003@s.dezuzuvu.net");
  EXPECT_TRUE(t.push("Z", "15550004@s.dezuzuvu.net").accepted);
  std::vector<std::string> keys;
  for (auto& [k, v] : t.rt.block_on(t.lanes->cache().snapshot())) keys.push_back(k->to_string());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "15550002@s.dezuzuvu.net"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "15550003@s.dezuzuvu.net"), keys.end());
  t.rt.advance(10s);
  EXPECT_EQ(t.rec->done.size(), 3u);
  // Idle now: the next chat evicts down to the capacity.
  t.push("W", "15550005@s.dezuzuvu.net");
  EXPECT_LE(t.cached(), 2u);
}

TEST(MessageChatLane, ClearingTheCacheLetsQueuedMessagesFinish) {
  Lanes t;
  t.push("A", "120363@g.dz");
  t.push("B", "120363@g.dz");
  t.rt.block_on(t.lanes->clear());
  EXPECT_EQ(t.cached(), 0u);
  t.rt.advance(2s);
  EXPECT_EQ(t.rec->done, (std::vector<std::string>{"A@1", "B@1"}));
  EXPECT_EQ(t.rt.live_tasks(), 0u);  // the worker ended with its queue
}

TEST(MessageChatLane, ClassifyingStepChecksTheGenerationFirst) {
  ManualClockRuntime rt;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto host = std::make_shared<RecordingHost>(rt.handle());
  auto got = std::make_shared<std::vector<std::string>>();
  ProcessClassified process = [got](ClassifiedMessage c, std::uint64_t gen) -> boost::asio::awaitable<void> {
    got->push_back(c.info->id + "@" + std::to_string(gen));
    co_return;
  };
  auto work = make_classifying_lane_work(host, generation, process);
  LogCapture log("oriel::message::receive");
  rt.block_on(work(msg("OLD", "15550002@s.dezuzuvu.net"), 6));
  EXPECT_TRUE(log.has("debug Connection torn down before classification; leaving the stanza for redelivery"));
  EXPECT_EQ(host->own_calls, 0);
  rt.block_on(work(msg("NEW", "15550002@s.dezuzuvu.net"), 7));
  EXPECT_EQ(*got, (std::vector<std::string>{"NEW@7"}));
}

}  // namespace
}  // namespace message_chat_lane_test
