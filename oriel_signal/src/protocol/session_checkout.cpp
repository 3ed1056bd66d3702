/*
 * Lends a session record out of the store for changing and sees that the loan ends in a commit, a
 * rollback or a cancel. The load functions obtain the loan, callers change the record through
 * record_mut, and commit offers it back to the store. live_ is the shared switch: whichever path
 * ends the loan clears it, and the destructor acts only while it is still set. The checkout keeps
 * a plain pointer to the store, so the store must outlive it.
 */
#include "oriel_signal/protocol/session_checkout.hpp"

#include <stdexcept>

// GCC 12 takes the sized delete of an inlined Asio coroutine frame for a mismatched one
// (the frame comes from Asio's own allocation operator); the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel_signal::protocol {

namespace traits {

SignalProtocolError checkout_rejected() {
  return SignalProtocolError::invalid_state("SessionCheckout::commit",
                                            "session changed during mutation");
}

boost::asio::awaitable<Result<bool>> is_trusted_identity(IdentityKeyStore& store,
                                                         const ProtocolAddress& address,
                                                         const PublicKey& identity,
                                                         Direction direction) {
  // An empty answer means the store can't reply at once; then the awaited form is used, at the
  // cost of another coroutine frame.
  if (auto answer = store.try_is_trusted_identity(address, identity, direction)) {
    co_return std::move(*answer);
  }
  co_return co_await store.is_trusted_identity(address, identity, direction);
}

boost::asio::awaitable<Result<IdentityChange>> save_identity(IdentityKeyStore& store,
                                                             const ProtocolAddress& address,
                                                             const PublicKey& identity) {
  if (auto answer = store.try_save_identity(address, identity)) co_return std::move(*answer);
  co_return co_await store.save_identity(address, identity);
}

}  // namespace traits

SessionCheckout::SessionCheckout(SessionStore& store, const ProtocolAddress& address,
                                 SessionLoan loan, bool had_record)
    : store_(&store), address_(address), loan_(std::move(loan)), had_record_(had_record) {}

SessionCheckout::SessionCheckout(SessionCheckout&& other) noexcept
    : store_(other.store_),
      address_(other.address_),
      loan_(std::move(other.loan_)),
      had_record_(other.had_record_),
      live_(other.live_),
      recovery_(other.recovery_),
      snapshot_(std::move(other.snapshot_)) {
  // The loan now belongs to the new object; a source left live would end it a second time in its
  // destructor.
  other.live_ = false;
}

SessionCheckout::~SessionCheckout() {
  if (!live_) return;
  // Abandoned half-way: put back what the recovery names, a record worth keeping, else
  // give the checkout up.
  if (recovery_ == Recovery::Absent) {
    cancel();
    return;
  }
  // Recovery::Snapshot implies that snapshot_ is filled, because snapshot_for_rollback sets the
  // two together. Without a snapshot the record goes back with whatever changes it has so far.
  state::SessionRecord* back = recovery_ == Recovery::Snapshot ? &*snapshot_ : loan_.record ? &*loan_.record : nullptr;
  // A record that was not in the store before and still has no session state is a blank made by
  // load_or_create, so it is not worth storing.
  if (back && (had_record_ || back->session_state())) {
    hand_back(std::move(*back));
  } else {
    cancel();
  }
}

boost::asio::awaitable<Result<std::optional<SessionCheckout>>> SessionCheckout::load(
    SessionStore& store, const ProtocolAddress& address) {
  // The immediate form first, in this frame: a cached session costs no further frame.
  std::optional<Result<SessionLoan>> loaded = store.try_load_session_for_update(address);
  if (!loaded) loaded.emplace(co_await store.load_session_for_update(address));
  Result<SessionLoan>& loan = *loaded;
  if (!loan) co_return std::unexpected(loan.error());
  if (!loan->record) {
    // The store has opened a loan even though it found no record, so the loan is closed before
    // reporting an empty result.
    store.cancel_session_checkout(address, *loan);
    co_return std::optional<SessionCheckout>{};
  }
  co_return std::optional<SessionCheckout>(SessionCheckout(store, address, std::move(*loan), true));
}

