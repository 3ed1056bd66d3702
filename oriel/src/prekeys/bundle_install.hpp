#pragma once

// Installing one peer device's pre-key bundle as a new initiator session, under that
// device's session lock, and forgetting the device lists of users whose devices are gone.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/state/bundle.hpp"
#include "oriel_signal/protocol/traits.hpp"

namespace oriel::prekeys {

struct InstallHooks {
  // The device's session lock, by its Signal address text.
  std::function<boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>>(std::string address)> session_lock_for;
  // Starts the background reaction to a replaced peer identity; returns at once.
  std::function<void(oriel_binary::Jid)> react_to_local_identity_change;
};

// The initiator set-up of the Signal layer for `device` under its session lock (released
// when the set-up ends). When the set-up replaced a different stored identity of the peer,
// the reaction starts, also when the session itself could not be committed afterwards: the
// new identity is saved either way. All references must outlive the awaitable.
boost::asio::awaitable<std::expected<void, oriel_signal::SignalProtocolError>> install_prekey_bundle_cached(
    const InstallHooks& hooks, oriel_binary::Jid device, const oriel_signal::protocol::state::PreKeyBundle& bundle,
    oriel_signal::protocol::SessionStore& sessions, oriel_signal::protocol::IdentityKeyStore& identities,
    oriel_signal::RandomSource& rng);

// For each distinct user of `devices` in first-seen order, one after another.
boost::asio::awaitable<void> invalidate_device_caches_for(
    std::vector<oriel_binary::Jid> devices, std::function<boost::asio::awaitable<void>(std::string user)> invalidate_device_cache);

}  // namespace oriel::prekeys
