// Linking an unlinked client over the service stand-in on 127.0.0.1, with the stand-in's
// phone on the other side: by QR code (normal and hosted accounts), by pair code and by
// passkey with an authenticator of the embedding application. Each link ends with the
// phone checking the signed identity, the device record holding the account, and a second
// connection logging in as the linked device.
//
// The linking notifications reach the linking hook through node waiters here; the client's
// notification handler makes the same call.

#include <gtest/gtest.h>

#include <future>

#include "app_state/app_state_service.hpp"
#include "client/connection_core.hpp"
#include "oriel/testing/app_state_service_peer.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/phone_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "pair/pair_flow.hpp"
#include "pair_test_support.hpp"
#include "pair/passkey/passkey_flow.hpp"

namespace oriel::pair::pair_link_test {
namespace {

using oriel::testing::AppStateServicePeer;

namespace asio = boost::asio;
using client::Client;
using oriel_standin::PhoneService;
using Mode = oriel_noise::testing::NoiseResponder::Mode;

using test::FakeAuthenticator;

class PairLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { record = rt.block_on(test::make_unlinked_record()); }

  void start_phone(PhoneService::Options options) {
    phone.emplace(std::move(options));
    standin.add_service(phone->service());
  }

  std::shared_ptr<Client> make_client() {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto parts = oriel::testing::linked_client_parts(record, factory, rt.handle());
    parts.ports.slot<client::PostLoginPort>() =
        std::make_shared<oriel::testing::FakePostLogin>([this](auto, std::uint64_t) { logins.fetch_add(1); });
    auto client = Client::assemble(std::move(parts));
    client->state().is_running.store(true);
    sub = client->event_bus().subscribe_handler(events);
    return client;
  }

  std::future<std::expected<client::MessageLoopEnd, client::ConnectError>> start(std::shared_ptr<Client> client) {
    auto promise = std::make_shared<std::promise<std::expected<client::MessageLoopEnd, client::ConnectError>>>();
    auto future = promise->get_future();
    auto task = [](std::shared_ptr<Client> c,
                   std::shared_ptr<std::promise<std::expected<client::MessageLoopEnd, client::ConnectError>>> p)
        -> asio::awaitable<void> { p->set_value(co_await c->core().run_connection_pass()); };
    auto t = task(std::move(client), promise);
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(t));
    return future;
  }

  std::shared_ptr<oriel_standin::StandInConnection> connection(std::size_t i) {
    auto peer = standin.wait_for_connection(i);
    EXPECT_TRUE(peer && peer->wait_for_handshake()) << (peer ? peer->failure() : "no connection");
    return peer;
  }

