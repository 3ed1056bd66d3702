#pragma once

// Asking the account's own other devices for app-state sync keys the store lacks: one peer
// protocol message per device, all sent at once under one timer, an id not asked again
// within its window, and a wait until a share has stored every key or the time is up.
// Key bytes are never logged. The map lives as long as the client; its lock is held for
// one map operation only, never across a send, a store call or a wait.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/ports.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/time.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::prekeys {
class SessionPort;
}  // namespace oriel::prekeys

namespace oriel::send {
class PeerSendPort;
}  // namespace oriel::send

namespace oriel::own_device {
class AppStateKeyPort;
}  // namespace oriel::own_device

namespace oriel::store {
class Backend;
}  // namespace oriel::store

namespace oriel::app_state {

using KeyId = std::vector<std::uint8_t>;

// The earliest instant one of the ids may be asked for again, and whether a request for
// a new id went out and did not fail as a whole.
struct KeyRequestOutcome {
  oriel_core::time::Instant retry_at;
  bool requested = false;
};

// The request message: a protocol message of type APP_STATE_SYNC_KEY_REQUEST naming the ids.
oriel_proto::Message app_state_key_request_message(std::span<const KeyId> ids);
// The account's phone-number address for each device but our own, sorted and without
// repeats; none left gives device 0, unless we are device 0.
std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error> finalize_app_state_key_request_peers(
    std::vector<oriel_binary::Jid> devices, std::uint16_t own_device, const oriel_binary::Jid& own_account);
void append_app_state_key_request_failure(std::optional<std::string>& summary, std::string description);
// Every device failed: an error; else a warning and success with failed devices (true).
std::expected<bool, oriel_core::Error> classify_app_state_key_request_failures(std::size_t addressed,
                                                                              std::size_t failed,
                                                                              const std::optional<std::string>& summary);
// Whether the store holds every id (a failed lookup counts as missing).
boost::asio::awaitable<bool> app_state_keys_available(store::Backend& backend, std::vector<KeyId> ids);
// Drops the stored ids from `ids` (the last id moves into a removed one's place).
boost::asio::awaitable<void> remove_available_app_state_keys(store::Backend& backend, std::vector<KeyId>& ids);

class AppStateKeyRequests {
 public:
  struct Needs {
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<send::PeerSendPort> peer_sends;
    client::PortRef<own_device::AppStateKeyPort> keys;
  };

  AppStateKeyRequests(client::ClientContext& ctx, Needs needs) : ctx_(ctx), needs_(needs) {}

  // One request for the ids not asked for within their window; never an error.
  // `ids` must stay valid until the call ends.
  boost::asio::awaitable<KeyRequestOutcome> request_missing_keys_with_dedup(std::span<const KeyId> ids,
                                                                           oriel_core::Duration window);
  // Until every id is stored (true) or `timeout` has passed (false), asking again as the
  // entries expire.
  boost::asio::awaitable<bool> request_keys_and_wait(std::vector<KeyId> ids, oriel_core::Duration timeout);
  // One send per peer device under one timer: success (true when some devices failed) or
  // the error of a request failed as a whole.
  boost::asio::awaitable<std::expected<bool, oriel_core::Error>> request_app_state_keys(std::vector<KeyId> ids,
                                                                                       oriel_core::Duration send_timeout);
  boost::asio::awaitable<std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>> app_state_key_request_peers();
  // A share stored these keys: they may be asked for again at once.
  void forget(std::span<const KeyId> ids);
  // The instant an id is held back until, if it is.
  std::optional<oriel_core::time::Instant> held_until(const KeyId& id) const;

 private:
  client::ClientContext& ctx_;
  Needs needs_;
  mutable std::mutex m_;
  struct IdHash {
    std::size_t operator()(const KeyId& id) const noexcept {
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    }
  };
  std::unordered_map<KeyId, oriel_core::time::Instant, IdHash> requests_;

  // Drives `request` (not yet started) against a wait on `listener` that ends when a share
  // has stored every id or at `deadline`: the request's outcome when it finishes first (or
  // at the same moment), else the wait's answer; the loser is cancelled. `backend` and
  // what `request` borrows must outlive the call.
  boost::asio::awaitable<std::variant<KeyRequestOutcome, bool>> await_app_state_key_request(
      boost::asio::awaitable<KeyRequestOutcome> request, oriel_core::sync::Notify::Listener listener,
      store::Backend& backend, std::vector<KeyId> ids, oriel_core::time::Instant deadline);
};

}  // namespace oriel::app_state
