// The bounded multi-producer channel. Lambdas are never built inside a co_await
// expression (see runtime.hpp).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_core/sync/mpsc.hpp"

namespace oriel_core::sync::mpsc {
namespace {

namespace asio = boost::asio;
using runtime::AbortHandle;
using runtime::Task;
using runtime_impl::DefaultRuntime;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task send_all(Sender<std::string> tx, std::vector<std::string> values, std::shared_ptr<int> sent) {
  for (auto& v : values) {
    auto r = co_await tx.send(v);
    if (r) ++*sent;
  }
}

TEST(ChannelTest, BoundedOrderedAndClosedByTheLastSender) {
  runtime::CurrentThreadRuntime rt(1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    auto ch = channel<std::string>(2);
    auto& tx = ch.first;
    auto& rx = ch.second;
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    auto full = tx.try_send("c");
    EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::Full);
    EXPECT_EQ(full.error().value, "c");  // handed back
    EXPECT_EQ(rx.len(), 2u);

    // A waiting sender gets its turn as soon as a value is taken.
    auto sent = std::make_shared<int>(0);
    Sender<std::string> tx2 = tx;
    AbortHandle h = r.spawn(send_all(std::move(tx2), {"c", "d"}, sent));
    co_await yield();
    EXPECT_EQ(*sent, 0);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(*(co_await rx.recv()));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

    // Closing: once every sender is gone, recv drains and then reports the end.
    EXPECT_TRUE(tx.try_send("last"));
    { auto gone = std::move(tx); }
    co_await yield();
    EXPECT_EQ(*(co_await rx.recv()), "last");
    EXPECT_FALSE((co_await rx.recv()).has_value());
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  }());
}

asio::awaitable<std::string> send_expecting_error(Sender<std::string> tx, std::string v) {
  auto r = co_await tx.send(std::move(v));
  co_return r ? std::string("sent") : r.error().value;
}

TEST(ChannelTest, SendersGetTheirValueBackWhenTheReceiverGoes) {
  runtime::CurrentThreadRuntime rt(1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    auto ch = channel<std::string>(1);
    EXPECT_TRUE(ch.first.try_send("fills"));
    JoinSet<std::string> waiting(std::make_shared<DefaultRuntime>());
    waiting.spawn(send_expecting_error(ch.first, "blocked"));
    co_await yield();
    { auto gone = std::move(ch.second); }  // drops the buffered value too
    auto back = co_await waiting.join_next();
    EXPECT_EQ(back->value(), "blocked");
    EXPECT_TRUE(ch.first.is_closed());
    auto after = co_await ch.first.send("late");
    EXPECT_EQ(after.error().value, "late");
  }());
}

Task send_one(Sender<int> tx, int v) { (void)co_await tx.send(v); }

asio::awaitable<std::optional<int>> recv_one(Receiver<int>* rx) { co_return co_await rx->recv(); }

TEST(ChannelTest, CancelledWaitsLoseNeitherSlotsNorValues) {
  runtime::ManualClockRuntime rt;
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    auto ch = channel<int>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    // A receive cancelled by a timeout: the value sent later is still there.
    auto t = co_await runtime::timeout(r, Duration::from_secs(1), recv_one(&rx));
    EXPECT_FALSE(t);
    EXPECT_TRUE(tx.try_send(1));
    // Two senders wait for the full channel; the first is cancelled, the second must get
    // the slot freed by the next receive.
    AbortHandle first = r.spawn(send_one(tx, 2));
    AbortHandle second = r.spawn(send_one(tx, 3));
    co_await yield();
    first.abort();
    co_await yield();
    EXPECT_EQ(*(co_await rx.recv()), 1);
    EXPECT_EQ(*(co_await rx.recv()), 3);
    // A slot granted to a sender that is cancelled before it resumes is passed on.
    EXPECT_TRUE(tx.try_send(4));
    AbortHandle third = r.spawn(send_one(tx, 5));
    AbortHandle fourth = r.spawn(send_one(tx, 6));
    co_await yield();
    EXPECT_EQ(*(co_await rx.recv()), 4);  // grants the slot to `third`...
    third.abort();                         // ...which is aborted with the grant in flight
    std::vector<int> rest;
    for (int i = 0; i < 2; ++i) {
      auto t2 = co_await runtime::timeout(r, Duration::from_secs(1), recv_one(&rx));
      if (t2 && *t2) rest.push_back(**t2);
    }
    EXPECT_TRUE(rest == std::vector<int>({5, 6}) || rest == std::vector<int>({6})) << rest.size();
    EXPECT_EQ(rest.back(), 6);
  }());
}

TEST(ChannelTest, ASlotGrantedToASenderThatNeverResumesIsPassedOn) {
  auto ch = channel<int>(1);
  EXPECT_TRUE(ch.first.try_send(1));
  {
    asio::io_context io;
    asio::co_spawn(io, send_one(ch.first, 2), asio::detached);
    io.poll();  // waits for room
    EXPECT_EQ(*ch.second.try_recv(), 1);  // slot granted to it, posted to `io`, never run
  }
  // The slot came back: a new value fits.
  EXPECT_TRUE(ch.first.try_send(3));
  EXPECT_EQ(*ch.second.try_recv(), 3);
}

