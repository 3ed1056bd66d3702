#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oriel/request/response_waiter.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/join_set.hpp"

namespace request_response_waiter_test {
namespace {

namespace asio = boost::asio;
using oriel::request::GuardedResponseWaiterMap;
using oriel::request::iq_answer_slot;
using oriel::request::IqAnswer;
using oriel::request::IqAnswerReceiver;
using oriel::request::IqAnswerSender;
using oriel::request::IqError;
using oriel::request::PhashWaiter;
using oriel::request::register_iq_waiter;
using oriel::request::ResponseWaiterMap;
using oriel::request::SharedResponseWaiterMap;
using oriel_core::Duration;
using oriel_core::runtime::Task;
using oriel_core::runtime_impl::DefaultRuntime;
using oriel_core::sync::oneshot::RecvError;
using oriel_core::sync::oneshot::TryRecvError;

IqAnswer answer_node(const char* id) {
  auto bytes = oriel_binary::marshal::marshal(oriel_binary::NodeBuilder("iq").attr("id", id).attr("type", "result").build());
  std::vector<std::uint8_t> body(bytes->begin() + 1, bytes->end());
  auto owned = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(body)));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(std::move(*owned));
}

TEST(ResponseWaiterMap, DuplicateIdIsRefusedAndTheFirstWaiterStillAnswered) {
  auto map = std::make_shared<GuardedResponseWaiterMap>();
  auto first = register_iq_waiter(map, "1.1-0");
  ASSERT_TRUE(first.has_value());
  auto second = register_iq_waiter(map, "1.1-0");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), IqError::Kind::DuplicateRequestId);
  EXPECT_EQ(second.error().message(), "IQ request ID is already in flight: 1.1-0");
  EXPECT_EQ(map->map.next_generation(), 2u);  // the refused attempt advanced it too

  // The intake takes the entry and answers through it.
  auto entry = map->map.remove("1.1-0");
  ASSERT_TRUE(entry && entry->is_iq());
  ASSERT_TRUE(entry->iq()->send(answer_node("1.1-0")).has_value());
  auto got = first->answer.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->root().get_attr("id")->to_string(), "1.1-0");
}

TEST(ResponseWaiterMap, LateGuardLeavesALaterRequestUnderTheSameId) {
  auto map = std::make_shared<GuardedResponseWaiterMap>();
  auto early = register_iq_waiter(map, "x");
  ASSERT_TRUE(early.has_value());
  // The early request's entry was taken (answered), then the id was reused.
  (void)map->map.remove("x");
  auto later = register_iq_waiter(map, "x");
  ASSERT_TRUE(later.has_value());
  early->guard.reset();
  EXPECT_TRUE(map->map.contains("x"));
  later->guard.reset();
  EXPECT_TRUE(map->map.empty());
  {
    auto scoped = register_iq_waiter(map, "y");
    ASSERT_TRUE(scoped.has_value());
    EXPECT_TRUE(map->map.contains("y"));
  }
  EXPECT_TRUE(map->map.empty());  // a dropped request leaves nothing behind
}

TEST(ResponseWaiterMap, ClearingClosesEveryPendingChannel) {
  auto map = std::make_shared<GuardedResponseWaiterMap>();
  auto a = register_iq_waiter(map, "a");
  auto b = register_iq_waiter(map, "b");
  map->map.insert_phash("msg", PhashWaiter{oriel_binary::Jid::group("123"), "hash", 0, 1});
  const auto generation = map->map.next_generation();
  EXPECT_EQ(map->map.clear_waiters(), 3u);
  EXPECT_EQ(map->map.next_generation(), generation);
  EXPECT_EQ(a->answer.try_recv().error().kind, TryRecvError::Kind::Closed);
  EXPECT_EQ(b->answer.try_recv().error().kind, TryRecvError::Kind::Closed);
}

TEST(ResponseWaiterMap, DroppingIqWaitersKeepsParticipantHashWaitersAndAnswersGiven) {
  auto map = std::make_shared<GuardedResponseWaiterMap>();
  auto answered = register_iq_waiter(map, "a");
  auto pending = register_iq_waiter(map, "b");
  map->map.insert_phash("msg", PhashWaiter{oriel_binary::Jid::group("123"), "hash", 0, 1});
  ASSERT_TRUE(map->map.remove("a")->iq()->send(answer_node("a")).has_value());
  EXPECT_EQ(map->map.drop_iq_waiters(), 1u);
  EXPECT_EQ(pending->answer.try_recv().error().kind, TryRecvError::Kind::Closed);
  EXPECT_TRUE(answered->answer.try_recv().has_value());  // an answer handed over stays
  EXPECT_TRUE(map->map.contains("msg"));
  EXPECT_EQ(map->map.size(), 1u);
}

