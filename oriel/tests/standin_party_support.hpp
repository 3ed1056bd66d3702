#pragma once
// A client on its own session database, linked to a number of the service stand-in's
// directory (an account identity, phone-number and LID JIDs), connected over the stand-in's
// TLS WebSocket, logged in, with its pre-keys uploaded and its bundle served under the LID
// form too. Shared by the end-to-end tests that run several clients against one stand-in
// (and, for a client's own bundle, by the receive benchmark).
// Drive it from the test's thread; the runtime and stand-in outlive the party's client.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client.hpp"
#include "oriel/groups/group_send_branch.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_signal/protocol/state/bundle.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel::testing {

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

struct StandInParty {
  std::shared_ptr<client::Client> client;
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<oriel_standin::StandInConnection> peer;
  oriel_binary::Jid device;
  // Set once the connection pass returned.
  std::future<void> pass;

  ~StandInParty() {
    if (client) client->signal_shutdown_sync();
    if (pass.valid()) pass.wait_for(std::chrono::seconds(10));
  }
};

// Opens (or reopens) `dir`/<pn>.<device>, connects connection number `index` of `standin`
// and waits for its login. `customize` may change the client's hooks before assembly.
inline std::shared_ptr<StandInParty> connect_standin_party(
    oriel_core::runtime::MultiThreadRuntime& rt, oriel_standin::ServiceStandIn& standin,
    oriel_standin::EncryptService& encrypt, const std::filesystem::path& dir, std::size_t index, const std::string& pn,
    const std::string& lid, std::uint16_t device, const std::function<void(client::Client&)>& before_run = {}) {
  namespace asio = boost::asio;
  using oriel_binary::Jid;
  auto p = std::make_shared<StandInParty>();
  p->device = Jid::pn(pn).with_device(device);
  auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open((dir / (pn + "." + std::to_string(device))).string()));
  if (!opened) return nullptr;
  auto persistence = rt.block_on(store::PersistenceManager::create(*opened));
  if (!persistence) return nullptr;
  p->persistence = *persistence;
  using C = store::DeviceCommand;
  rt.block_on(p->persistence->process_command(C(C::SetPnJid{p->device})));
  rt.block_on(p->persistence->process_command(C(C::SetLidJid{Jid::lid(lid).with_device(device)})));
  rt.block_on(p->persistence->process_command(C(C::SetAppVersion{2, 3000, 1'000'000'001})));
  oriel_proto::ADVSignedDeviceIdentity account;
  account.details = std::vector<std::uint8_t>{1, 2, 3};
  account.account_signature = std::vector<std::uint8_t>(64, 7);
  rt.block_on(p->persistence->process_command(C(C::SetAccount{account})));

  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = standin.url();
  settings.ca_bundle_path = standin.ca_file();
  client::ClientParts parts;
  parts.runtime = rt.handle();
  parts.persistence_manager = p->persistence;
  parts.transport_factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  parts.http_client = oriel_http_client::BlockingHttpClient::create();  // the stored version is fresh
  parts.hooks.start_post_login = [](const std::shared_ptr<client::Client>&, std::optional<Jid>, std::uint64_t) {};
  // The phones have no keys at the stand-in: their 406 must not drop the device lists.
  parts.hooks.invalidate_device_cache = [](std::shared_ptr<client::Client>, std::string) -> asio::awaitable<void> {
    co_return;
  };
  parts.hooks.send_group_branch = &groups::send_group_branch;
  p->client = client::Client::assemble(std::move(parts));
  if (before_run) before_run(*p->client);
  p->client->is_running.store(true);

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
  if (!p->peer || !p->peer->wait_for_handshake()) return nullptr;
  if (!oriel_standin::eventually([&] { return p->client->logged_in.load(); })) return nullptr;
  p->client->publish_connected();
  if (!rt.block_on(p->client->upload_pre_keys_at_login())) return nullptr;
  // The bundle under the LID form too, without one-time keys: a key handed out under both
  // forms would be used twice.
  auto bundle = encrypt.bundle(p->device);
  if (!bundle) return nullptr;
  bundle->one_time.clear();
  encrypt.put_bundle(Jid::lid(lid).with_device(device), std::move(*bundle));
  return p;
}

}  // namespace oriel::testing
