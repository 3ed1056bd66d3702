#pragma once

// Making sure a Signal session exists with every device a message goes to: the cache
// pre-filter, the bounded existence checks, establishment in batches of 50 from fetched
// bundles, and the helpers of the session module. The client's caches, store and locks
// are reached through SessionSteps, so the steps run the same under the client and in
// tests.
//
// Contract: a call fails only when a batch's pre-key fetch or its flush fails; devices
// whose check or install fails, or that get no bundle, are logged and skipped. Log target
// "oriel::client::sessions"; devices are logged in their log-safe form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "oriel/prekeys/prekey_fetch.hpp"
#include "oriel/signal_store/maintenance_error.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_signal/core/address.hpp"

namespace oriel::prekeys {

using signal_store::SignalMaintenanceError;
using signal_store::storage_err;

inline constexpr std::size_t kSessionChecksInFlight = 16;
inline constexpr std::size_t kEstablishBatchSize = 50;

// A fetch failure as ClientError::iq over the IqError; a flush failure as
// ClientError::internal over the SignalMaintenanceError.
using SessionResult = std::expected<void, request::ClientError>;

// The distinct user texts of `devices` in first-seen order, borrowed from them.
boost::container::small_vector<std::string_view, 4> distinct_users(std::span<const oriel_binary::Jid> devices);

// Whether the first server rejection in `error`'s chain has the code 406 (the device is
// no longer registered).
bool is_device_unregistered(const oriel_core::Error& error);

// A check of one session address against the store behind the Signal store cache.
using SessionCheck = std::function<boost::asio::awaitable<std::expected<bool, oriel_core::Error>>(std::string address)>;
// Installs one bundle under its device's session lock.
using BundleInstall = std::function<boost::asio::awaitable<std::expected<void, oriel_core::Error>>(
    oriel_binary::Jid, oriel_signal::protocol::state::PreKeyBundle)>;

// What the session steps ask of the client: its Signal store cache and store, the bundle
// fetch, the device lists, the installs, the flush, the offline gate and the address
// mapping. The client's pre-key binding implements it; tests fake it.
class SessionSteps {
 public:
  virtual ~SessionSteps() = default;

  // The cache's answer for a session address without waiting: true or false, none when it
  // cannot tell at once (lock busy, address not cached).
  virtual std::optional<bool> try_has_session(const oriel_signal::ProtocolAddress& address) = 0;
  // Takes the device snapshot and gives the check that all checks of one call share.
  virtual SessionCheck open_checks() = 0;
  // The client's fetch of bundles (with account identities).
  virtual boost::asio::awaitable<std::expected<PreKeyFetchOutcome, request::IqError>> fetch(
      std::vector<oriel_binary::Jid> devices, PreKeyFetchReason reason) = 0;
  // Forgets the cached and stored device lists of the users of these devices.
  virtual boost::asio::awaitable<void> invalidate_device_caches_for(std::vector<oriel_binary::Jid> devices) = 0;
  // One installer per establishment call (one store adapter and random generator).
  virtual BundleInstall open_installs() = 0;
  // The batch-safe flush of the Signal store cache.
  virtual boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> flush() = 0;
  // The offline delivery gate; by default returns at once.
  virtual boost::asio::awaitable<void> wait_for_offline_delivery_end();
  // The addresses that encryption will use for the devices, same length and order (phone
  // numbers to LIDs, hosted numbers to hosted LIDs, where known); by default the devices.
  virtual boost::asio::awaitable<std::vector<oriel_binary::Jid>> resolve_encryption_jids(
      std::vector<oriel_binary::Jid> devices);
};

using Steps = std::shared_ptr<SessionSteps>;

// The offline gate, the address mapping, then ensure_sessions_inner. An empty list
// succeeds at once, without the gate.
boost::asio::awaitable<SessionResult> ensure_e2e_sessions(std::shared_ptr<oriel_core::runtime::Runtime> rt, Steps steps,
                                                          std::vector<oriel_binary::Jid> devices);

// Each device replaced by its encryption address, same length and order.
boost::asio::awaitable<std::vector<oriel_binary::Jid>> resolve_lid_mappings(Steps steps,
                                                                            std::vector<oriel_binary::Jid> devices);

// The pre-filter (drops devices the cache knows to have a session), the existence checks
// (at most 16 at once; a failed check drops the device with a warning), then
// establishment in batches of 50, one after another; the first failing batch's error
// ends the call.
boost::asio::awaitable<SessionResult> ensure_sessions_inner(std::shared_ptr<oriel_core::runtime::Runtime> rt, Steps steps,
                                                            std::vector<oriel_binary::Jid> devices);

// One batch: fetch with the reason "identity" (a 406 failure forgets every requested
// user's device list before failing), forget the device lists of devices rejected with
// 406, install each returned bundle in request order, and flush once when any install
// succeeded.
boost::asio::awaitable<SessionResult> fetch_and_establish_sessions(Steps steps, std::vector<oriel_binary::Jid> devices);

// Whether the store (not the Signal store cache) holds a session for `device`; a failure
// is "Failed to check session for {}: {}".
boost::asio::awaitable<std::expected<bool, oriel_core::Error>> check_session_exists(
    std::shared_ptr<store::PersistenceManager> persistence, oriel_binary::Jid device);

// The post-login look at the sessions with the account's own primary device, under its
// LID and its phone-number address; logs what it finds and establishes nothing. Fails
// with "client is not logged in" when the record has no phone-number JID.
boost::asio::awaitable<SessionResult> establish_primary_phone_session_immediate(
    std::shared_ptr<store::PersistenceManager> persistence);

}  // namespace oriel::prekeys
