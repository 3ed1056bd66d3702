#pragma once
// The app-state service alone on the fake context (virtual time), on a usable connection
// of generation 2, with no media, device, session or peer-send port and a key port the
// test wakes.

#include "app_state/app_state_service.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "own_device/app_state_key_port.hpp"

namespace oriel::app_state::testing {

struct FakeKeys final : own_device::AppStateKeyPort {
  oriel_core::sync::Notify shared;
  bool app_state_key_shared() const override { return false; }
  oriel_core::sync::Notify::Listener listen_app_state_key() override { return shared.listen(); }
};

struct ServiceOnFakeContext {
  ServiceOnFakeContext() {
    auto& s = ctx.state();
    s.is_running = true;
    s.socket_ready = true;
    s.logged_in = true;
    s.connection_generation = 2;
    s.login_generation = 2;
  }

  oriel::testing::FakeClientContext ctx;
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  client::PortSlot<own_device::AppStateKeyPort> key_slot{keys};
  client::PortSlot<media::MediaPort> media;
  client::PortSlot<device_registry::DevicePort> devices;
  client::PortSlot<prekeys::SessionPort> sessions;
  client::PortSlot<send::PeerSendPort> peer_sends;
  client::PortSlot<presence::PresencePort> presence;
  client::PortSlot<history_sync::HistorySyncPort> history;
  AppStateService service{ctx,
                          AppStateService::Needs{media, key_slot, devices, sessions, peer_sends, presence, history}};
};

}  // namespace oriel::app_state::testing
