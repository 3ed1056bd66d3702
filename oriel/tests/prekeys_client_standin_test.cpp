// Two clients on session databases against the service stand-in with its "encrypt"
// namespace: A's first login uploads its keys, which survive a restart; B sets up a
// session with A's device and A decrypts B's first pre-key message; then the service's
// refusals as the client meets them.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "oriel/device_registry/device_port.hpp"
#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "prekeys/session_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel/testing/forwarding_ports.hpp"

namespace oriel::prekeys::prekeys_client_standin_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::Client;
using oriel_binary::Jid;
using oriel_standin::EncryptService;

using PassResult = std::expected<client::MessageLoopEnd, client::ConnectError>;

// One device's session database and the client on it.
struct Party {
  Party(std::string p, fs::path f) : phone(std::move(p)), file(std::move(f)) {}
  std::string phone;
  fs::path file;
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> sqlite;
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<Client> client;
  std::future<PassResult> pass;
  std::shared_ptr<oriel_standin::StandInConnection> peer;
  Jid device() const { return Jid::pn(phone).with_device(3); }
};

class PreKeyClientStandIn : public ::testing::Test {
 protected:
  PreKeyClientStandIn() {
    std::string tmpl = (fs::temp_directory_path() / "oriel-prekeys-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    standin.add_service(encrypt.as_service());
    standin.set_login_answer(oriel_standin::login_success("100200300@lid", 1'700'000'000));
  }
  ~PreKeyClientStandIn() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // Records the users whose device list would be forgotten, and keeps the lists.
  struct RecordingInvalidations final : oriel::testing::ForwardingDevices {
    explicit RecordingInvalidations(PreKeyClientStandIn& t) : t(t) {}
    asio::awaitable<void> invalidate_user(std::string user) override {
      std::lock_guard lk(t.m);
      t.invalidated.insert(user);
      co_return;
    }
    PreKeyClientStandIn& t;
  };

  // Opens (or reopens) the party's database; a new record is linked to its phone number.
  void open(Party& p) {
    auto opened = run(oriel_sqlite_storage::SqliteStore::open(p.file.string()));
    ASSERT_TRUE(opened) << opened.error().message();
    p.sqlite = *opened;
    auto pm = run(store::PersistenceManager::create(p.sqlite));
    ASSERT_TRUE(pm);
    p.persistence = *pm;
    if (!p.persistence->get_device_snapshot()->device.pn) {
      run(p.persistence->process_command(store::DeviceCommand(store::DeviceCommand::SetPnJid{p.device()})));
      run(p.persistence->process_command(store::DeviceCommand(store::DeviceCommand::SetAppVersion{2, 3000, 1'000'000'001})));
      ASSERT_TRUE(run(p.persistence->flush()));
    }
  }

  // Connects the party's client and waits until it is logged in.
  void connect(Party& p, std::size_t index) {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto parts = oriel::testing::linked_client_parts({nullptr, p.persistence}, factory, rt.handle());
    parts.ports.slot<client::PostLoginPort>() = std::make_shared<oriel::testing::FakePostLogin>();
    parts.ports.slot<device_registry::DevicePort>() = std::make_shared<RecordingInvalidations>(*this);
    p.client = Client::assemble(std::move(parts));
    p.client->state().is_running.store(true);
    auto promise = std::make_shared<std::promise<PassResult>>();
    p.pass = promise->get_future();
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<PassResult>> out) -> asio::awaitable<void> {
      out->set_value(co_await c->core().run_connection_pass());
    };
    auto t = task(p.client, promise);
    {
      auto inside = rt.enter();
      rt.handle()->spawn_detached(std::move(t));
    }
    p.peer = standin.wait_for_connection(index);
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(oriel_standin::eventually([&] { return p.client->state().logged_in.load(); }));
    // Offline delivery is over for this connection (nothing was queued).
    auto inside = rt.enter();
    p.client->service<oriel::prekeys::SessionService>().complete_offline_sync(0);
  }

  // Ends the connection, drops the client and the database handles.
  void close(Party& p) {
    ASSERT_TRUE(p.peer->push_node(oriel_standin::stream_end()));
    ASSERT_EQ(p.pass.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
    // What the background saver would write before the process ends.
    ASSERT_TRUE(run(p.persistence->flush()));
    p.client.reset();
    p.persistence.reset();
    p.sqlite.reset();
  }

  fs::path dir_;
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  EncryptService encrypt;
  oriel_standin::ServiceStandIn standin;
  std::mutex m;
  std::set<std::string> invalidated;
};

TEST_F(PreKeyClientStandIn, FirstLoginUploadThenSessionAndFirstMessage) {
  Party a{"15550001111", dir_ / "a.db"};
  open(a);
  connect(a, 0);
  ASSERT_TRUE(run(a.client->upload_pre_keys_at_login()));
  ASSERT_EQ(encrypt.uploads(a.device()).size(), 1u);
  const auto ids = encrypt.uploads(a.device())[0];
  ASSERT_EQ(ids.size(), 812u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 812u);
  close(a);

  // After a restart the record says where the ids stand and that the server has keys.
  open(a);
  {
    const auto snap = a.persistence->get_device_snapshot();
    EXPECT_EQ(snap->device.next_pre_key_id, 813u);
    EXPECT_EQ(snap->device.first_unupload_pre_key_id, 813u);
    EXPECT_TRUE(snap->device.server_has_prekeys);
  }
  connect(a, 1);
  ASSERT_TRUE(run(a.client->upload_pre_keys_at_login()));
  ASSERT_TRUE(
      run(a.client->service<oriel::prekeys::SessionService>().validate_digest_key()));  // the server's digest matches
  EXPECT_EQ(encrypt.uploads(a.device()).size(), 1u);

  Party b{"15550002222", dir_ / "b.db"};
  open(b);
  connect(b, 2);
  auto ensured = run(b.client->service<oriel::prekeys::SessionService>().ensure_e2e_sessions({a.device()}));
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_EQ(encrypt.bundle(a.device())->one_time.size(), 811u);  // key 1 handed out
  const auto a_address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(a.device());
  EXPECT_TRUE(run(b.sqlite->get_session(std::string(a_address.as_str())))->has_value());  // flushed
  // A second call finds the session and fetches nothing.
  ASSERT_TRUE(run(b.client->service<oriel::prekeys::SessionService>().ensure_e2e_sessions({a.device()})));
  EXPECT_EQ(encrypt.requests("fetch"), 1u);

  signal_store::SignalProtocolStoreAdapter b_stores(
      {b.persistence->device(), b.client->service<oriel::signal_store::SignalStoreService>().cache(), nullptr});
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  auto sent = run(oriel_signal::protocol::session_cipher::message_encrypt(text, a_address, b_stores.session_store,
                                                                          b_stores.identity_store));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(std::holds_alternative<oriel_signal::protocol::PreKeySignalMessage>(*sent));

  signal_store::SignalProtocolStoreAdapter a_stores(
      {a.persistence->device(), a.client->service<oriel::signal_store::SignalStoreService>().cache(), nullptr});
  oriel_signal::crypto::OsRandom rng;
  const auto b_address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(b.device());
  auto got = run(oriel_signal::protocol::session_cipher::message_decrypt(*sent, b_address, a_stores.session_store,
                                                                         a_stores.identity_store, a_stores.pre_key_store,
                                                                         a_stores.signed_pre_key_store, rng));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->plaintext, text);
  ASSERT_TRUE(got->pre_key_id);
  EXPECT_EQ(got->pre_key_id->value, 1u);
  close(b);
  close(a);
  EXPECT_TRUE(oriel_standin::eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
}

TEST_F(PreKeyClientStandIn, RefusalsAsTheClientMeetsThem) {
  Party a{"15550003333", dir_ / "a.db"};
  open(a);
  connect(a, 0);
  const auto record = [&] { return a.persistence->get_device_snapshot()->device; };

  // 500 on the first upload: the ids it offered are never offered again.
  encrypt.script("upload", 500);
  EXPECT_FALSE(run(a.client->upload_pre_keys_at_login()));
  EXPECT_EQ(record().first_unupload_pre_key_id, 813u);
  EXPECT_FALSE(record().server_has_prekeys);
  ASSERT_TRUE(run(a.client->upload_pre_keys_at_login()));
  ASSERT_EQ(encrypt.uploads(a.device()).size(), 2u);
  EXPECT_EQ(encrypt.uploads(a.device())[1].front(), 813u);

  // 404 on the digest: the bundle is uploaded again.
  encrypt.script("digest", 404);
  ASSERT_TRUE(run(a.client->service<oriel::prekeys::SessionService>().validate_digest_key()));
  EXPECT_EQ(encrypt.uploads(a.device()).size(), 3u);

  // 409 on a rotation: refused, the current signed pre-key stays in use.
  const std::uint32_t signed_id = record().signed_pre_key_id;
  encrypt.script("rotate", 409);
  EXPECT_FALSE(run(a.client->service<oriel::prekeys::SessionService>().rotate_signed_pre_key_inner()));
  EXPECT_EQ(record().signed_pre_key_id, signed_id);
  ASSERT_TRUE(run(a.client->service<oriel::prekeys::SessionService>().rotate_signed_pre_key_inner()));
  EXPECT_EQ(record().signed_pre_key_id, signed_id + 1);

  // 406 for one device of a fetch: no session, that user's device list is forgotten; 406
  // for the whole fetch fails the call and forgets every requested user's list.
  const Jid gone = Jid::pn("15550009999").with_device(2);
  ASSERT_TRUE(run(a.client->service<oriel::prekeys::SessionService>().ensure_e2e_sessions({gone})));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(invalidated, std::set<std::string>{"15550009999"});
    invalidated.clear();
  }
  encrypt.script("fetch", 406);
  const Jid other = Jid::pn("15550008888").with_device(1);
  auto failed = run(a.client->service<oriel::prekeys::SessionService>().ensure_e2e_sessions({gone, other}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_device_unregistered(failed.error()));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(invalidated, (std::set<std::string>{"15550009999", "15550008888"}));
  }
  close(a);
}

}  // namespace
}  // namespace oriel::prekeys::prekeys_client_standin_test
