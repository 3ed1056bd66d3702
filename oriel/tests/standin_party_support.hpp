#pragma once
// A client on its own session database, linked to a number of the service stand-in's
// directory (an account identity, phone-number and LID JIDs), connected over the stand-in's
// TLS WebSocket, logged in, with its pre-keys uploaded and its bundle served under the LID
// form too. Shared by the end-to-end tests that run several clients against one stand-in
// (and, for a client's own bundle, by the receive benchmark).
// Drive it from the test's thread; the runtime and stand-in outlive the party's client.

#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_proto/message.pb.hpp"
#include "oriel/client/client.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_signal/protocol/state/bundle.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel/testing/forwarding_devices.hpp"

namespace oriel::testing {

// A message carrying just `t`.
inline oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

// The bundle a peer opens a session with from `client`'s device record, for its device
// number `device` (signed pre-key only, no one-time key).
inline oriel_signal::protocol::state::PreKeyBundle signed_bundle_of(const client::Client& client, std::uint16_t device) {
  const auto& d = client.device_snapshot()->device;
  oriel_signal::protocol::state::PreKeyBundle bundle;
  bundle.registration_id = d.registration_id;
  bundle.device_id = oriel_signal::DeviceId{device};
  bundle.signed_pre_key_id = d.signed_pre_key_id;
  bundle.signed_pre_key_public = d.signed_pre_key.public_key;
  bundle.signed_pre_key_signature.assign(d.signed_pre_key_signature.begin(), d.signed_pre_key_signature.end());
  bundle.identity_key = d.identity_key.public_key;
  return bundle;
}

// The client's own registry, except that no user's device list is forgotten: the phones
// have no keys at the stand-in, and their 406 must not drop the lists.
struct KeepDeviceLists final : oriel::testing::ForwardingDevices {
  boost::asio::awaitable<void> invalidate_user(std::string) override { co_return; }
};

struct StandInParty {
  std::shared_ptr<client::Client> client;
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> sqlite;
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<oriel_standin::StandInConnection> peer;
  oriel_binary::Jid device;
  // The client's Signal stores, for a test that opens what the party was sent itself; set
  // when asked for (StandInPartyOptions::signal_stores).
  std::unique_ptr<signal_store::SignalProtocolStoreAdapter> stores;
  // Set once the connection pass returned.
  std::future<void> pass;

