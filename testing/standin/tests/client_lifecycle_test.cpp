// A client's connection life against the service stand-in: the restart after pairing, a
// logout that stops the loop, close codes, a refused connect, and offline delivery pulled
// in batches.

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/lifecycle_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_standin {
namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel::client::MessageLoopEnd;
using Mode = oriel_noise::testing::NoiseResponder::Mode;
using PassResult = std::expected<MessageLoopEnd, oriel::client::ConnectError>;

struct LogoutCounter final : oriel::events::EventHandler {
  std::atomic<int> logged_out{0};
  void handle_event(std::shared_ptr<const oriel::events::Event> e) override {
    if (e->get<oriel::events::LoggedOut>()) ++logged_out;
  }
  oriel::events::InterestMask interest() const override {
    return oriel::events::InterestMask::of({oriel::events::EventKind::LoggedOut});
  }
};

class ClientLifecycleTest : public ::testing::Test {
 protected:
  ClientLifecycleTest() {
    record = rt.block_on(oriel::testing::make_linked_record());
    standin.set_login_answer(login_success("100200300@lid", 1'700'000'000));
  }

  std::shared_ptr<Client> make_client() {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto client = Client::assemble(oriel::testing::linked_client_parts(record, factory, rt.handle()));
    client->event_bus().subscribe_handler(logouts).detach();
    return client;
  }

  std::future<void> start_run(std::shared_ptr<Client> client) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
      co_await c->run();
      p->set_value();
    };
    auto t = task(std::move(client), done);
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(t));
    return future;
  }

  std::future<PassResult> start_pass(std::shared_ptr<Client> client) {
    auto done = std::make_shared<std::promise<PassResult>>();
    auto future = done->get_future();
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<PassResult>> p) -> asio::awaitable<void> {
      p->set_value(co_await c->run_connection_pass());
    };
    auto t = task(std::move(client), done);
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(t));
    return future;
  }

  std::shared_ptr<StandInConnection> logged_in(std::size_t index, const std::shared_ptr<Client>& client) {
    auto peer = standin.wait_for_connection(index);
    if (!peer || !peer->wait_for_handshake()) return nullptr;
    if (!eventually([&] { return client->state().logged_in.load(); })) return nullptr;
    return peer;
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  ServiceStandIn standin;
  oriel::testing::LinkedRecord record;
  std::shared_ptr<LogoutCounter> logouts = std::make_shared<LogoutCounter>();
};

TEST_F(ClientLifecycleTest, RestartAfterPairingReconnectsAtOnceAndLogoutStops) {
  auto client = make_client();
  auto run = start_run(client);
  auto first = logged_in(0, client);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->push_node(stream_error("515")));
  // The next connection comes without backoff and resumes with IK over the stored chain.
  auto second = logged_in(1, client);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->handshake_mode(), Mode::Ik);
  EXPECT_TRUE(first->ws().wait_for_end());
  ASSERT_TRUE(second->push_node(login_failure_with({{"reason", "401"}})));
  second->ws().close(1000, "logged out");
  ASSERT_EQ(run.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(logouts->logged_out.load(), 1);
  EXPECT_FALSE(client->state().is_running.load());
  EXPECT_EQ(standin.server().connection_count(), 2u);
  client.reset();
  EXPECT_TRUE(eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
}

TEST_F(ClientLifecycleTest, CloseCodesAndARefusedConnect) {
  auto client = make_client();
  client->state().is_running.store(true);
  struct Case {
    std::uint16_t code;
    MessageLoopEnd::Kind kind;
  };
  std::size_t index = 0;
  for (Case c : {Case{1000, MessageLoopEnd::Kind::ServerClose}, Case{1001, MessageLoopEnd::Kind::ServerClose},
                 Case{4000, MessageLoopEnd::Kind::Failed}}) {
    auto pass = start_pass(client);
    auto peer = logged_in(index++, client);
    ASSERT_TRUE(peer);
    peer->ws().close(c.code, "bye");
    ASSERT_EQ(pass.wait_for(kWaitLimit), std::future_status::ready);
    auto end = pass.get();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->kind, c.kind) << c.code;
    EXPECT_FALSE(client->state().socket_ready.load());
  }
  standin.server().refuse_upgrades(1);
  auto refused = start_pass(client);
  ASSERT_EQ(refused.wait_for(kWaitLimit), std::future_status::ready);
  auto failed = refused.get();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(client->state().socket_ready.load());
  // The next attempt connects again.
  auto pass = start_pass(client);
  auto peer = logged_in(index + 1, client);
  ASSERT_TRUE(peer);
  client->signal_shutdown_sync();
  ASSERT_EQ(pass.wait_for(kWaitLimit), std::future_status::ready);
  client.reset();
  EXPECT_TRUE(eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
}

TEST_F(ClientLifecycleTest, OfflineDeliveryIsPulledOneBatchPerGrant) {
  struct Case {
    std::size_t held;
    bool ends;
    std::size_t requests;
  };
  // 450 items need three batches at least; a server that never ends delivery is asked
  // again only while its stanzas still arrive.
  for (Case c : {Case{450, true, 3}, Case{250, false, 3}}) {
    ServiceStandIn local;
    local.set_login_answer(login_success("100200300@lid", 1'700'000'000));
    auto queue = OfflineQueue::create(c.held, c.ends);
    local.add_service(queue->service());
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = local.url();
    settings.ca_bundle_path = local.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto client = Client::assemble(oriel::testing::linked_client_parts(record, factory, rt.handle()));
    client->state().is_running.store(true);
    auto pass = start_pass(client);
    auto peer = local.wait_for_connection(0);
    ASSERT_TRUE(peer && peer->wait_for_handshake());
    ASSERT_TRUE(eventually([&] { return client->state().logged_in.load(); }));
    ASSERT_TRUE(peer->push_node(offline_preview(std::to_string(c.held))));
    ASSERT_TRUE(eventually([&] { return client->state().offline_sync_metrics.processed.load() == c.held; }));
    if (c.ends) { EXPECT_TRUE(eventually([&] { return client->state().offline_sync_completed.load(); })); }
    // Arrivals pace the requests (a slow delivery takes more grants), but never one per
    // stanza, and none follows once every announced stanza has come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto requests = queue->requests();
    EXPECT_GE(requests.size(), c.requests) << c.held;
    EXPECT_LT(requests.size(), c.held / 10) << c.held;
    for (auto n : requests) EXPECT_EQ(n, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queue->requests().size(), requests.size()) << c.held;
    client->signal_shutdown_sync();
    ASSERT_EQ(pass.wait_for(kWaitLimit), std::future_status::ready);
    client.reset();
    EXPECT_TRUE(eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
  }
}

}  // namespace
}  // namespace oriel_standin
