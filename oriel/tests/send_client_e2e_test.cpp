// One-to-one sends between clients on session databases through the service stand-in:
// A (with its companion A2) sends to B's phone-number JID, the relay hands each device its
// <enc>, and the test decrypts them with B's and A2's Signal stores directly (no receive
// pipeline yet). Then the memoised device set, a device added by notification, the
// own-device key share and its refusal for another account, and the bad-input table.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "oriel/client/client.hpp"
#include "oriel/reporting_token/reporting_token.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_standin/account_directory.hpp"
#include "oriel_standin/encrypt_service.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel::send {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;

const std::string kA = "15550001111", kALid = "800000001";
const std::string kB = "15550002222", kBLid = "800000002";

struct Party {
  std::shared_ptr<Client> client;
  std::shared_ptr<oriel_sqlite_storage::SqliteStore> sqlite;
  std::shared_ptr<store::PersistenceManager> persistence;
  std::shared_ptr<oriel_standin::StandInConnection> peer;
  Jid device;
  std::unique_ptr<signal_store::SignalProtocolStoreAdapter> stores;
};

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

const std::vector<std::uint8_t>& bytes_of(const Node& n) {
  return std::get<std::vector<std::uint8_t>>(*n.content);
}

oriel_proto::Message text(std::string t) {
  oriel_proto::Message m;
  m.text = std::move(t);
  return m;
}

// The <to> entries of a direct stanza: device text -> enc type.
std::map<std::string, std::string> participant_types(const Node& stanza) {
  std::map<std::string, std::string> out;
  const Node* list = stanza.get_optional_child("participants");
  if (!list || !list->children()) return out;
  for (const Node& to : *list->children()) out[attr(to, "jid")] = attr(*to.get_optional_child("enc"), "type");
  return out;
}