  ~StandInParty() {
    if (client) client->signal_shutdown_sync();
    if (pass.valid()) pass.wait_for(std::chrono::seconds(10));
  }
};

// What the client is told about its offline backlog once logged in.
enum class OfflineBacklog {
  Untouched,     // nothing: the stand-in's end-of-offline marker (if any) ends it
  Ended,         // the client is told at once that the (empty) backlog has ended
  EndedAndLive,  // likewise, and the drain is waited for until the client receives live
};

struct StandInPartyOptions {
  std::string pn{};
  std::string lid{};
  std::uint16_t device = 3;
  // An account identity in the record (without it no pre-key message can be sent).
  bool with_account = true;
  // The record's LID JID, and the bundle served under the LID form.
  bool with_lid = true;
  // The LID-form bundle keeps the one-time keys of the phone-number form. Off, it has none:
  // a key handed out under both forms would be used twice.
  bool lid_bundle_one_time_keys = false;
  bool signal_stores = false;
  OfflineBacklog offline = OfflineBacklog::Untouched;
  // The backend the persistence runs over, made from the session database (by default the
  // database itself).
  std::function<std::shared_ptr<store::Backend>(std::shared_ptr<oriel_sqlite_storage::SqliteStore>)> backend{};
  // Changes the client's parts after the defaults above, before assembly.
  std::function<void(client::ClientParts&)> customize{};
  // Runs on the assembled client before its connection pass starts.
  std::function<void(client::Client&)> before_run{};
};

// Opens (or reopens) `dir`/<pn>.<device>, connects connection number `index` of `standin`
// and waits for its login, then goes on as `options` say. The failed step, if one fails.
inline std::expected<std::shared_ptr<StandInParty>, std::string> open_standin_party(
    oriel_core::runtime::MultiThreadRuntime& rt, oriel_standin::ServiceStandIn& standin,
    oriel_standin::EncryptService& encrypt, const std::filesystem::path& dir, std::size_t index,
    StandInPartyOptions options) {
  namespace asio = boost::asio;
  using oriel_binary::Jid;
  using Failed = std::unexpected<std::string>;
  const std::string name = options.pn + "." + std::to_string(options.device);
  auto p = std::make_shared<StandInParty>();
  p->device = Jid::pn(options.pn).with_device(options.device);
  const Jid lid_device = Jid::lid(options.lid).with_device(options.device);
  auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir / name).string()));
  if (!opened) return Failed(name + ": the session database did not open: " + opened.error().message());
  p->sqlite = *opened;
  std::shared_ptr<store::Backend> backend = p->sqlite;
  if (options.backend) backend = options.backend(p->sqlite);
  auto persistence = rt.block_on(store::PersistenceManager::create(backend));
  if (!persistence) return Failed(name + ": no persistence: " + persistence.error().message());
  p->persistence = *persistence;
  using C = store::DeviceCommand;
  rt.block_on(p->persistence->process_command(C(C::SetPnJid{p->device})));
  if (options.with_lid) rt.block_on(p->persistence->process_command(C(C::SetLidJid{lid_device})));
  rt.block_on(p->persistence->process_command(C(C::SetAppVersion{2, 3000, 1'000'000'001})));
  if (options.with_account) {
    oriel_proto::ADVSignedDeviceIdentity account;
    account.details = std::vector<std::uint8_t>{1, 2, 3};
    account.account_signature = std::vector<std::uint8_t>(64, 7);
    rt.block_on(p->persistence->process_command(C(C::SetAccount{account})));
  }

  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = standin.url();
  settings.ca_bundle_path = standin.ca_file();
  client::ClientParts parts;
  parts.runtime = rt.handle();
  parts.persistence_manager = p->persistence;
  parts.transport_factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  parts.http_client = oriel_http_client::BlockingHttpClient::create();  // the stored version is fresh
  parts.ports.slot<client::PostLoginPort>() = std::make_shared<oriel::testing::FakePostLogin>();
  parts.ports.slot<device_registry::DevicePort>() = std::make_shared<KeepDeviceLists>();
  if (options.customize) options.customize(parts);
  p->client = client::Client::assemble(std::move(parts));
  if (options.before_run) options.before_run(*p->client);
  p->client->state().is_running.store(true);

  auto promise = std::make_shared<std::promise<void>>();
  p->pass = promise->get_future();
  auto task = [](std::shared_ptr<client::Client> c, std::shared_ptr<std::promise<void>> pr) -> asio::awaitable<void> {
    (void)co_await c->run_connection_pass();
    pr->set_value();
  }(p->client, promise);
  {
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(task));
  }
  p->peer = standin.wait_for_connection(index);
  if (!p->peer || !p->peer->wait_for_handshake()) return Failed(name + ": no handshake at the stand-in");
  if (!oriel_standin::eventually([&] { return p->client->state().logged_in.load(); })) return Failed(name + ": no login");
  switch (options.offline) {
    case OfflineBacklog::Untouched:
      break;
    case OfflineBacklog::Ended: {
      auto inside = rt.enter();
      p->client->complete_offline_sync(0);
      break;
    }
    case OfflineBacklog::EndedAndLive:
      // The ended flag is set first: the default hook sets it only after the tail commit
      // has been started, which may then not see it and leave the drain on.
      p->client->state().offline_sync_ended.store(true);
      rt.block_on(p->client->finish_offline_delivery(0));
      if (!oriel_standin::eventually([&] { return p->client->state().offline_sync_completed.load(); })) {
        return Failed(name + ": the offline sync did not complete");
      }
      if (!oriel_standin::eventually([&] { return !p->client->receive_pipeline()->batcher().is_active(); })) {
        return Failed(name + ": the offline drain stayed on");
      }
      break;
  }
  p->client->publish_connected();
  if (!rt.block_on(p->client->upload_pre_keys_at_login())) return Failed(name + ": the pre-keys were not uploaded");
  if (options.with_lid) {
    auto bundle = encrypt.bundle(p->device);
    if (!bundle) return Failed(name + ": the stand-in holds no bundle");
    if (!options.lid_bundle_one_time_keys) bundle->one_time.clear();
    encrypt.put_bundle(lid_device, std::move(*bundle));
  }
  if (options.signal_stores) {
    p->stores = std::make_unique<signal_store::SignalProtocolStoreAdapter>(signal_store::AdapterHandles{
        p->persistence->device(), p->client->service<oriel::signal_store::SignalStoreService>().cache(), nullptr});
  }
  return p;
}

// open_standin_party with the defaults and `before_run`; none when a step failed.
inline std::shared_ptr<StandInParty> connect_standin_party(
    oriel_core::runtime::MultiThreadRuntime& rt, oriel_standin::ServiceStandIn& standin,
    oriel_standin::EncryptService& encrypt, const std::filesystem::path& dir, std::size_t index, const std::string& pn,
    const std::string& lid, std::uint16_t device, const std::function<void(client::Client&)>& before_run = {}) {
  StandInPartyOptions options;
  options.pn = pn;
  options.lid = lid;
  options.device = device;
  options.before_run = before_run;
  auto made = open_standin_party(rt, standin, encrypt, dir, index, std::move(options));
  return made ? *made : nullptr;
}

// The parties of one test against one stand-in: their session databases in a fresh folder
// (removed at the end), connection numbers in the order they connect, and all of them shut
// down together before any is waited for. Declare it after the runtime, the stand-in and
// the encrypt service, so that it goes first.
class StandInParties {
 public:
  StandInParties(oriel_core::runtime::MultiThreadRuntime& rt, oriel_standin::ServiceStandIn& standin,
                 oriel_standin::EncryptService& encrypt, const std::string& tag)
      : rt_(rt), standin_(standin), encrypt_(encrypt) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("oriel-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder for " + tag);
    dir_ = tmpl;
  }
  StandInParties(const StandInParties&) = delete;
  StandInParties& operator=(const StandInParties&) = delete;
  ~StandInParties() {
    for (auto& p : parties_) p->client->signal_shutdown_sync();
    parties_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The next connection's party; a failed step throws std::runtime_error naming it, which a
  // test body reports as its failure.
  std::shared_ptr<StandInParty> connect(StandInPartyOptions options) {
    auto made = open_standin_party(rt_, standin_, encrypt_, dir_, connections_++, std::move(options));
    if (!made) throw std::runtime_error(made.error());
    parties_.push_back(*made);
    return *made;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  oriel_core::runtime::MultiThreadRuntime& rt_;
  oriel_standin::ServiceStandIn& standin_;
  oriel_standin::EncryptService& encrypt_;
  std::filesystem::path dir_;
  std::size_t connections_ = 0;
  std::vector<std::shared_ptr<StandInParty>> parties_;
};

}  // namespace oriel::testing
