#include "app_state/key_requests.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "address/signal_address.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_proto/message.pb.hpp"
#include "own_device/app_state_key_port.hpp"
#include "prekeys/session_port.hpp"
#include "send/peer_send_port.hpp"
#include "app_state/app_state_log.hpp"

namespace oriel::app_state {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_core::Error;
using oriel_core::time::Instant;

namespace {

constexpr Duration kSendTimeoutCap = Duration::from_secs(10);
constexpr Duration kPartialRetry = Duration::from_secs(10);
constexpr Duration kIntervalCap = Duration::from_secs(10);
constexpr Duration kIntervalMax = Duration::from_secs(60);

const auto& module_log() {
  static const auto logger = oriel_core::log::logger("oriel::client::app_state");
  return logger;
}

Duration time_left(Instant deadline) { return deadline.saturating_duration_since(Instant::now()); }
bool is_zero(Duration d) { return d.as_nanos_saturating() == 0; }

}  // namespace

oriel_proto::Message app_state_key_request_message(std::span<const KeyId> ids) {
  oriel_proto::AppStateSyncKeyRequest request;
  for (const auto& id : ids) {
    oriel_proto::AppStateSyncKeyId k;
    k.key_id = id;
    request.app_state_sync_key_id.push_back(std::move(k));
  }
  oriel_proto::Message m;
  auto& pm = m.protocol_message.emplace();
  pm.type = oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_REQUEST;
  pm.app_state_sync_key_request.emplace() = std::move(request);
  return m;
}

std::expected<std::vector<Jid>, Error> finalize_app_state_key_request_peers(std::vector<Jid> devices,
                                                                           std::uint16_t own_device,
                                                                           const Jid& own_account) {
  std::vector<Jid> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (d.device == own_device) continue;
    out.push_back(own_account.with_device(d.device));
  }
  address::sort_dedup_by_device(out);
  if (!out.empty()) return out;
  if (own_device == 0) return std::unexpected(Error("no peer devices available for app-state key request"));
  return std::vector<Jid>{own_account};
}

void append_app_state_key_request_failure(std::optional<std::string>& summary, std::string description) {
  if (!summary) {
    summary = std::move(description);
  } else {
    *summary += ", ";
    *summary += description;
  }
}

std::expected<bool, Error> classify_app_state_key_request_failures(std::size_t addressed, std::size_t failed,
                                                                  const std::optional<std::string>& summary) {
  const std::string text = summary.value_or("");
  if (failed == addressed) {
    return std::unexpected(
        Error(fmt::format("app-state key request failed for all {} peer device(s): {}", addressed, text)));
  }
  module_log()->warn("App-state key request failed for {}/{} peer device(s): {}", failed, addressed, text);
  return true;
}

asio::awaitable<bool> app_state_keys_available(store::Backend& backend, std::vector<KeyId> ids) {
  for (auto& id : ids) {
    auto key = co_await backend.get_sync_key(std::move(id));
    if (!key || !*key) co_return false;
  }
  co_return true;
}

asio::awaitable<void> remove_available_app_state_keys(store::Backend& backend, std::vector<KeyId>& ids) {
  std::size_t i = 0;
  while (i < ids.size()) {
    auto key = co_await backend.get_sync_key(ids[i]);
    if (key && *key) {
      ids[i] = std::move(ids.back());
      ids.pop_back();
    } else {
      ++i;
    }
  }
}

void AppStateKeyRequests::forget(std::span<const KeyId> ids) {
  std::lock_guard lk(m_);
  for (const auto& id : ids) requests_.erase(id);
}

