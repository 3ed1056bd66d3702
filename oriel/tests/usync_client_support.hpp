// Clients for the device-lookup tests: a linked record on a real session database in a
// private folder, connected to the service stand-in with its account directory, and the
// registry binding (LID-PN cache, topology, registry cache over the same database) that
// records what the cleanup steps were asked to do.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "device_registry/device_service.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/testing/linked_client.hpp"
#include "device_registry/device_sync_host.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "oriel/testing/fake_ports.hpp"

namespace usync_client {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel::device_topology::DeviceRegistryCache;
using oriel::device_topology::DeviceTopology;
using oriel::lid_pn_cache::LidPnCache;
using oriel::lid_pn_cache::LidPnPair;
using oriel_binary::Jid;

// The registry binding over one client's session database.
class TestHost final : public oriel::device_registry::DeviceSyncHost {
 public:
  TestHost(std::shared_ptr<oriel::store::Backend> backend, std::shared_ptr<oriel_core::runtime::Runtime> rt)
      : backend_(std::move(backend)), rt_(std::move(rt)) {
    lid_pn_->attach_topology(topology_);
  }

  oriel::device_registry::RegistryParts registry_parts() override { return {lid_pn_, registry_, backend_}; }

  asio::awaitable<void> learn_lid_pn_mappings_batch_guarded(std::vector<LidPnPair> pairs,
                                                            oriel::lid_pn_cache::LearningSource source, bool,
                                                            const LidPnCache::MutationGuard& guard) override {
    auto batch = co_await oriel::lid_pn_cache::record_lid_pn_batch_in_memory_guarded(lid_pn_, std::move(pairs), source,
                                                                                   guard);
    if (batch.entries.empty()) co_return;
    // Written after the caller let go of its locks (the move takes the registry lock).
    auto persist = oriel::device_registry::persist_and_migrate_lid_pn_batch(
        registry_parts(), std::move(batch.entries), std::move(batch.migrate_flags), no_signal_move());
    rt_->spawn_detached([](auto p) -> asio::awaitable<void> { (void)co_await std::move(p); }(std::move(persist)));
  }

  asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid, std::string pn, oriel::lid_pn_cache::LearningSource source) override {
    auto outcome = co_await oriel::lid_pn_cache::record_lid_pn_in_memory(lid_pn_, lid, pn, source);
    if (outcome.kind != oriel::lid_pn_cache::LidPnRecordOutcome::Kind::Recorded) {
      co_return std::expected<void, oriel_core::Error>();
    }
    co_return co_await oriel::device_registry::persist_and_migrate_lid_pn(registry_parts(), std::move(*outcome.entry),
                                                                          outcome.migrate, no_signal_move());
  }

  asio::awaitable<void> clear_device_record(std::string user, oriel::store::DeviceListRecord record) override {
    {
      std::lock_guard lk(m);
      cleared.push_back(user);
    }
    co_await delete_sessions_for_devices(user, oriel::device_registry::companion_removal_list(record));
  }
  asio::awaitable<void> delete_sessions_for_devices(std::string user, std::vector<std::uint16_t> devices) override {
    std::lock_guard lk(m);
    for (auto d : devices) deleted_sessions.emplace_back(user, d);
    co_return;
  }
  asio::awaitable<std::expected<void, oriel::store::StoreError>> delete_sender_key_rows_for_device(
      std::string user, std::uint16_t device) override {
    {
      std::lock_guard lk(m);
      deleted_sender_keys.emplace_back(user, device);
    }
    if (fail_sender_key_cleanup) {
      co_return std::unexpected(oriel::store::StoreError::io(oriel_core::Error("disk full")));
    }
    co_return std::expected<void, oriel::store::StoreError>();
  }

  std::shared_ptr<LidPnCache> lid_pn() const { return lid_pn_; }
  std::shared_ptr<DeviceTopology> topology() const { return topology_; }

  std::mutex m;
  std::vector<std::string> cleared;
  std::vector<std::pair<std::string, std::uint16_t>> deleted_sessions;
  std::vector<std::pair<std::string, std::uint16_t>> deleted_sender_keys;
  bool fail_sender_key_cleanup = false;

 private:
  static oriel::device_registry::SignalMigration no_signal_move() {
    return [](std::string, std::string) -> asio::awaitable<void> { co_return; };
  }

