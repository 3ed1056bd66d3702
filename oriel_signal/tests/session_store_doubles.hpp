/*
 * Backs the protocol's store interfaces with std::map members that a test can fill, read and steer
 * through public flags. In the session store both load forms go through one private checkout,
 * which records an open token for the address, and cancelling or handing back closes it through
 * end. A hand-back is then refused, written to the map at once, or queued until
 * complete_session_checkout runs. The identity and pre-key stores have no such cycle: they answer
 * straight from their members. Nothing here locks, so calls on one store must not overlap.
 */
#pragma once

// In-memory session, identity and pre-key stores for tests and benchmarks. The session
// store hands out checkouts with tokens and takes a record back only from the live
// checkout, so a checkout left open or a stale commit shows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oriel_signal/protocol/traits.hpp"

namespace oriel_signal::testing {

using protocol::Result;

class MemorySessionStore final : public protocol::SessionStore {
 public:
  std::optional<Result<protocol::SessionLoan>> try_load_session_for_update(
      const ProtocolAddress& address) override {
    // Returns before checkout, so no token is issued and the address stays free for the async load
    // that follows.
    if (answer_later) return std::nullopt;
    return checkout(address);
  }
  boost::asio::awaitable<Result<protocol::SessionLoan>> load_session_for_update(
      const ProtocolAddress& address) override {
    ++async_loads;
    co_return checkout(address);
  }
  void cancel_session_checkout(const ProtocolAddress& address,
                               const protocol::SessionLoan& loan) override {
    // Counts stale cancels too, because the result of end is dropped; a stale token leaves the
    // live checkout open.
    ++cancels;
    end(address, loan.token);
  }
  Result<protocol::CheckoutReturn> try_store_session_from_checkout(
      const ProtocolAddress& address, protocol::state::SessionRecord&& record,
      const protocol::SessionLoan& loan, bool) override {
    // The checkout ends before refuse_commits is looked at, so a refused hand-back with the live
    // token still frees the address for the next load.
    const bool current = end(address, loan.token);
    if (!current || refuse_commits) {
      return protocol::CheckoutReturn{protocol::CheckoutReturn::Kind::Refused, nullptr};
    }
    if (queue_commits) {
      // Taken back later, when the caller completes the checkout.
      auto applied = std::make_shared<std::atomic<bool>>(false);
      // The queue entry and the returned value share one flag. Until the queue is completed the
      // flag stays false and records still holds the earlier state.
      queued_.push_back({std::string(address.as_str()), std::move(record), applied});
      return protocol::CheckoutReturn{protocol::CheckoutReturn::Kind::Queued, applied};
    }
    records.insert_or_assign(std::string(address.as_str()), std::move(record));
    return protocol::CheckoutReturn{};
  }
  boost::asio::awaitable<void> complete_session_checkout() override {
    // Entries are applied in hand-back order, so for one address the last one wins. The flag is
    // set after the map write and with release order: a reader that sees true through an acquire
    // load also sees the record.
    for (auto& q : queued_) {
      if (!drop_queued) records.insert_or_assign(q.key, q.record);
      q.applied->store(!drop_queued, std::memory_order_release);
    }
    queued_.clear();
    co_return;
  }
  boost::asio::awaitable<Result<void>> store_session(
      const ProtocolAddress& address, const protocol::state::SessionRecord& record) override {
    // Writes without a token and leaves open_ alone, so a checkout open at this time can still be
    // handed back and then overwrites this record.
    records.insert_or_assign(std::string(address.as_str()), record);
    co_return Result<void>{};
  }

  // Throws std::out_of_range when the address has no record. The reference is into the map, so a
  // test can change the stored session in place.
  protocol::state::SessionRecord& at(const ProtocolAddress& a) {
    return records.at(std::string(a.as_str()));
  }
  bool has(const ProtocolAddress& a) const { return records.count(std::string(a.as_str())) != 0; }
  crypto::Bytes bytes(const ProtocolAddress& a) {
    crypto::Bytes out;
    at(a).serialize_into_for_store(out, std::nullopt);
    return out;
  }
  // True while a checkout of any address is open; false at the end of a test shows that each load
  // was handed back or cancelled.
  bool checked_out_now() const { return !open_.empty(); }

  std::map<std::string, protocol::state::SessionRecord> records;
  bool answer_later = false;    // the immediate form cannot answer: the async one is used
  bool refuse_commits = false;  // hand-backs are refused as if the session changed meanwhile
  bool queue_commits = false;   // hand-backs are queued until the checkout is completed
  bool drop_queued = false;     // queued hand-backs are then dropped (a cleared cache)
  // While set, loads that reach checkout fail with this error and open nothing.
  std::optional<SignalProtocolError> load_error;
  int cancels = 0;
  int async_loads = 0;

