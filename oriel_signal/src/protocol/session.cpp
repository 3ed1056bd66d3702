/*
 * Builds an outgoing session from a peer's pre-key bundle. The outer coroutine checks that the
 * identity is trusted for sending and that the signed pre-key carries a valid signature, then
 * takes the record out through a SessionCheckout and lets the inner coroutine run the key
 * agreement. The inner one changes the record in its final step alone, so an earlier error leaves
 * it as loaded. The outer one ends by committing or discarding the checkout.
 */
#include "oriel_signal/protocol/session.hpp"

#include "session_log.hpp"
#include "oriel_signal/protocol/ratchet/setup.hpp"
#include "oriel_signal/protocol/session_checkout.hpp"

namespace oriel_signal::protocol::session {

boost::asio::awaitable<Result<IdentityChange>> process_prekey_bundle_inner(
    const ProtocolAddress& remote_address, state::SessionRecord& record,
    IdentityKeyStore& identity_store, const state::PreKeyBundle& bundle, RandomSource& rng) {
  const KeyPair base = KeyPair::generate(rng);
  auto identity = co_await identity_store.get_identity_key_pair();
  if (!identity) co_return std::unexpected(identity.error());
  // The signed pre-key goes in twice because in Signal's setup it also serves as the peer's first
  // ratchet key.
  const ratchet::AliceSignalProtocolParameters parameters{
      bundle.identity_key, bundle.signed_pre_key_public, bundle.signed_pre_key_public,
      *identity,           base,                         bundle.pre_key_public};
  auto fresh = ratchet::initialize_alice_session(parameters, rng);
  if (!fresh) co_return std::unexpected(fresh.error());
  const auto& log = detail::session_log;
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("set_unacknowledged_pre_key_message for: {} with preKeyId: {}",
                 detail::address_for_log(remote_address),
                 bundle.pre_key_id ? bundle.pre_key_id->to_string() : std::string("<none>"));
  }
  // The base key stored here must be the one used in the agreement above, since the peer repeats
  // the calculation with it. A bundle without a one-time pre-key leaves the id empty.
  fresh->set_unacknowledged_pre_key_message(
      bundle.pre_key_id ? std::optional<std::uint32_t>(bundle.pre_key_id->value) : std::nullopt,
      bundle.signed_pre_key_id, base.public_key);
  auto registration_id = co_await identity_store.get_local_registration_id();
  if (!registration_id) co_return std::unexpected(registration_id.error());
  fresh->set_local_registration_id(*registration_id);
  fresh->set_remote_registration_id(bundle.registration_id);
  auto change = co_await identity_store.save_identity(remote_address, bundle.identity_key);
  if (!change) co_return std::unexpected(change.error());
  // Promotion comes last, after the identity is saved, so that a failure above leaves the present
  // state in place.
  record.promote_fresh_state(std::move(*fresh));
  co_return *change;
}

boost::asio::awaitable<Result<IdentityChange>> process_prekey_bundle(
    const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, const state::PreKeyBundle& bundle, RandomSource& rng) {
  auto trusted = co_await identity_store.is_trusted_identity(remote_address, bundle.identity_key,
                                                             Direction::Sending);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(SignalProtocolError::untrusted_identity(remote_address));
  const auto signed_bytes = bundle.signed_pre_key_public.serialize();
  if (!bundle.identity_key.verify_signature(signed_bytes, bundle.signed_pre_key_signature)) {
    co_return std::unexpected(SignalProtocolError::signature_validation_failed());
  }
  auto checkout = co_await SessionCheckout::load_or_create(session_store, remote_address);
  if (!checkout) co_return std::unexpected(checkout.error());
  auto result = co_await process_prekey_bundle_inner(remote_address, checkout->record_mut(),
                                                     identity_store, bundle, rng);
  // With no earlier record, discarding keeps the blank one made by load_or_create from being
  // stored. An earlier record goes on to the commit below even after a failure, which returns it
  // unchanged.
  if (!result && !checkout->had_record()) {
    checkout->discard();
    co_return result;
  }
  auto committed = co_await checkout->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return result;
}

}  // namespace oriel_signal::protocol::session
