#pragma once

// Shared machinery of the async primitives: a coroutine that has to wait is "parked" as a
// type-erased completion handler; whoever unparks it (a release, a send, a cancellation)
// posts the handler to the waiting coroutine's own executor, never running it inline, so no
// primitive lock is ever held while user code runs.

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace oriel_core::sync::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked completion handler together with the executor it must be resumed on.
template <class... Args>
struct Handler {
  asio::any_completion_handler<void(error_code, Args...)> fn;
  asio::any_io_executor ex;
};

// A parked handler's call with its results, as posted to the handler's own executor. It
// has no executor of its own, so the post runs it as it is: a handler posted with its
// executor attached would be wrapped to be dispatched once more when it runs.
template <class Fn, class... Vals>
struct Resume {
  Fn fn;
  std::tuple<error_code, Vals...> args;
  void operator()() { std::apply(std::move(fn), std::move(args)); }
};

// Completes `h` on its own executor with `ec` and `args`.
template <class... Args, class... Vals>
void complete(Handler<Args...> h, error_code ec, Vals&&... vals) {
  using Fn = asio::any_completion_handler<void(error_code, Args...)>;
  asio::post(h.ex, Resume<Fn, std::decay_t<Vals>...>{std::move(h.fn), {ec, std::forward<Vals>(vals)...}});
}

// Completes `h` with operation_aborted (and default-constructed results).
template <class... Args>
void abort(Handler<Args...> h) {
  complete<Args...>(std::move(h), asio::error::operation_aborted, Args{}...);
}

// Suspends the calling coroutine until the handler passed to `init` is completed.
// `init(handler, slot)` runs at once on the calling coroutine's executor; it either
// completes the handler itself or parks it and, when `slot.is_connected()`, installs a
// cancellation handler in `slot` that unparks it with operation_aborted.
template <class... Args, class Init>
auto park(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code, Args...)>(
      [init = std::move(init)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        init(Handler<Args...>{asio::any_completion_handler<void(error_code, Args...)>(std::move(handler)), std::move(ex)},
             slot);
      },
      asio::use_awaitable);
}

}  // namespace oriel_core::sync::detail