std::optional<Instant> AppStateKeyRequests::held_until(const KeyId& id) const {
  std::lock_guard lk(m_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::expected<std::vector<Jid>, Error>> AppStateKeyRequests::app_state_key_request_peers() {
  auto own = ctx_.pn();
  if (!own) co_return std::unexpected(Error("no own JID available for app-state key request"));
  const Jid account = own->to_non_ad();
  std::vector<Jid> devices;
  if (needs_.devices) {
    std::vector<Jid> asked(1, account);
    auto listed = co_await needs_.devices->get_user_devices(std::move(asked));
    if (listed) {
      devices = std::move(*listed);
    } else {
      module_log()->warn("Own device-list query failed; requesting app-state keys from primary only: {}",
                         listed.error().message());
    }
  }
  co_return finalize_app_state_key_request_peers(std::move(devices), own->device, account);
}

asio::awaitable<std::expected<bool, Error>> AppStateKeyRequests::request_app_state_keys(std::vector<KeyId> ids,
                                                                                       Duration send_timeout) {
  auto alive = ctx_.keep_alive();
  if (ids.empty()) co_return false;
  auto peers = co_await app_state_key_request_peers();
  if (!peers) co_return std::unexpected(std::move(peers.error()));
  const auto message = std::make_shared<const oriel_proto::Message>(app_state_key_request_message(ids));
  using Sent = std::pair<std::uint16_t, std::expected<void, Error>>;
  auto one = [](std::shared_ptr<const void> /*keep*/, std::shared_ptr<prekeys::SessionPort> sessions,
                std::shared_ptr<send::PeerSendPort> sends, std::shared_ptr<const oriel_proto::Message> m,
                Jid to) -> asio::awaitable<Sent> {
    if (sessions) {
      std::vector<Jid> one_device(1, to);
      auto ensured = co_await sessions->ensure_sessions(std::move(one_device));
      if (!ensured) co_return Sent{to.device, std::unexpected(Error(ensured.error().message()))};
    }
    if (!sends) co_return Sent{to.device, std::unexpected(Error("no peer send path"))};
    auto sent = co_await sends->send_peer(to, *m);
    if (!sent) co_return Sent{to.device, std::unexpected(std::move(sent.error()))};
    co_return Sent{to.device, {}};
  };
  oriel_core::sync::JoinSet<Sent> set(ctx_.runtime());
  for (const auto& to : *peers) {
    set.spawn(one(alive, needs_.sessions.shared(), needs_.peer_sends.shared(), message, to));
  }
  const std::size_t addressed = peers->size();
  const Instant deadline = Instant::now() + send_timeout;
  std::size_t finished = 0;
  std::size_t failed = 0;
  std::optional<std::string> summary;
  while (finished < addressed) {
    auto next = co_await oriel_core::runtime::timeout(*ctx_.runtime(), time_left(deadline), set.join_next());
    if (!next) {
      const std::size_t abandoned = addressed - finished;
      failed += abandoned;
      append_app_state_key_request_failure(summary, fmt::format("{} peer request(s) timed out", abandoned));
      break;  // the set's end cancels the sends still running
    }
    if (!*next) break;
    ++finished;
    if (!**next) {
      ++failed;
      append_app_state_key_request_failure(summary, "send cancelled");
      continue;
    }
    const auto& [device, result] = ***next;
    if (!result) {
      ++failed;
      append_app_state_key_request_failure(summary, fmt::format("device {}: {}", device, result.error().message()));
    }
  }
  if (failed == 0) co_return false;
  co_return classify_app_state_key_request_failures(addressed, failed, summary);
}

asio::awaitable<KeyRequestOutcome> AppStateKeyRequests::request_missing_keys_with_dedup(std::span<const KeyId> ids,
                                                                                       Duration window) {
  const Instant now = Instant::now();
  const Instant until = now + window;
  if (ids.empty()) co_return KeyRequestOutcome{until, false};
  Instant retry_at = until;
  std::vector<KeyId> fresh;
  {
    std::lock_guard lk(m_);
    std::erase_if(requests_, [&](const auto& entry) { return entry.second <= now; });
    for (const auto& id : ids) {
      auto [it, added] = requests_.try_emplace(id, until);
      if (added) {
        fresh.push_back(id);
        continue;
      }
      it->second = std::min(it->second, until);
      retry_at = std::min(retry_at, it->second);
    }
  }
  if (fresh.empty()) co_return KeyRequestOutcome{retry_at, false};
  auto sent = co_await request_app_state_keys(fresh, std::min(window, kSendTimeoutCap));
  if (sent && !*sent) co_return KeyRequestOutcome{retry_at, true};
  if (sent) {
    const Instant t10 = Instant::now() + kPartialRetry;
    std::lock_guard lk(m_);
    for (const auto& id : fresh) {
      if (auto it = requests_.find(id); it != requests_.end()) it->second = std::min(it->second, t10);
    }
    co_return KeyRequestOutcome{std::min(retry_at, t10), true};
  }
  module_log()->warn("Failed to send app state key request: {}", sent.error().message());
  {
    std::lock_guard lk(m_);
    for (const auto& id : fresh) {
      if (auto it = requests_.find(id); it != requests_.end() && it->second == until) requests_.erase(it);
    }
  }
  co_return KeyRequestOutcome{until, false};
}

namespace {

// Waits on `listener` until a share has stored every id (true) or the deadline has passed
// (false, unless the store holds them all by then). Each wake registers anew before the
// store is checked, so a share stored during the check still ends a later wait.
asio::awaitable<bool> wait_for_app_state_key_share(oriel_core::runtime::Runtime& rt, own_device::AppStateKeyPort& keys,
                                                   oriel_core::sync::Notify::Listener listener,
                                                   store::Backend& backend, std::vector<KeyId> ids, Instant deadline) {
  for (;;) {
    const Duration left = time_left(deadline);
    if (is_zero(left)) co_return co_await app_state_keys_available(backend, ids);
    auto woken = co_await oriel_core::runtime::timeout(rt, left, listener.wait());
    listener = keys.listen_app_state_key();
    if (co_await app_state_keys_available(backend, ids)) co_return true;
    if (!woken) co_return false;
  }
}

}  // namespace

asio::awaitable<std::variant<KeyRequestOutcome, bool>> AppStateKeyRequests::await_app_state_key_request(
    asio::awaitable<KeyRequestOutcome> request, oriel_core::sync::Notify::Listener listener, store::Backend& backend,
    std::vector<KeyId> ids, Instant deadline) {
  using oriel_core::runtime::detail::is_aborted;
  using oriel_core::runtime::detail::wrap_optional;
  auto ex = co_await asio::this_coro::executor;
  auto share = wait_for_app_state_key_share(*ctx_.runtime(), *needs_.keys, std::move(listener), backend, std::move(ids),
                                            deadline);
  // Whichever ends first cancels the other: a finished share wait drops the request and
  // its sends; a finished request stops the wait. (No structured bindings: g++ 12.)
  auto res = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, wrap_optional(std::move(request)), asio::deferred),
                 asio::co_spawn(ex, wrap_optional(std::move(share)), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(res);
  std::exception_ptr request_error = std::get<1>(res);
  auto& outcome = std::get<2>(res);
  std::exception_ptr share_error = std::get<3>(res);
  auto& found = std::get<4>(res);
  if (order[0] == 0 && request_error) std::rethrow_exception(request_error);
  if (!request_error && outcome) co_return std::move(*outcome);  // the request wins a tie
  if (share_error) std::rethrow_exception(share_error);
  if (request_error && !is_aborted(request_error)) std::rethrow_exception(request_error);
  co_return found.value_or(false);
}

asio::awaitable<bool> AppStateKeyRequests::request_keys_and_wait(std::vector<KeyId> ids, Duration timeout) {
  auto alive = ctx_.keep_alive();
  if (ids.empty()) co_return true;
  const Instant deadline = Instant::now() + timeout;
  auto& backend = *ctx_.persistence_manager()->backend();
  auto& rt = *ctx_.runtime();
  Duration interval = Duration::from_nanos(timeout.as_nanos_saturating() / 2);
  interval = std::clamp(interval, Duration::from_millis(1), kIntervalCap);
  for (;;) {
    auto listener = needs_.keys->listen_app_state_key();
    co_await remove_available_app_state_keys(backend, ids);
    if (ids.empty()) co_return true;
    const Duration left = time_left(deadline);
    if (is_zero(left)) co_return co_await app_state_keys_available(backend, ids);
    // The request races the share: a share stored while it is sent ends the wait at once.
    auto request = request_missing_keys_with_dedup(ids, interval);
    auto raced = co_await await_app_state_key_request(std::move(request), std::move(listener), backend, ids, deadline);
    if (const bool* answer = std::get_if<bool>(&raced)) co_return *answer;
    const auto* outcome = std::get_if<KeyRequestOutcome>(&raced);
    if (outcome->requested) {
      sync_log()->debug("Requested {} missing app-state key(s); retrying after {} if no share arrives", ids.size(),
                        oriel_core::text::debug_duration(interval));
      interval = std::min(interval.saturating_add(interval), kIntervalMax);
    }
    listener = needs_.keys->listen_app_state_key();
    co_await remove_available_app_state_keys(backend, ids);
    if (ids.empty()) co_return true;
    const Duration remaining = time_left(deadline);
    if (is_zero(remaining)) co_return false;
    const Duration wait = std::min(outcome->retry_at.saturating_duration_since(Instant::now()), remaining);
    if (!is_zero(wait)) (void)co_await oriel_core::runtime::timeout(rt, wait, listener.wait());
  }
}

}  // namespace oriel::app_state