 private:
  // Allows one open checkout per address. The first load of an address in a new store gets token
  // 1, a second load before the hand-back fails, and a load after it gets token 2, so token 1 no
  // longer matches. A missing record is not an error: loan.record then keeps its default.
  Result<protocol::SessionLoan> checkout(const ProtocolAddress& address) {
    if (load_error) return std::unexpected(*load_error);
    const std::string key(address.as_str());
    if (open_.count(key)) {
      return std::unexpected(
          SignalProtocolError::invalid_state("checkout_session", "session is already checked out"));
    }
    protocol::SessionLoan loan;
    loan.token = next_token_++;
    open_[key] = loan.token;
    // The map keeps its entry during the checkout, which is why a cancel has nothing to write
    // back.
    if (auto found = records.find(key); found != records.end()) loan.record = found->second;
    return loan;
  }
  // Ends the checkout of `token`; false when it was not the live one.
  bool end(const ProtocolAddress& address, std::uint64_t token) {
    auto found = open_.find(std::string(address.as_str()));
    // An address with no checkout and one checked out again under a newer token both fail here,
    // and the newer checkout stays open.
    if (found == open_.end() || found->second != token) return false;
    open_.erase(found);
    return true;
  }
  struct Queued {
    std::string key;
    protocol::state::SessionRecord record;
    std::shared_ptr<std::atomic<bool>> applied;
  };
  std::vector<Queued> queued_;
  std::map<std::string, std::uint64_t> open_;
  std::uint64_t next_token_ = 1;
};

class MemoryIdentityStore final : public protocol::IdentityKeyStore {
 public:
  explicit MemoryIdentityStore(KeyPair own, std::uint32_t registration_id = 1)
      : own(std::move(own)), registration_id(registration_id) {}

  boost::asio::awaitable<Result<bool>> is_trusted_identity(const ProtocolAddress&,
                                                           const PublicKey&,
                                                           protocol::Direction) override {
    // The address, key and direction play no part: the one flag answers for all, and the counter
    // shows whether the question was asked.
    ++trust_checks;
    co_return trusted;
  }
  boost::asio::awaitable<Result<protocol::IdentityChange>> save_identity(
      const ProtocolAddress& address, const PublicKey& identity) override {
    // Checked before the write, so a failed save leaves saved unchanged.
    if (save_error) co_return std::unexpected(*save_error);
    const std::string key(address.as_str());
    auto found = saved.find(key);
    // Must be worked out before the insert below overwrites the old key. A first key and a repeat
    // of the same key both give NewOrUnchanged.
    const bool replaced = found != saved.end() && !(found->second == identity);
    saved.insert_or_assign(key, identity);
    co_return replaced ? protocol::IdentityChange::ReplacedExisting
                       : protocol::IdentityChange::NewOrUnchanged;
  }
  boost::asio::awaitable<Result<KeyPair>> get_identity_key_pair() override {
    if (identity_error) co_return std::unexpected(*identity_error);
    co_return own;
  }
  boost::asio::awaitable<Result<std::uint32_t>> get_local_registration_id() override {
    co_return registration_id;
  }

  KeyPair own;
  std::uint32_t registration_id;
  bool trusted = true;
  int trust_checks = 0;
  std::optional<SignalProtocolError> save_error;
  std::optional<SignalProtocolError> identity_error;
  std::map<std::string, PublicKey> saved;
};

class MemoryPreKeyStore final : public protocol::PreKeyStore {
 public:
  boost::asio::awaitable<Result<protocol::state::PreKeyRecord>> get_pre_key(
      protocol::state::PreKeyId id) override {
    auto found = records.find(id.value);
    // An unknown id is an error, not an empty result. A found record stays in the map, so reading
    // it does not use it up.
    if (found == records.end()) co_return std::unexpected(SignalProtocolError::invalid_pre_key_id());
    co_return found->second;
  }
  std::map<std::uint32_t, protocol::state::PreKeyRecord> records;
};

class MemorySignedPreKeyStore final : public protocol::SignedPreKeyStore {
 public:
  boost::asio::awaitable<Result<protocol::state::SignedPreKeyRecord>> get_signed_pre_key(
      std::uint32_t id) override {
    auto found = records.find(id);
    if (found == records.end()) {
      co_return std::unexpected(SignalProtocolError::invalid_signed_pre_key_id());
    }
    co_return found->second;
  }
  std::map<std::uint32_t, protocol::state::SignedPreKeyRecord> records;
};

}  // namespace oriel_signal::testing
