#pragma once

// SendContextResolver: what the encryption (the send branches, the group send, the
// retries) asks while it builds a send. The send service provides it and answers each call
// from its peers' ports: device sets from the device registry, pre-keys from the sessions,
// a phone user's LID from the LID mapping, an identity change to the token service's
// identity-change port, session locks from the Signal store (by encryption address). May
// be called from any task.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel/prekeys/prekey_fetch.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::client {

template <class T>
using SendResult = std::expected<T, oriel_core::Error>;
using PreKeyBundles = std::unordered_map<oriel_binary::Jid, oriel_signal::protocol::state::PreKeyBundle>;
// The session locks of several devices, held until dropped (taken in lock order).
using SessionGuardSet = std::vector<oriel_core::sync::Mutex::Guard>;

class SendContextResolver {
 public:
  virtual ~SendContextResolver() = default;
  // 1. The device JIDs of `users`.
  virtual boost::asio::awaitable<SendResult<std::vector<oriel_binary::Jid>>> resolve_devices(
      std::vector<oriel_binary::Jid> users) = 0;
  // 2. The whole outcome of the identity-check fetch; a server refusal comes back as the
  //    bare ServerErrorCode, so it stands at the top of the chain.
  virtual boost::asio::awaitable<SendResult<prekeys::PreKeyFetchOutcome>> fetch_prekeys_for_identity_check(
      std::vector<oriel_binary::Jid> devices) = 0;
  // 3. The current LID user of a phone-number user; none when unknown. Never fails.
  virtual boost::asio::awaitable<std::optional<std::string>> get_lid_for_phone(std::string phone_user) = 0;
  // 4. A device whose stored identity was just replaced; returns at once.
  virtual void on_local_identity_change(oriel_binary::Jid device) = 0;
  // 5. The session locks of `devices` in lock order; none for no devices. Never fails.
  virtual boost::asio::awaitable<std::optional<SessionGuardSet>> lock_device_sessions(
      std::vector<oriel_binary::Jid> devices) = 0;
};

}  // namespace oriel::client