class SendClientE2E : public ::testing::Test {
 protected:
  SendClientE2E() {
    std::string tmpl = (fs::temp_directory_path() / "oriel-send-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    directory.add_account(kA, kALid, 11);
    directory.link_companion(kA, 3);
    directory.link_companion(kA, 4);
    directory.add_account(kB, kBLid, 22);
    directory.link_companion(kB, 3);
    standin.add_service(relay.service());
    standin.add_service(encrypt.as_service());
    standin.add_service(directory.service());
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
  }
  ~SendClientE2E() override {
    for (auto& p : parties_) p->client->signal_shutdown_sync();
    for (auto& f : passes_) f.wait_for(std::chrono::seconds(10));
    parties_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  // A client for (pn, lid, device) with an account identity, logged in, keys uploaded,
  // attached to the relay; its bundle is served under the LID form as well.
  std::shared_ptr<Party> connect(const std::string& pn, const std::string& lid, std::uint16_t device,
                                 bool with_account = true) {
    auto p = std::make_shared<Party>();
    p->device = Jid::pn(pn).with_device(device);
    auto opened = run(oriel_sqlite_storage::SqliteStore::open((dir_ / (pn + "." + std::to_string(device))).string()));
    EXPECT_TRUE(opened);
    p->sqlite = *opened;
    p->persistence = *run(store::PersistenceManager::create(p->sqlite));
    using C = store::DeviceCommand;
    run(p->persistence->process_command(C(C::SetPnJid{p->device})));
    run(p->persistence->process_command(C(C::SetLidJid{Jid::lid(lid).with_device(device)})));
    run(p->persistence->process_command(C(C::SetAppVersion{2, 3000, 1'000'000'001})));
    if (with_account) {
      oriel_proto::ADVSignedDeviceIdentity account;
      account.details = std::vector<std::uint8_t>{1, 2, 3};
      account.account_signature = std::vector<std::uint8_t>(64, 7);
      run(p->persistence->process_command(C(C::SetAccount{account})));
    }
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto parts = oriel::testing::linked_client_parts({nullptr, p->persistence}, factory, rt.handle());
    parts.hooks.start_post_login = [](const std::shared_ptr<Client>&, std::optional<Jid>, std::uint64_t) {};
    // The phones have no keys at the stand-in: their 406 must not make every send forget
    // the device lists.
    parts.hooks.invalidate_device_cache = [](std::shared_ptr<Client>, std::string) -> asio::awaitable<void> {
      co_return;
    };
    configure(parts.hooks);
    p->client = Client::assemble(std::move(parts));
    p->client->is_running.store(true);
    auto promise = std::make_shared<std::promise<void>>();
    passes_.push_back(promise->get_future());
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> pr) -> asio::awaitable<void> {
      (void)co_await c->run_connection_pass();
      pr->set_value();
    }(p->client, promise);
    {
      auto inside = rt.enter();
      rt.handle()->spawn_detached(std::move(task));
    }
    p->peer = standin.wait_for_connection(connections_++);
    EXPECT_TRUE(p->peer && p->peer->wait_for_handshake());
    EXPECT_TRUE(oriel_standin::eventually([&] { return p->client->logged_in.load(); }));
    {
      auto inside = rt.enter();
      p->client->complete_offline_sync(0);
    }
    p->client->publish_connected();
    EXPECT_TRUE(run(p->client->upload_pre_keys_at_login()));
    relay.attach(p->peer);
    encrypt.put_bundle(Jid::lid(lid).with_device(device), *encrypt.bundle(p->device));
    p->stores = std::make_unique<signal_store::SignalProtocolStoreAdapter>(
        signal_store::AdapterHandles{p->persistence->device(), p->client->signal_cache(), nullptr});
    parties_.push_back(p);
    return p;
  }

  virtual void configure(client::ClientHooks&) {}

  // The last stanza A's device sent through the relay.
  Node last_sent() {
    auto all = relay.relayed();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Node() : all.back().stanza;
  }

  // Decrypts `party`'s delivery number `index` as sent by `from`; the decoded message.
  std::optional<oriel_proto::Message> open_delivery(Party& party, const Jid& from, std::size_t index) {
    auto got = relay.delivered_to(party.device);
    if (got.size() <= index) return std::nullopt;
    const Node* enc = got[index].get_optional_child("enc");
    if (!enc) return std::nullopt;
    oriel_proto::SharedBytes bytes(bytes_of(*enc));
    std::optional<oriel_signal::protocol::CiphertextMessage> message;
    if (attr(*enc, "type") == "pkmsg") {
      auto parsed = oriel_signal::protocol::PreKeySignalMessage::try_from(bytes);
      if (!parsed) return std::nullopt;
      message.emplace(std::move(*parsed));
    } else {
      auto parsed = oriel_signal::protocol::SignalMessage::try_from(bytes);
      if (!parsed) return std::nullopt;
      message.emplace(std::move(*parsed));
    }
    oriel_signal::crypto::OsRandom rng;
    const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(from);
    auto& s = *party.stores;
    auto plain = run(oriel_signal::protocol::session_cipher::message_decrypt(
        *message, address, s.session_store, s.identity_store, s.pre_key_store, s.signed_pre_key_store, rng));
    if (!plain) {
      ADD_FAILURE() << plain.error().message();
      return std::nullopt;
    }
    auto decoded = oriel_core::messages::decode_plaintext_detached_history_sync(std::move(plain->plaintext), 2);
    if (!decoded) return std::nullopt;
    return std::move(decoded->message);
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::AccountDirectory directory;
  oriel_standin::EncryptService encrypt;
  oriel_standin::MessageRelay relay;
  oriel_standin::ServiceStandIn standin;

 private:
  fs::path dir_;
  std::size_t connections_ = 0;
  std::vector<std::shared_ptr<Party>> parties_;
  std::vector<std::future<void>> passes_;
};

TEST_F(SendClientE2E, TextReachesTheRecipientAndTheOwnCompanionThenTheMemoAndANewDevice) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);

  auto sent = run(a->client->send_message(Jid::pn(kB), text("hello B")));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->to, Jid::pn(kB));
  const Node first = last_sent();
  EXPECT_EQ(attr(first, "id"), sent->message_id);
  EXPECT_EQ(attr(first, "to"), Jid::pn(kB).to_string());
  EXPECT_EQ(attr(first, "type"), "text");
  const auto types = participant_types(first);
  EXPECT_EQ(types.at(b->device.to_string()), "pkmsg");
  EXPECT_EQ(types.at(a2->device.to_string()), "pkmsg");
  EXPECT_FALSE(types.contains(a->device.to_string()));
  EXPECT_NE(first.get_optional_child("device-identity"), nullptr);
  const Node* reporting = first.get_optional_child_by_tag({"reporting", "reporting_token"});
  ASSERT_NE(reporting, nullptr);

  // B decrypts the content; its secret gives the same reporting token.
  auto at_b = open_delivery(*b, a->device, 0);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->text, "hello B");
  ASSERT_TRUE(at_b->message_context_info && at_b->message_context_info->message_secret);
  auto token = reporting_token::generate_reporting_token(text("hello B"), sent->message_id, Jid::pn(kA).with_device(3),
                                                         Jid::pn(kB), *at_b->message_context_info->message_secret);
  ASSERT_TRUE(token);
  EXPECT_EQ(bytes_of(*reporting), std::vector<std::uint8_t>(token->token.begin(), token->token.end()));
  // A2 decrypts the copy naming B.
  auto at_a2 = open_delivery(*a2, a->device, 0);
  ASSERT_TRUE(at_a2);
  ASSERT_TRUE(at_a2->device_sent_message);
  EXPECT_EQ(at_a2->device_sent_message->destination_jid, Jid::pn(kB).to_string());
  ASSERT_TRUE(at_a2->device_sent_message->message);
  EXPECT_EQ(at_a2->device_sent_message->message->text, "hello B");
  // The secret was kept for the sent message.
  auto secret = run(a->sqlite->get_msg_secret(Jid::pn(kB).to_string(), Jid::pn(kA).to_string(), sent->message_id));
  ASSERT_TRUE(secret && *secret);

  // The second send: plain messages, no device query; its set is memoised.
  const std::size_t queries = directory.query_count();
  auto second = run(a->client->send_message(Jid::pn(kB), text("again")));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(participant_types(last_sent()).at(b->device.to_string()), "msg");
  EXPECT_EQ(last_sent().get_optional_child("device-identity"), nullptr);
  EXPECT_EQ(directory.query_count(), queries);
  auto again = open_delivery(*b, a->device, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "again");
  EXPECT_TRUE(run(a->client->dm_devices_memo().get(Jid::pn(kB))).has_value());

  // B links a new device; after the notification the next send reaches it as a pre-key
  // message with the identity.
  auto b5 = connect(kB, kBLid, 5);
  directory.link_companion(kB, 5);
  const std::size_t acks = directory.acks().size();
  ASSERT_TRUE(a->peer->push_node(directory.devices_notification("add", kB, 5)));
  ASSERT_TRUE(oriel_standin::eventually([&] { return directory.acks().size() > acks; }));
  auto third = run(a->client->send_message(Jid::pn(kB), text("three")));
  ASSERT_TRUE(third) << third.error().message();
  const Node stanza = last_sent();
  EXPECT_EQ(participant_types(stanza).at(b5->device.to_string()), "pkmsg");
  EXPECT_EQ(participant_types(stanza).at(b->device.to_string()), "msg");
  EXPECT_NE(stanza.get_optional_child("device-identity"), nullptr);
  auto at_b5 = open_delivery(*b5, a->device, 0);
  ASSERT_TRUE(at_b5);
  EXPECT_EQ(at_b5->text, "three");
}

TEST_F(SendClientE2E, KeyShareGoesOnlyToAnotherOwnDevice) {
  auto a = connect(kA, kALid, 3);
  auto a2 = connect(kA, kALid, 4);
  auto b = connect(kB, kBLid, 3);
  oriel_proto::Message share;
  share.protocol_message.emplace().type = oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE;

  auto done = run(a->client->send_app_state_sync_key_share_once(a2->device, share, "KS1"));
  ASSERT_TRUE(done) << done.error().message();
  const Node stanza = last_sent();
  EXPECT_EQ(attr(stanza, "category"), "peer");
  EXPECT_EQ(attr(stanza, "push_priority"), "high");
  EXPECT_EQ(attr(stanza, "id"), "KS1");
  EXPECT_EQ(stanza.attrs.get("privacy_sensitive"), nullptr);
  EXPECT_EQ(attr(*stanza.get_optional_child("enc"), "type"), "pkmsg");
  EXPECT_NE(stanza.get_optional_child("device-identity"), nullptr);
  auto opened = open_delivery(*a2, a->device, 0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->protocol_message);
  EXPECT_EQ(opened->protocol_message->type, oriel_proto::ProtocolMessage::Type::APP_STATE_SYNC_KEY_SHARE);

  // Another account, or this very device: refused before anything is fetched or sent.
  const std::size_t relayed = relay.relayed().size();
  const std::size_t fetches = encrypt.requests("fetch");
  for (const Jid& to : {b->device, a->device}) {
    auto refused = run(a->client->send_app_state_sync_key_share_once(to, share, "KS2"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not another device of this account"), std::string::npos);
    auto peer = run(a->client->send_peer_branch(to, std::make_shared<const oriel_proto::Message>(share), "KS3"));
    EXPECT_FALSE(peer);
  }
  EXPECT_EQ(relay.relayed().size(), relayed);
  EXPECT_EQ(encrypt.requests("fetch"), fetches);
}

}  // namespace
}  // namespace oriel::send