TEST(ChannelTest, CloseEndsAPendingReceiveWhileSendersLive) {
  runtime::ManualClockRuntime rt;
  rt.block_on([]() -> Task {
    auto ch = channel<int>(1);
    auto& rx = ch.second;
    JoinSet<std::optional<int>> waiting(std::make_shared<DefaultRuntime>());
    waiting.spawn(recv_one(&rx));
    co_await yield();
    rx.close();
    auto got = co_await waiting.join_next();
    EXPECT_EQ(got->value(), std::nullopt);
    EXPECT_TRUE(ch.first.is_closed());
  }());
}

TEST(ChannelTest, ASendThatTimesOutGivesItsValueBack) {
  runtime::ManualClockRuntime rt;
  rt.block_on([](runtime::ManualClockRuntime* rt) -> Task {
    DefaultRuntime r;
    using Kind = SendTimeoutError<std::string>::Kind;
    auto ch = channel<std::string>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    EXPECT_TRUE(co_await tx.send_timeout(r, Duration::from_secs(1), "first"));  // room: no wait
    auto late = co_await tx.send_timeout(r, Duration::from_secs(1), "second");
    EXPECT_EQ(late.error().kind, Kind::Timeout);
    EXPECT_EQ(late.error().value, "second");  // handed back, ready for a retry
    EXPECT_EQ(rt->elapsed(), Duration::from_secs(1));
    // The given-up wait took no slot with it.
    EXPECT_EQ(*(co_await rx.recv()), "first");
    EXPECT_TRUE(co_await tx.send_timeout(r, Duration::from_secs(1), std::move(late.error().value)));
    EXPECT_EQ(*(co_await rx.recv()), "second");
    // A waiting send that gets room in time.
    EXPECT_TRUE(tx.try_send("third"));
    JoinSet<std::string> waiting(std::make_shared<DefaultRuntime>());
    waiting.spawn([](Sender<std::string> tx) -> asio::awaitable<std::string> {
      DefaultRuntime r;
      auto res = co_await tx.send_timeout(r, Duration::from_secs(5), "fourth");
      co_return res ? std::string("sent") : res.error().value;
    }(tx));
    co_await r.sleep(Duration::from_secs(2));
    EXPECT_EQ(*(co_await rx.recv()), "third");
    EXPECT_EQ((co_await waiting.join_next())->value(), "sent");
    EXPECT_EQ(*(co_await rx.recv()), "fourth");
    // Closed: the value comes back with the other kind.
    rx.close();
    auto closed = co_await tx.send_timeout(r, Duration::from_secs(1), "fifth");
    EXPECT_EQ(closed.error().kind, Kind::Closed);
    EXPECT_EQ(closed.error().value, "fifth");
  }(&rt));
}

Task produce(Sender<std::uint64_t> tx, std::uint64_t producer, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i % 5 == 0) {
      auto r = tx.try_send(producer << 32 | i);
      if (r) continue;
      (void)co_await tx.send(producer << 32 | i);
    } else {
      (void)co_await tx.send(producer << 32 | i);
    }
  }
}

Task consume(Receiver<std::uint64_t> rx, std::size_t producers, std::shared_ptr<std::vector<std::uint64_t>> next,
             std::shared_ptr<std::atomic<int>> disorder) {
  while (auto v = co_await rx.recv()) {
    std::uint64_t p = *v >> 32;
    std::uint64_t i = *v & 0xFFFFFFFF;
    if (p >= producers || (*next)[p] != i) ++*disorder;
    (*next)[p] = i + 1;
  }
}

TEST(ChannelTest, StressManyProducersOnTheMultiThreadRuntime) {
  runtime::MultiThreadRuntime rt(4, 1);
  constexpr std::size_t kProducers = 4;
  constexpr std::uint64_t kCount = 5000;
  auto next = std::make_shared<std::vector<std::uint64_t>>(kProducers, 0);
  auto disorder = std::make_shared<std::atomic<int>>(0);
  rt.block_on([](std::shared_ptr<std::vector<std::uint64_t>> next,
                 std::shared_ptr<std::atomic<int>> disorder) -> Task {
    JoinSet<void> set(std::make_shared<DefaultRuntime>());
    auto ch = channel<std::uint64_t>(16);
    for (std::size_t p = 0; p < kProducers; ++p) set.spawn(produce(ch.first, p, kCount));
    set.spawn(consume(std::move(ch.second), kProducers, next, disorder));
    { auto gone = std::move(ch.first); }
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  }(next, disorder));
  EXPECT_EQ(disorder->load(), 0);
  for (auto n : *next) EXPECT_EQ(n, kCount);
}

}  // namespace
}  // namespace oriel_core::sync::mpsc
