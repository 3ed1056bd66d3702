#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel_core::sync {

// Why a task of a JoinSet produced no value.
struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::exception_ptr error;  // the exception of a failed task
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

// A set of tasks spawned on one Runtime whose results are collected in completion order.
// Destroying the set aborts every task still running.
//
// Cancellation: join_next is cancellation-safe; a result not yet taken stays in the set.
// A task aborted through abort_all (or the set's destruction), or destroyed by its runtime
// before it ever ran, reports Kind::Cancelled. The set may be used from one task at a time.
template <class T>
class JoinSet {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using Result = std::expected<Value, JoinError>;

  // `rt` must outlive the set.
  explicit JoinSet(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)), state_(std::make_shared<State>()) {}
  ~JoinSet() { abort_all(); }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // Starts `f` as a task of the set. When the runtime's spawn throws, the exception passes
  // through and the set is left as it was: no task, no result.
  void spawn(boost::asio::awaitable<T> f) {
    std::uint64_t id;
    {
      std::lock_guard lk(state_->m);
      id = state_->next_id++;
      state_->running.emplace(id, runtime::AbortHandle());
    }
    runtime::AbortHandle h;
    try {
      h = rt_->spawn(run(Reporter(state_, id), std::move(f)));
    } catch (...) {
      state_->forget(id);
      throw;
    }
    std::lock_guard lk(state_->m);
    auto it = state_->running.find(id);
    if (it != state_->running.end()) {
      it->second = std::move(h);
    } else {
      std::move(h).detach();  // already finished
    }
  }

  // The next result in completion order; nullopt when the set holds no task and no result.
  boost::asio::awaitable<std::optional<Result>> join_next() {
    std::shared_ptr<State> s = state_;
    std::optional<std::optional<Result>> out;
    while (!out) {
      Notify::Listener l = s->changed.listen();
      out = s->take();
      if (out) break;
      co_await l.wait();
    }
    co_return std::move(*out);
  }

  // Requests the end of every running task; their results report Kind::Cancelled.
  void abort_all() {
    std::vector<runtime::AbortHandle> handles;
    {
      std::lock_guard lk(state_->m);
      // The tasks stay listed (with spent handles) until their results come in.
      for (auto& [id, h] : state_->running) handles.push_back(std::move(h));
    }
    for (auto& h : handles) h.abort();
  }

  // Tasks running plus results not yet taken.
  std::size_t len() const {
    std::lock_guard lk(state_->m);
    return state_->running.size() + state_->done.size();
  }
  bool is_empty() const { return len() == 0; }

 private:
  struct State {
    mutable std::mutex m;
    std::uint64_t next_id = 0;
    // Tasks whose result has not come in yet (aborted ones with a spent handle).
    std::map<std::uint64_t, runtime::AbortHandle> running;
    std::deque<std::pair<std::uint64_t, Result>> done;
    Notify changed;

    std::optional<std::optional<Result>> take() {
      std::lock_guard lk(m);
      if (!done.empty()) {
        std::optional<std::optional<Result>> out(std::in_place, std::move(done.front().second));
        done.pop_front();
        return out;
      }
      if (running.empty()) return std::optional<Result>();
      return std::nullopt;
    }

    // Records the result of task `id`; ignored for a task the set has forgotten.
    void finish(std::uint64_t id, Result r) {
      runtime::AbortHandle spent;
      {
        std::lock_guard lk(m);
        auto it = running.find(id);
        if (it == running.end()) return;
        spent = std::move(it->second);
        running.erase(it);
        done.emplace_back(id, std::move(r));
      }
      std::move(spent).detach();
      changed.notify_waiters();
    }

    // Drops every trace of task `id`, whose spawn failed.
    void forget(std::uint64_t id) {
      std::lock_guard lk(m);
      running.erase(id);
      std::erase_if(done, [id](const auto& e) { return e.first == id; });
    }
  };

  // Reports Kind::Cancelled if the task's frame is destroyed before it reported, also when
  // it never started: it is a parameter of the task's coroutine, so it lives in the frame
  // from the moment the task is made.
  struct Reporter {
    Reporter(std::shared_ptr<State> state, std::uint64_t task_id) : s(std::move(state)), id(task_id) {}
    Reporter(Reporter&& o) noexcept : s(std::move(o.s)), id(o.id) {}
    Reporter& operator=(Reporter&&) = delete;
    void report(Result r) { std::exchange(s, nullptr)->finish(id, std::move(r)); }
    ~Reporter() {
      if (s) s->finish(id, std::unexpected(JoinError{JoinError::Kind::Cancelled, nullptr}));
    }
    std::shared_ptr<State> s;
    std::uint64_t id;
  };

  static runtime::Task run(Reporter rep, boost::asio::awaitable<T> f) {
    std::optional<Result> r;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(f);
        r.emplace(std::monostate{});
      } else {
        r.emplace(co_await std::move(f));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) {
        r.emplace(std::unexpected(JoinError{JoinError::Kind::Cancelled, nullptr}));
      } else {
        r.emplace(std::unexpected(JoinError{JoinError::Kind::Failed, std::current_exception()}));
      }
    } catch (...) {
      r.emplace(std::unexpected(JoinError{JoinError::Kind::Failed, std::current_exception()}));
    }
    rep.report(std::move(*r));
  }

  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<State> state_;
};

}  // namespace oriel_core::sync
