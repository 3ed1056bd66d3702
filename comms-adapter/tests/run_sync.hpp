#pragma once
// Runs one awaitable to completion on a fresh current-thread runtime.

#include "oriel_core/runtime/async_runtime.hpp"

namespace comms_adapter::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  oriel_core::runtime::CurrentThreadRuntime runtime;
  return runtime.block_on(std::move(task));
}

}  // namespace comms_adapter::testing
