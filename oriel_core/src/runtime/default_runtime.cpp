#include "oriel_core/runtime_impl.hpp"

#include <stdexcept>

#include "runtime/context.hpp"

namespace oriel_core::runtime_impl {
namespace {

runtime::detail::Context& here() {
  auto* ctx = runtime::detail::Context::current();
  if (ctx == nullptr) throw std::logic_error("DefaultRuntime used on a thread outside every runtime");
  return *ctx;
}

}  // namespace

runtime::AbortHandle DefaultRuntime::spawn(runtime::Task f) { return here().spawn(std::move(f)); }
void DefaultRuntime::spawn_detached(runtime::Task f) { here().spawn_detached(std::move(f)); }
runtime::Task DefaultRuntime::sleep(Duration d) { return here().sleep(d); }
boost::asio::awaitable<bool> DefaultRuntime::sleep_unless_cancelled(Duration d) {
  return here().sleep_unless_cancelled(d);
}
runtime::Task DefaultRuntime::spawn_blocking(runtime::BlockingClosure c) { return here().spawn_blocking(std::move(c)); }

}  // namespace oriel_core::runtime_impl