  std::shared_ptr<oriel::store::Backend> backend_;
  std::shared_ptr<oriel_core::runtime::Runtime> rt_;
  std::shared_ptr<DeviceTopology> topology_ = DeviceTopology::create();
  std::shared_ptr<LidPnCache> lid_pn_ =
      LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  std::shared_ptr<DeviceRegistryCache> registry_ =
      DeviceRegistryCache::from_config(oriel::cache_config::CacheConfig{}, topology_);
};

inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One account's client: its own session database, logged in at the stand-in.
struct LinkedClient {
  std::shared_ptr<Client> client;
  std::shared_ptr<TestHost> host;
  std::shared_ptr<oriel::store::Backend> store;
  std::shared_ptr<oriel_standin::StandInConnection> peer;
};

class UsyncClientTest : public ::testing::Test {
 protected:
  UsyncClientTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oriel-usync-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }
  // The clients end here, before any member goes: the ports a derived fixture gives them
  // (configure) use its members.
  void TearDown() override {
    for (auto& c : clients_) {
      c.client->signal_shutdown_sync();
    }
    for (auto& f : passes_) f.wait_for(std::chrono::seconds(10));
    clients_.clear();
  }
  ~UsyncClientTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A client for the account `pn` (device 3) with `lid` on its record, connected and
  // logged in; `peer_index` is its connection's index at the stand-in.
  LinkedClient connect(const std::string& pn, const std::string& lid, std::size_t peer_index) {
    auto path = (dir_ / (pn + ".db")).string();
    auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(path));
    if (!opened) throw std::runtime_error(opened.error().chain_text());
    std::shared_ptr<oriel::store::Backend> store = *opened;
    auto pm = rt.block_on(oriel::store::PersistenceManager::create(store));
    if (!pm) throw std::runtime_error(pm.error().message());
    oriel::testing::LinkedRecord record{nullptr, *pm};
    rt.block_on(record.persistence->process_command(
        oriel::store::DeviceCommand(oriel::store::DeviceCommand::SetPnJid{Jid::pn(pn).with_device(3)})));
    rt.block_on(record.persistence->process_command(
        oriel::store::DeviceCommand(oriel::store::DeviceCommand::SetLidJid{Jid::lid(lid).with_device(3)})));
    rt.block_on(record.persistence->process_command(
        oriel::store::DeviceCommand(oriel::store::DeviceCommand::SetAppVersion{2, 3000, 1'000'000'001})));
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto parts = oriel::testing::linked_client_parts(record, factory, rt.handle());
    parts.ports.slot<oriel::client::PostLoginPort>() = std::make_shared<oriel::testing::FakePostLogin>();
    configure(parts);
    LinkedClient out;
    out.client = Client::assemble(std::move(parts));
    out.store = store;
    out.host = std::make_shared<TestHost>(store, rt.handle());
    out.client->service<oriel::device_registry::DeviceService>().set_device_sync_host(out.host);
    out.client->state().is_running.store(true);
    auto promise = std::make_shared<std::promise<void>>();
    passes_.push_back(promise->get_future());
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
      (void)co_await c->core().run_connection_pass();
      p->set_value();
    }(out.client, promise);
    {
      auto inside = rt.enter();
      rt.handle()->spawn_detached(std::move(task));
    }
    out.peer = standin.wait_for_connection(peer_index);
    if (!out.peer || !out.peer->wait_for_handshake()) throw std::runtime_error("no connection");
    if (!eventually([&] { return out.client->state().logged_in.load(); })) throw std::runtime_error("no login");
    out.client->core().publish_connected();  // the post-login sequence's last step
    clients_.push_back(out);
    return out;
  }

  // Hooks and ports a test wants on every client it connects.
  virtual void configure(oriel::client::ClientParts&) {}

  // Pushes `node` to the client and hands the node it received to the device routing.
  // Pushes `node` to the client and waits until the client has handled and acknowledged it
  // (the stand-in records the ack under the notification's id).
  bool deliver(const LinkedClient& c, const oriel_binary::Node& node) {
    const std::string id = oriel_binary::node_value_to_string(*node.attrs.get("id"));
    const auto acked = [&] {
      for (const auto& ack : directory.acks()) {
        const auto* v = ack.attrs.get("id");
        if (v && oriel_binary::node_value_to_string(*v) == id) return true;
      }
      return false;
    };
    if (!c.peer->push_node(node)) return false;
    return eventually(acked);
  }

  template <class T>
  auto run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::ServiceStandIn standin;

 private:
  std::filesystem::path dir_;
  std::vector<LinkedClient> clients_;
  std::vector<std::future<void>> passes_;
};

}  // namespace usync_client
