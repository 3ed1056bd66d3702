#pragma once

// Runs one coroutine body to its end on a fresh single-threaded io_context, for benchmarks
// whose loop awaits cache operations.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace oriel_bench {

// `body` is called once and must return an awaitable<void>.
template <class F>
void run_on_io(F&& body) {
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, std::forward<F>(body)(), boost::asio::detached);
  io.run();
}

}  // namespace oriel_bench