  // The link is complete: the phone saw a valid signed identity, PairSuccess was raised, the
  // record holds the account; then the server's close and a login as the linked device.
  void expect_linked(const std::shared_ptr<Client>& client,
                     std::shared_ptr<oriel_standin::StandInConnection> peer,
                     std::future<std::expected<client::MessageLoopEnd, client::ConnectError>>& pass) {
    auto check = phone->wait_for_sign_reply();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->verified) << check->problem;
    EXPECT_EQ(check->key_index, 4u);
    ASSERT_TRUE(oriel_standin::eventually([&] { return !events->all<events::PairSuccess>().empty(); }));
    auto success = events->all<events::PairSuccess>()[0];
    EXPECT_EQ(success.id.to_string(), "15550001111:7@s.dezuzuvu.net");
    EXPECT_EQ(success.lid.to_string(), "100200300:7@lid");
    EXPECT_EQ(success.business_name, "Stand-in Shop");
    EXPECT_TRUE(events->all<events::PairError>().empty());
    auto snap = client->device_snapshot();
    const store::Device& d = snap->device;
    ASSERT_TRUE(d.pn && d.lid && d.account);
    EXPECT_EQ(d.pn->to_string(), success.id.to_string());
    EXPECT_EQ(d.push_name, "Stand-in Shop");
    EXPECT_FALSE(d.server_has_prekeys);
    const auto account = phone->account_public();
    EXPECT_EQ(*d.account->account_signature_key, std::vector<std::uint8_t>(account.begin(), account.end()));
    EXPECT_EQ(d.adv_secret_key, *phone->last_adv_secret());
    EXPECT_TRUE(client->state().expected_disconnect.load());
    // Armed for a generation after the linking connection's (the server's close may
    // already have ended that connection here, and a reconnect begun).
    const auto armed = AppStateServicePeer::bootstrap_gate_word(client->service<app_state::AppStateService>());
    EXPECT_EQ(armed & 1u, 1u);
    EXPECT_GE(armed >> 1, 1u);
    // The server closes after the sign reply (515 first); the next connection logs in.
    ASSERT_TRUE(oriel_standin::eventually([&] {
      for (const auto& n : peer->nodes()) {
        if (n.tag.view() == "iq" && n.get_optional_child("pair-device-sign")) return true;
      }
      return false;
    }));
    peer->ws().close(1000, "restart");
    ASSERT_EQ(pass.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
    standin.set_login_answer(oriel_standin::login_success("100200300@lid", 1'700'000'000));
    client->state().expected_disconnect.store(false);
    // The first login as the device stores the server's chain; the next one resumes with IK.
    for (std::size_t i = 1; i <= 2; ++i) {
      auto next = start(client);
      auto peer_i = connection(i);
      ASSERT_TRUE(peer_i);
      EXPECT_EQ(peer_i->handshake_mode(), i == 1 ? Mode::Xx : Mode::Ik);
      EXPECT_EQ(peer_i->client_static(), d.noise_key.public_key.public_key_bytes());
      ASSERT_TRUE(oriel_standin::eventually([&] { return logins.load() == static_cast<int>(i); }));
      peer_i->ws().close(1000, "bye");
      ASSERT_EQ(next.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
    }
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::ServiceStandIn standin;
  std::optional<PhoneService> phone;
  oriel::testing::LinkedRecord record;
  std::shared_ptr<test::LinkEvents> events = std::make_shared<test::LinkEvents>(test::link_interest());
  events::Subscription sub;
  std::atomic<int> logins{0};
};

class PairQrLinkTest : public PairLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PairQrLinkTest, ScannedCodeLinksAndTheNextConnectionLogsInAsTheDevice) {
  PhoneService::Options options;
  options.hosted = GetParam();
  start_phone(options);
  auto client = make_client();
  auto pass = start(client);
  auto peer = connection(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->push_node(PhoneService::pair_device_iq({"ref-a", "ref-b", "ref-c"})));
  ASSERT_TRUE(oriel_standin::eventually([&] { return !events->all<events::PairingQrCode>().empty(); }));
  auto code = events->all<events::PairingQrCode>()[0].code;
  EXPECT_TRUE(code.starts_with("ref-a,"));
  auto success = phone->scan(code);
  ASSERT_TRUE(success);
  ASSERT_TRUE(peer->push_node(*success));
  expect_linked(client, peer, pass);
  // The acknowledgement of the pair-device iq went first.
  auto nodes = peer->nodes();
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(oriel_binary::node_value_to_string(*nodes[0].attrs.get("id")), "pd-1");
  EXPECT_EQ(oriel_binary::node_value_to_string(*nodes[0].attrs.get("type")), "result");
}

INSTANTIATE_TEST_SUITE_P(Accounts, PairQrLinkTest, ::testing::Values(false, true));

TEST_F(PairLinkTest, CodeWithAnotherAdvSecretIsRefusedAndNothingIsStored) {
  start_phone(PhoneService::Options{});
  auto client = make_client();
  auto pass = start(client);
  auto peer = connection(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->push_node(PhoneService::pair_device_iq({"ref-a"})));
  ASSERT_TRUE(oriel_standin::eventually([&] { return !events->all<events::PairingQrCode>().empty(); }));
  // The same text with another ADV secret (bytes 1 to 32): its HMAC cannot match.
  std::string code = events->all<events::PairingQrCode>()[0].code;
  const std::size_t adv = code.rfind(',', code.size() - 3) + 1;
  code.replace(adv, 44, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  auto success = phone->scan(code);
  ASSERT_TRUE(success);
  ASSERT_TRUE(peer->push_node(*success));
  EXPECT_EQ(phone->wait_for_error_reply(), std::optional<std::string>("401 hmac-mismatch"));
  ASSERT_TRUE(oriel_standin::eventually([&] { return !events->all<events::PairError>().empty(); }));
  EXPECT_TRUE(events->all<events::PairError>()[0].error.starts_with("pairing crypto failed with code 401"));
  EXPECT_TRUE(events->all<events::PairSuccess>().empty());
  EXPECT_FALSE(client->device_snapshot()->device.pn);
  EXPECT_FALSE(client->device_snapshot()->device.account);
  peer->ws().close(1000, "bye");
  ASSERT_EQ(pass.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
}

TEST_F(PairLinkTest, TypedPairCodeLinks) {
  start_phone(PhoneService::Options{});
  auto client = make_client();
  auto pass = start(client);
  auto peer = connection(0);
  ASSERT_TRUE(peer);
  oriel_core::pair_code::PairCodeOptions options;
  options.phone_number = "+1 (555) 000-1111";
  auto code = rt.block_on(client->service<oriel::pair::LinkingService>().pair_with_code(options));
  ASSERT_TRUE(code) << code.error().message();
  ASSERT_EQ(code->size(), 8u);
  auto shown = events->all<events::PairingCode>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].code, *code);
  EXPECT_LE(shown[0].timeout.secs, 180u);
  auto hello = phone->enter_code(*code);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(peer->push_node(*hello));
  expect_linked(client, peer, pass);
  // The teardowns since left the pair-code state Idle.
  EXPECT_TRUE(std::holds_alternative<oriel_core::pair_code::PairCodeIdle>(
      client->service<oriel::pair::LinkingService>().state().pair_code.get()));

  // Both stages went out as every IQ does: id, xmlns, type, then "to" as an address value,
  // with the registration node as the only child.
  std::vector<std::string> stages;
  for (const auto& n : peer->nodes()) {
    const oriel_binary::Node* reg = n.tag.view() == "iq" ? n.get_optional_child("link_code_companion_reg") : nullptr;
    if (reg == nullptr) continue;
    stages.push_back(oriel_binary::node_value_to_string(*reg->attrs.get("stage")));
    std::vector<std::string> keys;
    for (const auto& a : n.attrs) keys.push_back(std::string(a.key.view()));
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "xmlns", "type", "to"})) << stages.back();
    EXPECT_EQ(oriel_binary::node_value_to_string(*n.attrs.get("xmlns")), "md");
    EXPECT_EQ(oriel_binary::node_value_to_string(*n.attrs.get("type")), "set");
    const auto* to = std::get_if<oriel_binary::Jid>(n.attrs.get("to"));
    ASSERT_NE(to, nullptr) << stages.back() << ": \"to\" is not an address value";
    EXPECT_EQ(*to, oriel_binary::Jid("", oriel_binary::Server::Pn));
    ASSERT_TRUE(n.children());
    EXPECT_EQ(n.children()->size(), 1u);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"companion_hello", "companion_finish"}));
}

