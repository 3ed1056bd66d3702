// Racing an operation against a stop when both are in at once: the plain race gives the
// stop whenever it is looked at first; the keeping one never loses a value that came.

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "oriel/service/race.hpp"

namespace oriel::client::detail::client_race_test {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> ready_value() { co_return 7; }
asio::awaitable<void> ready_stop() { co_return; }

TEST(ClientRace, AValueInWithTheStopIsKeptOnlyByTheKeepingRace) {
  int plain_stopped = 0;
  for (int i = 0; i < 64; ++i) {
    asio::io_context io;
    std::optional<std::optional<int>> plain, keeping;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          plain = co_await unless_stopped(ready_value(), ready_stop());
          keeping = co_await unless_stopped_keeping_value(ready_value(), ready_stop());
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(plain && keeping);
    EXPECT_EQ(*keeping, std::optional<int>(7));
    if (!*plain) ++plain_stopped;
  }
  // Either side can be first: the plain race does report the stop (64 fair coins).
  EXPECT_GT(plain_stopped, 0);
}

asio::awaitable<int> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

TEST(ClientRace, AStopBeforeAnyValueIsAStopForBoth) {
  asio::io_context io;
  std::optional<std::optional<int>> keeping;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { keeping = co_await unless_stopped_keeping_value(never(), ready_stop()); },
      asio::detached);
  io.run();
  ASSERT_TRUE(keeping);
  EXPECT_FALSE(*keeping);
}

}  // namespace
}  // namespace oriel::client::detail::client_race_test