TEST(ResponseWaiterMap, PhashWaitersExpireOnTheSecondTickAndReplaceEntries) {
  auto map = std::make_shared<GuardedResponseWaiterMap>();
  auto iq = register_iq_waiter(map, "iq");
  auto& m = map->map;
  m.insert_phash("m1", PhashWaiter{oriel_binary::Jid::group("1"), "h1", 0, 0});
  m.tick_phash_epoch();  // m1 survives its first tick
  EXPECT_TRUE(m.contains("m1"));
  m.insert_phash("m2", PhashWaiter{oriel_binary::Jid::group("2"), "h2", 0, 1});
  EXPECT_EQ(m.remove("m2")->phash()->epoch, 1u);
  m.insert_phash("m2", PhashWaiter{oriel_binary::Jid::group("2"), "h2", 0, 1});
  m.tick_phash_epoch();
  EXPECT_FALSE(m.contains("m1"));
  EXPECT_TRUE(m.contains("m2"));
  EXPECT_TRUE(m.contains("iq"));  // IQ entries never expire here

  // A participant-hash waiter registered under a pending IQ id replaces it; the IQ sees
  // its channel closed.
  m.insert_phash("iq", PhashWaiter{oriel_binary::Jid::group("3"), "h3", 0, 0});
  EXPECT_EQ(iq->answer.try_recv().error().kind, TryRecvError::Kind::Closed);
  iq->guard.reset();
  EXPECT_TRUE(m.contains("iq"));  // the guard's generation is no longer there
}

// ---- The table against a model ----

// What the table should hold under an id: its generation, and whether it is an IQ waiter
// (else a participant-hash waiter registered at `epoch`).
struct Expected {
  std::uint64_t generation;
  bool iq;
  std::uint64_t epoch;
};

TEST(ResponseWaiterMap, AgreesWithAModelThroughGrowthRemovalsAndBulkDrops) {
  ResponseWaiterMap m;
  std::map<std::string, Expected> model;
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    // Short ids and ones too long for a string's inline buffer.
    ids.push_back(i % 3 == 0 ? "3EB0C0FFEE" + std::to_string(i * 7919) + "-long-message-id" : "7." + std::to_string(i));
  }
  std::mt19937 rng(20240611);
  auto pick = [&] { return ids[rng() % ids.size()]; };
  for (int step = 0; step < 30000; ++step) {
    const std::string id = pick();
    const auto found = model.find(id);
    const bool present = found != model.end();
    switch (rng() % 16) {
      case 0: case 1: case 2: case 3: case 4: case 5: {  // register an IQ waiter
        const auto generation = m.try_insert_guarded(id, IqAnswerSender());
        ASSERT_EQ(generation.has_value(), !present) << id;
        if (generation) model[id] = Expected{*generation, true, 0};
        break;
      }
      case 6: case 7: {  // register (or replace with) a participant-hash waiter
        const auto generation = m.insert_phash(id, PhashWaiter{oriel_binary::Jid::group("1"), "h", 0, 0});
        model[id] = Expected{generation, false, m.phash_epoch()};
        break;
      }
      case 8: case 9: case 10: {  // the intake takes an entry
        auto entry = m.remove(id);
        ASSERT_EQ(entry.has_value(), present) << id;
        if (entry) {
          EXPECT_EQ(entry->generation, found->second.generation);
          EXPECT_EQ(entry->is_iq(), found->second.iq);
          model.erase(found);
        }
        break;
      }
      case 11: case 12: case 13: {  // a guard, current or stale
        const bool stale = rng() % 2 == 0;
        const std::uint64_t generation = present && !stale ? found->second.generation : m.next_generation() + 1;
        m.remove_guarded(id, generation);
        if (present && !stale) model.erase(found);
        break;
      }
      case 14: {
        if (rng() % 8 != 0) break;
        const std::size_t iqs = std::erase_if(model, [](const auto& kv) { return kv.second.iq; });
        EXPECT_EQ(m.drop_iq_waiters(), iqs);
        break;
      }
      default: {
        if (rng() % 4 != 0) break;
        const std::uint64_t cutoff = m.phash_epoch();
        std::erase_if(model, [cutoff](const auto& kv) { return !kv.second.iq && kv.second.epoch < cutoff; });
        m.tick_phash_epoch();
        break;
      }
    }
    ASSERT_EQ(m.size(), model.size()) << "step " << step;
    if (step % 500 == 0) {
      for (const auto& i : ids) ASSERT_EQ(m.contains(i), model.count(i) == 1) << i << " at step " << step;
    }
  }
  for (const auto& [id, want] : model) {
    auto entry = m.remove(id);
    ASSERT_TRUE(entry.has_value()) << id;
    EXPECT_EQ(entry->generation, want.generation);
  }
  EXPECT_TRUE(m.empty());
  m.insert_phash("last", PhashWaiter{oriel_binary::Jid::group("1"), "h", 0, 0});
  EXPECT_EQ(m.clear_waiters(), 1u);
  EXPECT_FALSE(m.contains("last"));
}

