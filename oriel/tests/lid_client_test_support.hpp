#pragma once

// A client on a session database in a private temporary folder (behind the failing store
// decorator), on the manual-clock runtime, with recording fakes for the LID query and the
// sender-key device cache. `restart` drops the client and everything unflushed, keeps the
// file and assembles a new client on it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oriel/device_registry/device_port.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "oriel/client/client.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "signal_store/support.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace lid_client_test {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel::lid_pn_cache::LearningSource;
using oriel::store::DeviceInfo;
using oriel::store::DeviceListRecord;
using oriel::usync::UsyncLidMapping;
using oriel_binary::Jid;
using oriel_signal::ProtocolAddress;

inline constexpr const char* kOwnPhone = "15550009999";

inline DeviceListRecord record(std::string user, std::initializer_list<std::uint32_t> ids) {
  DeviceListRecord r;
  r.user = std::move(user);
  for (auto id : ids) r.devices.push_back(DeviceInfo{id, std::nullopt, false});
  r.timestamp = 100;
  return r;
}

inline ProtocolAddress address(const Jid& jid) { return oriel_binary::to_protocol_address<ProtocolAddress>(jid); }

// What the fakes saw and answer.
struct Fakes {
  std::vector<std::vector<Jid>> lid_queries;
  std::vector<UsyncLidMapping> lid_answer;
  bool lid_query_fails = false;
  std::vector<std::pair<std::string, std::uint16_t>> sender_key_invalidations;
  // Set: the A/B properties the LID port answers (else the client's fetched ones).
  std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props;
  // Set: the owned-device lookup recorded and answered with the JIDs asked (else the
  // client's own lookup).
  std::vector<std::vector<Jid>>* owned_lookups = nullptr;
};

// The LID server query answered by the fakes; the rest is the client's own.
struct FakeLids final : oriel::testing::ForwardingLids {
  explicit FakeLids(std::shared_ptr<Fakes> f) : fakes(std::move(f)) {}
  asio::awaitable<LidAnswer> query_lids(std::vector<Jid> jids) override {
    fakes->lid_queries.push_back(std::move(jids));
    if (fakes->lid_query_fails) co_return std::unexpected(oriel::request::IqError::not_connected());
    co_return fakes->lid_answer;
  }
  std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props() override {
    return fakes->ab_props ? fakes->ab_props : oriel::testing::ForwardingLids::ab_props();
  }
  std::shared_ptr<Fakes> fakes;
};

// Records the device invalidations of the sender-key device cache.
struct FakeSenderKeyDevices final : oriel::testing::ForwardingSenderKeyDevices {
  explicit FakeSenderKeyDevices(std::shared_ptr<Fakes> f) : fakes(std::move(f)) {}
  asio::awaitable<void> invalidate_device(std::string user, std::uint16_t device) override {
    fakes->sender_key_invalidations.emplace_back(std::move(user), device);
    co_return;
  }
  std::shared_ptr<Fakes> fakes;
};

// The owned-device lookup switchable to a recorder.
struct FakeDevices final : oriel::testing::ForwardingDevices {
  explicit FakeDevices(std::shared_ptr<Fakes> f) : fakes(std::move(f)) {}
  asio::awaitable<Lookup> get_user_devices_owned(std::vector<Jid> jids) override {
    if (!fakes->owned_lookups) co_return co_await oriel::testing::ForwardingDevices::get_user_devices_owned(std::move(jids));
    fakes->owned_lookups->push_back(jids);
    co_return jids;
  }
  std::shared_ptr<Fakes> fakes;
};

class LidClientTest : public oriel::signal_store::testing::SignalStoreTest {
 protected:
  void SetUp() override {
    auto own = [](oriel::store::Device& d) { d.pn = Jid::pn(kOwnPhone).with_device(1); };
    run(party.persistence->modify_device(own));
    assemble();
  }
  void TearDown() override { drop_client(); }

  void assemble() {
    oriel::testing::LinkedRecord linked{nullptr, party.persistence};
    auto parts = oriel::testing::linked_client_parts(linked, nullptr, rt_.handle());
    auto fakes = fakes_;
    parts.ports.slot<oriel::lid_pn_cache::LidPort>() = std::make_shared<FakeLids>(fakes);
    parts.ports.slot<oriel::sender_key_device_cache::SenderKeyDevicePort>() =
        std::make_shared<FakeSenderKeyDevices>(fakes);
    parts.ports.slot<oriel::device_registry::DevicePort>() = std::make_shared<FakeDevices>(fakes);
    client = Client::assemble(std::move(parts));
  }

  void drop_client() {
    if (!client) return;
    rt_.run_until_idle();
    client->signal_shutdown_sync();
    client.reset();
    rt_.run_until_idle();
  }

  // A new process on the same file.
  void restart() {
    drop_client();
    party.restart();
    assemble();
  }

  oriel::testing::FaultyBackend& store() { return *party.faulty; }
  oriel::signal_store::SignalStoreCache& cache() {
    return *client->service<oriel::signal_store::SignalStoreService>().cache();
  }
  Fakes& fakes() { return *fakes_; }
  void idle() { rt_.run_until_idle(); }
  // Calls `f` as code on the runtime (spawners need it), then runs what it started.
  template <class F>
  void on_runtime(F f) {
    {
      auto inside = rt_.enter();
      f();
    }
    idle();
  }

  bool stored_session(const Jid& jid) { return run(party.sqlite->get_session(std::string(address(jid).as_str())))->has_value(); }
  std::optional<std::string> stored_lid_of(const std::string& pn) {
    auto row = run(party.sqlite->get_pn_mapping(pn));
    if (!row || !*row) return std::nullopt;
    return (*row)->lid;
  }
  std::optional<DeviceListRecord> stored_devices(const std::string& user) { return *run(party.sqlite->get_devices(user)); }

  oriel::signal_store::testing::Party party{rt_, db()};
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::shared_ptr<Client> client;
};

}  // namespace lid_client_test
