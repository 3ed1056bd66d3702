// The flush scope's tracked spawn and its teardown wait.

#include "oriel/service/flush_scope.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;

namespace {
asio::awaitable<void> run_tracked(oriel_core::runtime::Task task, FlushGuard guard) {
  co_await std::move(task);
  guard.release();
}
}  // namespace

void FlushScope::spawn(oriel_core::runtime::Runtime& rt, oriel_core::runtime::Task task) {
  auto guard = try_track();
  if (!guard) return;  // closed: the task is dropped unstarted
  rt.spawn_detached(run_tracked(std::move(task), std::move(*guard)));
}

asio::awaitable<bool> FlushScope::close_and_wait(oriel_core::runtime::Runtime& rt, oriel_core::Duration budget) {
  auto self = shared_from_this();
  close();
  const bool idle = co_await wait_idle(rt, budget);
  if (!idle) oriel_core::log::logger("oriel::flush_scope")->warn("FlushScope timed out with {} pending task(s)", live());
  co_return idle;
}

}  // namespace oriel::client
