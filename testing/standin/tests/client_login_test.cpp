// A client on a linked record against the service stand-in: connect, login accepted,
// typed IQs answered and refused, acks of pushed stanzas, the stream end, and a second
// client on the same record resuming with IK over the stored chain.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "oriel/client/client.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/client_peer.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_standin {
namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel::client::MessageLoopEnd;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Mode = oriel_noise::testing::NoiseResponder::Mode;

// An exchange whose answer is the text of the result's "value" child, if any.
struct EchoSpec {
  using Response = std::string;
  std::string_view ns;
  oriel::request::InfoQuery build_iq() const {
    return oriel::request::InfoQuery::get_ref(ns, oriel_binary::Jid("", oriel_binary::Server::Pn), std::nullopt);
  }
  std::expected<std::string, oriel_core::Error> parse_response(const oriel_binary::NodeRef& root) const {
    const auto* value = root.get_optional_child("value");
    if (!value) return std::unexpected(oriel_core::Error("no value child"));
    return value->get_attr("v")->to_string();
  }
};

class ClientLoginTest : public ::testing::Test {
 protected:
  ClientLoginTest() {
    record = rt.block_on(oriel::testing::make_linked_record());
    standin.set_login_answer(login_success("100200300@lid", 1'700'000'000));
    standin.set_node_handler([](StandInConnection&, const Node& n) {
      std::vector<Node> out;
      if (n.tag.view() != "iq") return out;
      const auto* ns = n.attrs.get("xmlns");
      const std::string xmlns = ns ? oriel_binary::node_value_to_string(*ns) : "";
      if (xmlns == "test:echo") {
        out.push_back(iq_result(n, {NodeBuilder("value").attr("v", "pong").build()}));
      } else if (xmlns == "test:refuse") {
        out.push_back(iq_error(n, 404, "item-not-found"));
      } else if (xmlns == "test:empty") {
        out.push_back(iq_result(n));
      }
      return out;
    });
  }

  std::shared_ptr<Client> make_client() {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto parts = oriel::testing::linked_client_parts(record, factory, rt.handle());
    parts.ports.slot<oriel::client::PostLoginPort>() = std::make_shared<oriel::testing::FakePostLogin>(
        [this](std::optional<oriel_binary::Jid> lid, std::uint64_t gen) {
          std::lock_guard lk(m);
          logins.emplace_back(lid ? lid->to_string() : "-", gen);
        });
    auto client = Client::assemble(std::move(parts));
    client->state().is_running.store(true);
    return client;
  }

  // Runs one connection pass of `client` in the background; the future yields its end.
  std::future<std::expected<MessageLoopEnd, oriel::client::ConnectError>> start(std::shared_ptr<Client> client) {
    auto promise = std::make_shared<std::promise<std::expected<MessageLoopEnd, oriel::client::ConnectError>>>();
    auto future = promise->get_future();
    auto task = [](std::shared_ptr<Client> c,
                   std::shared_ptr<std::promise<std::expected<MessageLoopEnd, oriel::client::ConnectError>>> p)
        -> asio::awaitable<void> { p->set_value(co_await c->run_connection_pass()); };
    auto t = task(std::move(client), promise);
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(t));
    return future;
  }

  template <class S>
  auto run(std::shared_ptr<Client> client, S spec) {
    return rt.block_on(client->execute(std::move(spec)));
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  ServiceStandIn standin;
  oriel::testing::LinkedRecord record;
  std::mutex m;
  std::vector<std::pair<std::string, std::uint64_t>> logins;
};

TEST_F(ClientLoginTest, LinkedClientLogsInRunsTypedIqsAcksAndResumesWithIk) {
  auto client = make_client();
  auto pass = start(client);
  auto peer = standin.wait_for_connection(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for_handshake()) << peer->failure();
  EXPECT_EQ(peer->handshake_mode(), Mode::Xx);
  // The post-login hook is the login's last step.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return !logins.empty();
  }));
  EXPECT_TRUE(client->state().logged_in.load());
  EXPECT_EQ(client->state().login_generation.load(), 1u);
  EXPECT_EQ(client->state().connection_generation.load(), 1u);
  EXPECT_GT(client->state().last_login_ms.load(), 0u);
  {
    std::lock_guard lk(m);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0], (std::pair<std::string, std::uint64_t>("100200300@lid", 1)));
  }
  // The XX handshake of a linked record stores the server's chain.
  auto chain = client->device_snapshot()->device.server_cert_chain;
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->leaf.key, standin.server_static_public());

  auto echoed = run(client, EchoSpec{"test:echo"});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "pong");
  auto refused = run(client, EchoSpec{"test:refuse"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "received a server error response: code=404, text='item-not-found'");
  auto unparsable = run(client, EchoSpec{"test:empty"});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "failed to parse IQ response");
  EXPECT_FALSE(oriel::testing::ClientPeer::has_pending_iq_waiters(*client));

  // A pushed notification is acknowledged with the ack of its class; a message from a user
  // is not (the receive pipeline acknowledges after storing it).
  const std::size_t before = peer->node_count();
  ASSERT_TRUE(peer->push_node(NodeBuilder("message").attr("id", "m1").attr("from", oriel_binary::Jid::pn("1555")).build()));
  ASSERT_TRUE(peer->push_node(NodeBuilder("notification")
                                  .attr("id", "n1")
                                  .attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn))
                                  .attr("type", "devices")
                                  .build()));
  ASSERT_TRUE(peer->wait_for_nodes(before + 1));
  Node ack = peer->nodes().back();
  EXPECT_EQ(ack.tag.view(), "ack");
  EXPECT_EQ(oriel_binary::node_value_to_string(*ack.attrs.get("class")), "notification");
  EXPECT_EQ(oriel_binary::node_value_to_string(*ack.attrs.get("id")), "n1");
  EXPECT_EQ(oriel_binary::node_value_to_string(*ack.attrs.get("type")), "devices");

  // The stream end ends the pass gracefully and tears the connection down.
  ASSERT_TRUE(peer->push_node(stream_end()));
  ASSERT_EQ(pass.wait_for(kWaitLimit), std::future_status::ready);
  auto end = pass.get();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, MessageLoopEnd::Kind::Graceful);
  EXPECT_FALSE(client->state().socket_ready.load());
  EXPECT_FALSE(client->state().logged_in.load());
  EXPECT_EQ(client->state().connection_generation.load(), 2u);
  EXPECT_EQ(peer->node_count(), before + 1);

  // A second client on the same record resumes with IK over the stored chain.
  auto second = make_client();
  auto pass2 = start(second);
  auto peer2 = standin.wait_for_connection(1);
  ASSERT_TRUE(peer2);
  ASSERT_TRUE(peer2->wait_for_handshake()) << peer2->failure();
  EXPECT_EQ(peer2->handshake_mode(), Mode::Ik);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return logins.size() == 2;
  }));
  peer2->ws().close(1000, "bye");
  ASSERT_EQ(pass2.wait_for(kWaitLimit), std::future_status::ready);
  auto end2 = pass2.get();
  ASSERT_TRUE(end2);
  EXPECT_EQ(end2->kind, MessageLoopEnd::Kind::ServerClose);
  client.reset();
  second.reset();
  EXPECT_TRUE(eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
}

}  // namespace
}  // namespace oriel_standin
