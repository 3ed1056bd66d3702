#pragma once
// Runs one awaitable to completion on a fresh single-threaded io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace comms_adapter::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body, boost::asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace comms_adapter::testing