// ---- The answer slot ----

std::string answer_id(const IqAnswer& a) { return a->root().get_attr("id")->to_string(); }

asio::awaitable<std::string> recv_id(IqAnswerReceiver* rx) {
  auto got = co_await rx->recv();
  co_return got ? answer_id(*got) : std::string("<closed>");
}

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task receive_into(IqAnswerReceiver rx, std::shared_ptr<std::string> out) { *out = co_await recv_id(&rx); }

TEST(IqAnswerSlot, ReportsTheOtherSideGoneWakesThroughTheExecutorAndKeepsAnswersAcrossCancels) {
  oriel_core::runtime::ManualClockRuntime rt;
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    {
      // The waiter is gone: the send fails and gives the answer back.
      auto slot = iq_answer_slot();
      EXPECT_FALSE(slot.first.is_closed());
      { auto gone = std::move(slot.second); }
      EXPECT_TRUE(slot.first.is_closed());
      const IqAnswer a = answer_node("a");
      auto back = slot.first.send(a);
      EXPECT_FALSE(back.has_value());
      EXPECT_EQ(back ? IqAnswer() : back.error(), a);
      EXPECT_FALSE(slot.first.send(a).has_value());  // spent
    }
    {
      // The table's side is dropped unsent, before and while the waiter is parked.
      auto early = iq_answer_slot();
      { auto gone = std::move(early.first); }
      EXPECT_EQ(co_await recv_id(&early.second), "<closed>");
      EXPECT_EQ(early.second.try_recv().error().kind, TryRecvError::Kind::Closed);
      auto late = iq_answer_slot();
      auto got = std::make_shared<std::string>();
      r.spawn_detached(receive_into(std::move(late.second), got));
      co_await yield();
      { auto gone = std::move(late.first); }
      co_await yield();
      EXPECT_EQ(*got, "<closed>");
    }
    {
      // An answer for a parked waiter wakes it through its executor, not inside send.
      auto slot = iq_answer_slot();
      auto got = std::make_shared<std::string>();
      r.spawn_detached(receive_into(std::move(slot.second), got));
      co_await yield();
      EXPECT_TRUE(slot.first.send(answer_node("b")).has_value());
      EXPECT_EQ(*got, "");
      co_await yield();
      EXPECT_EQ(*got, "b");
    }
    {
      // A receive cancelled by a timeout loses nothing; a taken answer leaves it closed.
      auto slot = iq_answer_slot();
      auto t = co_await oriel_core::runtime::timeout(r, Duration::from_secs(1), recv_id(&slot.second));
      EXPECT_FALSE(t);
      EXPECT_EQ(slot.second.try_recv().error().kind, TryRecvError::Kind::Empty);
      EXPECT_TRUE(slot.first.send(answer_node("c")).has_value());
      EXPECT_EQ(co_await recv_id(&slot.second), "c");
      EXPECT_EQ(slot.second.try_recv().error().kind, TryRecvError::Kind::Closed);
      EXPECT_EQ(co_await recv_id(&slot.second), "<closed>");
    }
  }());
}

// The table's side in another task, which may run on another worker: it answers at once,
// answers after the waiter parked, or is dropped unsent.
Task answer_or_drop(IqAnswerSender tx, int round) {
  if (round % 3 != 0) co_await yield();
  if (round % 3 == 2) co_return;  // dropped unsent
  (void)tx.send(answer_node(std::to_string(round).c_str()));
}

Task ping_pong(int rounds, std::shared_ptr<std::atomic<int>> ok) {
  DefaultRuntime rt;
  for (int i = 0; i < rounds; ++i) {
    auto slot = iq_answer_slot();
    rt.spawn_detached(answer_or_drop(std::move(slot.first), i));
    const std::string got = co_await recv_id(&slot.second);
    if (got == (i % 3 == 2 ? std::string("<closed>") : std::to_string(i))) ++*ok;
  }
}

Task run_workers(std::vector<Task> workers) {
  oriel_core::sync::JoinSet<void> set(std::make_shared<DefaultRuntime>());
  for (auto& w : workers) set.spawn(std::move(w));
  while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
}

TEST(IqAnswerSlot, StressAcrossWorkers) {
  oriel_core::runtime::MultiThreadRuntime rt(4, 1);
  auto ok = std::make_shared<std::atomic<int>>(0);
  std::vector<Task> workers;
  for (int i = 0; i < 8; ++i) workers.push_back(ping_pong(300, ok));
  rt.block_on(run_workers(std::move(workers)));
  EXPECT_EQ(ok->load(), 8 * 300);
}

}  // namespace
}  // namespace request_response_waiter_test
