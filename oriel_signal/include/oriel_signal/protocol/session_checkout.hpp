#pragma once

// A session record taken out of the session store for one change. It ends exactly once:
// committed (the record goes back), discarded, rolled back to a snapshot, or dropped.
// A drop puts back what the recovery says: the snapshot taken last, or, without one, the
// record as it is now (a fresh record never filled is not kept: the checkout is
// cancelled). Drop and discard never wait: a hand-back the store cannot take at once is
// queued there and applied the next time its sessions lock is taken.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/protocol/traits.hpp"

namespace oriel_signal::protocol {

class SessionCheckout {
 public:
  // The checkout of `address`, or none when the store holds no record (that checkout is
  // cancelled). `store` must outlive the checkout; the address is copied.
  static boost::asio::awaitable<Result<std::optional<SessionCheckout>>> load(
      SessionStore& store, const ProtocolAddress& address);
  // The same, starting from an empty record when none is stored (`had_record` false).
  static boost::asio::awaitable<Result<SessionCheckout>> load_or_create(
      SessionStore& store, const ProtocolAddress& address);

  SessionCheckout(SessionCheckout&& other) noexcept;
  SessionCheckout& operator=(SessionCheckout&&) = delete;
  SessionCheckout(const SessionCheckout&) = delete;
  ~SessionCheckout();

  const state::SessionRecord& record() const;
  state::SessionRecord& record_mut();
  bool had_record() const { return had_record_; }
  // Records what a later rollback or drop puts back: the record as it is now, or its
  // absence when no record was stored (the last call wins). Returns that snapshot too.
  std::optional<state::SessionRecord> snapshot_for_rollback();

  // Hands the record back; a refusal is `traits::checkout_rejected()`, other store errors
  // pass unchanged. Ends the checkout.
  boost::asio::awaitable<Result<void>> commit();
  // Without a stored record: drops the record and cancels; otherwise ends as a drop does.
  void discard();
  // Puts `snapshot` back (written back, or the checkout cancelled when it is none) and
  // ends the checkout. Never waits; the outcome is not reported.
  void rollback(std::optional<state::SessionRecord> snapshot);
  // Ends the checkout with what the recovery says: without a snapshot it commits the
  // record as it is; with one it commits the snapshot; with a recorded absence it cancels.
  // Fails only as a commit fails.
  boost::asio::awaitable<Result<void>> rollback();

 private:
  SessionCheckout(SessionStore& store, const ProtocolAddress& address, SessionLoan loan,
                  bool had_record);
  void hand_back(state::SessionRecord&& record);
  void cancel();

  // What a rollback or a drop puts back: nothing recorded yet, a snapshot, or absence.
  enum class Recovery : std::uint8_t { None, Snapshot, Absent };

  SessionStore* store_;
  ProtocolAddress address_;
  SessionLoan loan_;  // its record is the checked-out record
  bool had_record_;
  bool live_ = true;
  Recovery recovery_ = Recovery::None;
  std::optional<state::SessionRecord> snapshot_;
};

}  // namespace oriel_signal::protocol
