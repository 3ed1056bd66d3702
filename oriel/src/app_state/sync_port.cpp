#include "app_state/sync_port.hpp"

#include "oriel_core/log.hpp"

namespace oriel::app_state {

namespace {
auto port_log() { return oriel_core::log::logger("oriel::app_state"); }
}  // namespace

boost::asio::awaitable<SyncPort::Outcome> NoAppStateSync::sync_collections_batched(std::vector<std::string> collections,
                                                                                   SyncScope) {
  port_log()->debug("app-state sync of {} collections not run", collections.size());
  co_return BatchedSyncOutcome{};
}

void NoAppStateSync::settle_bootstrap(SyncScope scope, bool incomplete) {
  port_log()->debug("bootstrap gate of gen={} not settled (incomplete={})", scope.generation, incomplete);
}

void NoAppStateSync::dispatch_sync_failed(const BatchedSyncOutcome&, bool) {
  port_log()->debug("app-state sync failure not reported");
}

void NoAppStateSync::report_background_sync_stranded(std::string_view label, SyncScope,
                                                     const std::vector<std::string>&, bool, const Outcome&) {
  port_log()->debug("{} not reported", label);
}

boost::asio::awaitable<void> NoAppStateSync::resync(std::vector<std::string> collections, std::uint64_t generation) {
  port_log()->debug("app-state re-sync of {} collection(s) for gen={} not run", collections.size(), generation);
  co_return;
}

}  // namespace oriel::app_state