boost::asio::awaitable<Result<SessionCheckout>> SessionCheckout::load_or_create(
    SessionStore& store, const ProtocolAddress& address) {
  std::optional<Result<SessionLoan>> loaded = store.try_load_session_for_update(address);
  if (!loaded) loaded.emplace(co_await store.load_session_for_update(address));
  Result<SessionLoan>& loan = *loaded;
  if (!loan) co_return std::unexpected(loan.error());
  // This must be read before the blank record is filled in, or a new session would look like a
  // stored one to discard, the destructor and the store.
  const bool had_record = loan->record.has_value();
  if (!had_record) loan->record = state::SessionRecord::new_fresh();
  co_return SessionCheckout(store, address, std::move(*loan), had_record);
}

state::SessionRecord& SessionCheckout::record_mut() {
  if (!live_ || !loan_.record) throw std::logic_error("a live checkout always owns its record");
  return *loan_.record;
}

const state::SessionRecord& SessionCheckout::record() const {
  if (!live_ || !loan_.record) throw std::logic_error("a live checkout always owns its record");
  return *loan_.record;
}

std::optional<state::SessionRecord> SessionCheckout::snapshot_for_rollback() {
  // With no stored record there is nothing to return to. Absent makes a later rollback or
  // destruction cancel the loan instead of writing.
  if (!had_record_ || !loan_.record) {
    recovery_ = Recovery::Absent;
    snapshot_.reset();
    return std::nullopt;
  }
  recovery_ = Recovery::Snapshot;
  snapshot_ = *loan_.record;
  return snapshot_;
}

boost::asio::awaitable<Result<void>> SessionCheckout::commit() {
  state::SessionRecord& record = record_mut();
  // Cleared before the first suspension point: if the coroutine is destroyed while waiting, the
  // destructor must not hand back a record already given to the store. It also makes a second
  // commit throw in record_mut.
  live_ = false;
  // Token 0 marks a loan where the store kept its own record, so this is an ordinary store with no
  // check for a change in between.
  if (loan_.token == 0) co_return co_await store_->store_session(address_, record);
  auto answer = store_->try_store_session_from_checkout(address_, std::move(record), loan_, had_record_);
  if (!answer) co_return std::unexpected(answer.error());
  switch (answer->kind) {
    case CheckoutReturn::Kind::Stored:
      co_return Result<void>{};
    case CheckoutReturn::Kind::Refused:
      co_return std::unexpected(traits::checkout_rejected());
    case CheckoutReturn::Kind::Queued:
      co_await store_->complete_session_checkout();
      // A queued return has no outcome until the wait above is over, so the flag is read only now.
      // Acquire pairs with a release store by the thread that applied the record. A missing flag
      // counts as a refusal.
      if (answer->applied && answer->applied->load(std::memory_order_acquire)) {
        co_return Result<void>{};
      }
      co_return std::unexpected(traits::checkout_rejected());
  }
  co_return std::unexpected(traits::checkout_rejected());
}

void SessionCheckout::discard() {
  if (!live_) return;
  if (!had_record_) {
    live_ = false;
    loan_.record.reset();
    cancel();
    return;
  }
  // A stored record goes back as a drop would put it back.
  SessionCheckout ending(std::move(*this));
}

void SessionCheckout::rollback(std::optional<state::SessionRecord> snapshot) {
  if (!live_) return;
  live_ = false;
  // An empty snapshot means there was no record to restore, so the loan is cancelled.
  if (snapshot) {
    hand_back(std::move(*snapshot));
  } else {
    cancel();
  }
}

boost::asio::awaitable<Result<void>> SessionCheckout::rollback() {
  if (!live_) co_return Result<void>{};
  if (recovery_ == Recovery::Absent) {
    live_ = false;
    loan_.record.reset();
    cancel();
    co_return Result<void>{};
  }
  if (recovery_ == Recovery::Snapshot) loan_.record = std::move(snapshot_);
  // snapshot_ has been moved from, so recovery must stop naming it before commit runs. In the None
  // case the record is committed as it stands.
  recovery_ = Recovery::None;
  co_return co_await commit();
}

void SessionCheckout::hand_back(state::SessionRecord&& record) {
  live_ = false;
  // Token 0: the store never gave the record away, so it still holds it as it was.
  if (loan_.token == 0) return;
  (void)store_->try_store_session_from_checkout(address_, std::move(record), loan_, had_record_);
}

void SessionCheckout::cancel() {
  live_ = false;
  store_->cancel_session_checkout(address_, loan_);
}

}  // namespace oriel_signal::protocol
