#pragma once

// A session record taken out of the session store for one change. It ends exactly once:
// committed (the record goes back), discarded, rolled back to a snapshot, or dropped
// (the record it holds goes back when there is one worth keeping, else the checkout is
// cancelled).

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

  state::SessionRecord& record_mut();
  bool had_record() const { return had_record_; }
  // A copy of the record as checked out, or none when no record was stored.
  std::optional<state::SessionRecord> snapshot_for_rollback() const;

  // Hands the record back; a refusal is `traits::checkout_rejected()`, other store errors
  // pass unchanged. Ends the checkout.
  boost::asio::awaitable<Result<void>> commit();
  // Without a stored record: drops the record and cancels; otherwise ends as a drop does.
  void discard();
  // Puts `snapshot` back (written back, or the checkout cancelled when it is none) and
  // ends the checkout.
  void rollback(std::optional<state::SessionRecord> snapshot);

 private:
  SessionCheckout(SessionStore& store, const ProtocolAddress& address, SessionLoan loan,
                  bool had_record);
  void hand_back(const state::SessionRecord& record);
  void cancel();

  SessionStore* store_;
  ProtocolAddress address_;
  SessionLoan loan_;  // its record is the checked-out record
  bool had_record_;
  bool live_ = true;
};

}  // namespace oriel_signal::protocol
