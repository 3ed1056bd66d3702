#include <gtest/gtest.h>

#include <memory>

#include "oriel/request/response_waiter.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"

namespace {

using oriel::request::GuardedResponseWaiterMap;
using oriel::request::IqAnswer;
using oriel::request::IqError;
using oriel::request::PhashWaiter;
using oriel::request::register_iq_waiter;
using oriel::request::SharedResponseWaiterMap;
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

}  // namespace
