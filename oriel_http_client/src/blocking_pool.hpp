#pragma once
// Runs blocking work off the asynchronous threads and resumes the awaiting coroutine on
// its own executor once the work is done.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace oriel_http_client::detail {

// The process-wide pool of threads where HTTP transfers may block.
boost::asio::thread_pool& blocking_pool();

template <class T, class F>
boost::asio::awaitable<T> run_blocking(F work) {
  // The work runs on the pool; its result is handed back through the awaiting
  // coroutine's own executor, so the coroutine never resumes on a pool thread.
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, F work) {
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler),
                                            home = std::move(home)]() mutable {
          T result = work();
          boost::asio::post(home, [handler = std::move(handler),
                                   result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace oriel_http_client::detail
