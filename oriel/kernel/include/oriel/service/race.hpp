#pragma once

// Waits for the first of two operations, started in a random order so that neither side is
// favoured when both are ready; the other is cancelled. Both must own what they use.

#include <exception>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oriel::client::detail {

inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> f) {
  co_return std::optional<T>(co_await std::move(f));
}

inline boost::asio::awaitable<bool> as_optional_void(boost::asio::awaitable<void> f) {
  co_await std::move(f);
  co_return true;
}

// How a race of an operation against a stop ended. Both have completed by then: `value` is
// set whenever `a` completed with one, even when the stop was first.
template <class T>
struct StopRace {
  bool stopped = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<StopRace<T>> race_with_stop(boost::asio::awaitable<T> a, boost::asio::awaitable<void> stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  const bool a_first = coin();
  StopRace<T> out;
  if (a_first) {
    auto res = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, as_optional(std::move(a)), asio::deferred),
                                                                asio::co_spawn(ex, std::move(stop), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    out.stopped = std::get<0>(res)[0] == 1;
    out.error = std::get<1>(res);
    out.value = std::move(std::get<2>(res));
  } else {
    auto res = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(stop), asio::deferred),
                                                                asio::co_spawn(ex, as_optional(std::move(a)), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    out.stopped = std::get<0>(res)[0] == 0;
    out.error = std::get<2>(res);
    out.value = std::move(std::get<3>(res));
  }
  co_return out;
}

// The value of `a`, or none when `stop` completed first. Exceptions of `a` pass through; a
// failing `stop` counts as completed.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> a, boost::asio::awaitable<void> stop) {
  auto race = co_await race_with_stop(std::move(a), std::move(stop));
  if (!race.stopped && race.error) std::rethrow_exception(race.error);
  if (!race.stopped) co_return std::move(race.value);
  co_return std::nullopt;
}

// As `unless_stopped`, but a value that `a` produced is kept even when the stop was first:
// what was already received when the stop came is not thrown away.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped_keeping_value(boost::asio::awaitable<T> a,
                                                                      boost::asio::awaitable<void> stop) {
  auto race = co_await race_with_stop(std::move(a), std::move(stop));
  if (race.value) co_return std::move(race.value);
  if (!race.stopped && race.error) std::rethrow_exception(race.error);
  co_return std::nullopt;
}

}  // namespace oriel::client::detail
