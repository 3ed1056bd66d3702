#pragma once

// Test access to the app-state service's steps: the processor, the sync registry, one
// collection's sync, a reservation and the bootstrap gate word.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state_service.hpp"

namespace oriel::testing {

class AppStateServicePeer {
 public:
  // The service's processor, made on the first call.
  static oriel_appstate::AppStateProcessor& processor(app_state::AppStateService& service) {
    return service.processor();
  }
  static app_state::SyncInFlight& in_flight(app_state::AppStateService& service) { return service.in_flight(); }
  // One collection brought up to date; the caller holds it in the registry.
  static boost::asio::awaitable<std::expected<app_state::SyncOutcome, oriel_core::Error>> process_app_state_sync_task(
      app_state::AppStateService& service, oriel_appstate::PatchName name, bool full_sync) {
    return service.process_app_state_sync_task(name, full_sync);
  }
  // The collection's guard; else whether the wait for its holder gave up (true) or an
  // equivalent sync holds it and no wait was asked for (false).
  static boost::asio::awaitable<std::expected<app_state::SyncInFlight::Guard, bool>> reserve_for_sync(
      app_state::AppStateService& service, oriel_appstate::PatchName name, app_state::SyncScope scope, bool wait) {
    return service.reserve_for_sync(name, scope, wait);
  }
  // Bits 63..1 a connection generation, bit 0 armed.
  static std::uint64_t bootstrap_gate_word(const app_state::AppStateService& service) {
    return service.bootstrap_gate_word();
  }
};

}  // namespace oriel::testing
