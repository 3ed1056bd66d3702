#include "oriel_core/sync/notify.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "oriel_core/sync/detail/park.hpp"

namespace oriel_core::sync {

using detail::Handler;

struct Notify::Node {
  bool notified = false;
  bool by_one = false;    // woken by notify_one (its wake must not be lost)
  bool observed = false;  // a wait() saw the wake
  bool linked = false;
  std::list<std::shared_ptr<Node>>::iterator pos;
  std::optional<Handler<>> handler;
};

struct Notify::Core {
  std::mutex m;
  std::list<std::shared_ptr<Node>> nodes;
  bool permit = false;

  // Marks the oldest node woken by notify_one; returns its parked handler, if any.
  // Stores a permit when nobody is registered.
  std::optional<Handler<>> wake_one_locked() {
    if (nodes.empty()) {
      permit = true;
      return std::nullopt;
    }
    auto node = nodes.front();
    nodes.pop_front();
    node->linked = false;
    node->notified = true;
    node->by_one = true;
    return std::exchange(node->handler, std::nullopt);
  }
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::~Notify() {
  std::vector<Handler<>> parked;
  {
    std::lock_guard lk(core_->m);
    for (auto& n : core_->nodes) {
      if (n->handler) parked.push_back(std::move(*std::exchange(n->handler, std::nullopt)));
    }
  }
  for (auto& h : parked) detail::abort(std::move(h));
}

Notify::Listener Notify::listen() {
  auto node = std::make_shared<Node>();
  std::lock_guard lk(core_->m);
  if (core_->permit) {
    core_->permit = false;
    node->notified = true;
    node->by_one = true;
  } else {
    core_->nodes.push_back(node);
    node->pos = std::prev(core_->nodes.end());
    node->linked = true;
  }
  return Listener(core_, std::move(node));
}

void Notify::notify_waiters() {
  std::vector<Handler<>> wake;
  {
    std::lock_guard lk(core_->m);
    for (auto& n : core_->nodes) {
      n->linked = false;
      n->notified = true;
      if (n->handler) wake.push_back(std::move(*std::exchange(n->handler, std::nullopt)));
    }
    core_->nodes.clear();
  }
  for (auto& h : wake) detail::complete(std::move(h), {});
}

void Notify::notify_one() {
  std::optional<Handler<>> h;
  {
    std::lock_guard lk(core_->m);
    h = core_->wake_one_locked();
  }
  if (h) detail::complete(std::move(*h), {});
}

Notify::Listener::Listener(std::shared_ptr<Core> core, std::shared_ptr<Node> node)
    : core_(std::move(core)), node_(std::move(node)) {}

Notify::Listener& Notify::Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    node_ = std::move(o.node_);
  }
  return *this;
}

Notify::Listener::~Listener() { release(); }

void Notify::Listener::release() {
  if (!node_) return;
  std::optional<Handler<>> forwarded;
  {
    std::lock_guard lk(core_->m);
    if (node_->linked) {
      core_->nodes.erase(node_->pos);
      node_->linked = false;
    } else if (node_->notified && node_->by_one && !node_->observed) {
      forwarded = core_->wake_one_locked();
    }
  }
  if (forwarded) detail::complete(std::move(*forwarded), {});
  node_.reset();
  core_.reset();
}

bool Notify::Listener::is_notified() const {
  if (!node_) return false;
  std::lock_guard lk(core_->m);
  return node_->notified;
}

namespace {

struct ListenerCanceller {
  std::shared_ptr<void> core_keep;
  std::mutex* m;
  std::optional<Handler<>>* slot_handler;
  std::shared_ptr<void> node_keep;
  void operator()(boost::asio::cancellation_type) {
    std::optional<Handler<>> h;
    {
      std::lock_guard lk(*m);
      h = std::exchange(*slot_handler, std::nullopt);
    }
    if (h) detail::abort(std::move(*h));
  }
};

}  // namespace

void Notify::Listener::mark_observed(Core& core, Node& node) {
  std::lock_guard lk(core.m);
  node.observed = true;
}

boost::asio::awaitable<void> Notify::Listener::wait() {
  auto core = core_;
  auto node = node_;
  if (!node) co_return;
  auto init = [core, node](Handler<> h, boost::asio::cancellation_slot slot) {
    std::unique_lock lk(core->m);
    if (node->notified) {
      lk.unlock();
      detail::complete(std::move(h), {});
      return;
    }
    node->handler.emplace(std::move(h));
    if (slot.is_connected()) slot.template emplace<ListenerCanceller>(ListenerCanceller{core, &core->m, &node->handler, node});
  };
  co_await detail::park<>(std::move(init));
  mark_observed(*core, *node);
}

}  // namespace oriel_core::sync