TEST_F(PairLinkTest, PasskeyLinkWithTheApplicationsAuthenticator) {
  start_phone(PhoneService::Options{});
  auto client = make_client();
  auto authenticator = std::make_shared<FakeAuthenticator>();
  rt.block_on(client->service<oriel::pair::LinkingService>().set_passkey_authenticator(authenticator));
  auto pass = start(client);
  auto peer = connection(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->push_node(PhoneService::passkey_prologue_request(R"({"challenge":"AQID","timeout":60000})")));
  // A device never linked has no handoff key: the flow rests at the verification code.
  ASSERT_TRUE(oriel_standin::eventually([&] { return !events->all<events::PasskeyVerificationCode>().empty(); }));
  auto code = events->all<events::PasskeyVerificationCode>()[0];
  EXPECT_FALSE(code.handoff);
  auto phone_code = phone->passkey_code();
  ASSERT_TRUE(phone_code);
  EXPECT_EQ(code.code, phone_code->substr(0, 4) + "-" + phone_code->substr(4));
  EXPECT_EQ(events->all<events::PasskeyRequest>().size(), 1u);
  EXPECT_EQ(authenticator->challenges, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
  auto confirmed = rt.block_on(client->service<oriel::pair::LinkingService>().send_passkey_confirmation());
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  expect_linked(client, peer, pass);
  EXPECT_TRUE(events->all<events::PasskeyFailed>().empty());
}

}  // namespace
}  // namespace oriel::pair::pair_link_test
