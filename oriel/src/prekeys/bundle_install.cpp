/*
 * Runs the Signal set-up of a peer's bundle with the device's session lock held, and drops cached
 * device lists user by user. The set-up gets the identity store through a wrapper that watches the
 * results of saves. After the lock is released, what the wrapper saw decides whether the caller's
 * reaction hook starts, and only then is the set-up's own result returned.
 */
#include "prekeys/bundle_install.hpp"

#include "prekeys/session_establishment.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/session.hpp"

namespace oriel::prekeys {

namespace {

using oriel_signal::ProtocolAddress;
using oriel_signal::protocol::IdentityChange;
using oriel_signal::protocol::Result;

// Forwards to the client's identity store and notes whether a save replaced a different
// key, which the set-up's own result loses when its commit fails afterwards.
class ObservedIdentityStore final : public oriel_signal::protocol::IdentityKeyStore {
 public:
  // Borrows `inner`, which must outlive the wrapper. The installer makes one wrapper per call, so
  // the flag speaks for a single set-up.
  explicit ObservedIdentityStore(oriel_signal::protocol::IdentityKeyStore& inner) : inner_(inner) {}
  bool replaced() const { return replaced_; }

  std::optional<Result<bool>> try_is_trusted_identity(const ProtocolAddress& a, const oriel_signal::PublicKey& k,
                                                      oriel_signal::protocol::Direction d) override {
    return inner_.try_is_trusted_identity(a, k, d);
  }
  boost::asio::awaitable<Result<bool>> is_trusted_identity(const ProtocolAddress& a, const oriel_signal::PublicKey& k,
                                                           oriel_signal::protocol::Direction d) override {
    co_return co_await inner_.is_trusted_identity(a, k, d);
  }
  std::optional<Result<IdentityChange>> try_save_identity(const ProtocolAddress& a,
                                                          const oriel_signal::PublicKey& k) override {
    auto r = inner_.try_save_identity(a, k);
    // An empty optional holds no save result, so there is nothing to note and it is passed on as
    // it came. A save made through the awaitable form reports to the same flag.
    if (r) note(*r);
    return r;
  }
  boost::asio::awaitable<Result<IdentityChange>> save_identity(const ProtocolAddress& a,
                                                               const oriel_signal::PublicKey& k) override {
    auto r = co_await inner_.save_identity(a, k);
    note(r);
    co_return r;
  }
  boost::asio::awaitable<Result<oriel_signal::KeyPair>> get_identity_key_pair() override {
    co_return co_await inner_.get_identity_key_pair();
  }
  boost::asio::awaitable<Result<std::uint32_t>> get_local_registration_id() override {
    co_return co_await inner_.get_local_registration_id();
  }

 private:
  void note(const Result<IdentityChange>& r) {
    // The flag is set and never cleared: a later save that returns NewOrUnchanged cannot hide an
    // earlier replacement. A failed save leaves it as it was.
    if (r && *r == IdentityChange::ReplacedExisting) replaced_ = true;
  }
  oriel_signal::protocol::IdentityKeyStore& inner_;
  bool replaced_ = false;
};

}  // namespace

boost::asio::awaitable<std::expected<void, oriel_signal::SignalProtocolError>> install_prekey_bundle_cached(
    const InstallHooks& hooks, oriel_binary::Jid device, const oriel_signal::protocol::state::PreKeyBundle& bundle,
    oriel_signal::protocol::SessionStore& sessions, oriel_signal::protocol::IdentityKeyStore& identities,
    oriel_signal::RandomSource& rng) {
  const auto address = oriel_binary::to_protocol_address<ProtocolAddress>(device);
  ObservedIdentityStore observed(identities);
  // Declared outside the locked block so that the result outlives the lock; the starting value is
  // overwritten by the set-up.
  std::expected<IdentityChange, oriel_signal::SignalProtocolError> outcome = IdentityChange::NewOrUnchanged;
  {
    // `lock` comes before `guard` because locals are destroyed in reverse order: the guard goes
    // first, while the shared mutex it holds is still owned here.
    const auto lock = co_await hooks.session_lock_for(std::string(address.as_str()));
    auto guard = co_await lock->lock();
    outcome = co_await oriel_signal::protocol::session::process_prekey_bundle(address, sessions, observed, bundle, rng);
  }
  // Must stay ahead of the error return, or a replacement followed by a failed commit would start
  // no reaction. An empty hook is skipped, since calling an empty std::function throws.
  if (observed.replaced() && hooks.react_to_local_identity_change) hooks.react_to_local_identity_change(device);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return std::expected<void, oriel_signal::SignalProtocolError>();
}

boost::asio::awaitable<void> invalidate_device_caches_for(
    std::vector<oriel_binary::Jid> devices, std::function<boost::asio::awaitable<void>(std::string user)> invalidate_device_cache) {
  const auto users = distinct_users(devices);
  // `devices` is a by-value parameter and so lives in the coroutine frame across each await. The
  // callback gets its own string, not a view.
  for (std::string_view user : users) co_await invalidate_device_cache(std::string(user));
}

}  // namespace oriel::prekeys
