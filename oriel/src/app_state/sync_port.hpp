#pragma once

// SyncPort: what the login sequence and the server's dirty bits ask of the app-state
// subsystem: batched syncs of named collections for one connection, the bootstrap gate,
// and the reports of a sync that failed or stranded.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state/sync_types.hpp"
#include "oriel_core/error.hpp"

namespace oriel::app_state {

class SyncPort {
 public:
  using Outcome = std::expected<BatchedSyncOutcome, oriel_core::Error>;

  virtual ~SyncPort() = default;

  // Syncs `collections` for the scope's connection (and by its deadline, when it has one);
  // an error ends the run and drops the partial outcome.
  virtual boost::asio::awaitable<Outcome> sync_collections_batched(std::vector<std::string> collections,
                                                                   SyncScope scope) = 0;
  // Whether a sync needs the phone's app-state key share: the first sync of a login then
  // waits up to 10 s for it unless a key is stored.
  virtual bool awaits_key() const = 0;
  // Settles the bootstrap gate for the scope's connection: `incomplete` keeps it armed,
  // else it is disarmed. A retired or older connection leaves the gate alone.
  virtual void settle_bootstrap(SyncScope scope, bool incomplete) = 0;
  // Whether the account's initial sync still has to run or finish (read at login).
  virtual bool bootstrap_armed() const = 0;
  // Arms the gate for the connection after the current one (a fresh link).
  virtual void arm_bootstrap() = 0;
  // A key share stored these keys: a request for them may go out again at once.
  virtual void key_share_stored(std::span<const std::vector<std::uint8_t>> key_ids) = 0;
  // Raises the app-state-sync-failed event for an outcome (`after_connected`: Connected was
  // already published on this connection).
  virtual void dispatch_sync_failed(const BatchedSyncOutcome& outcome, bool after_connected) = 0;
  // Reports a background sync's result and schedules its retries, unless the scope's
  // connection is gone; `incomplete`: the initial sync is known unfinished already.
  virtual void report_background_sync_stranded(std::string_view label, SyncScope scope,
                                               const std::vector<std::string>& collections, bool incomplete,
                                               const Outcome& result) = 0;
  // Re-syncs the named collections for connection `generation` after a dirty bit; ends
  // when the sync did.
  virtual boost::asio::awaitable<void> resync(std::vector<std::string> collections, std::uint64_t generation) = 0;
};

// A sync that logs every call and syncs nothing, refuses nothing and needs no key; its gate
// is never armed. A base for ports that record one call.
class NoAppStateSync : public SyncPort {
 public:
  boost::asio::awaitable<Outcome> sync_collections_batched(std::vector<std::string> collections,
                                                           SyncScope scope) override;
  bool awaits_key() const override { return false; }
  void settle_bootstrap(SyncScope scope, bool incomplete) override;
  bool bootstrap_armed() const override { return false; }
  void arm_bootstrap() override {}
  void key_share_stored(std::span<const std::vector<std::uint8_t>>) override {}
  void dispatch_sync_failed(const BatchedSyncOutcome& outcome, bool after_connected) override;
  void report_background_sync_stranded(std::string_view label, SyncScope scope,
                                       const std::vector<std::string>& collections, bool incomplete,
                                       const Outcome& result) override;
  boost::asio::awaitable<void> resync(std::vector<std::string> collections, std::uint64_t generation) override;
};

}  // namespace oriel::app_state
