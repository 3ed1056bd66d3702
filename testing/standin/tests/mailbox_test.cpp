// The stand-in's mailbox with a real client: what waits for a device goes out at its login
// marked offline and closed by the offline marker, a live message goes at once, each stays
// until that device acknowledges it, and the rest goes out again at the next connection;
// the relay queues what a device sends into the mailbox.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/mailbox.hpp"
#include "oriel_standin/message_relay.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_standin {
namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using PassResult = std::expected<oriel::client::MessageLoopEnd, oriel::client::ConnectError>;

// A message the client cannot open (no sender session): it never acknowledges it itself.
Node sealed(const std::string& id) {
  std::vector<std::uint8_t> junk(40, 0x5a);
  return NodeBuilder("message")
      .attr("from", Jid::pn("15559990000").with_device(1))
      .attr("id", id)
      .attr("type", "text")
      .attr("t", "1700000001")
      .children(std::vector<Node>{NodeBuilder("enc").attr("v", "2").attr("type", "msg").bytes(junk).build()})
      .build();
}

class MailboxTest : public ::testing::Test {
 protected:
  MailboxTest() {
    record = rt.block_on(oriel::testing::make_linked_record());
    standin.set_login_answer(login_success("100200300@lid", 1'700'000'000));
    standin.add_service(mailbox->service());
    mailbox->attach_at_login(standin);
  }

  // One connection pass of a client on the record; the stand-in side once the mailbox
  // attached it.
  std::shared_ptr<StandInConnection> connect(std::size_t index) {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    client = Client::assemble(oriel::testing::linked_client_parts(record, factory, rt.handle()));
    client->state().is_running.store(true);
    auto done = std::make_shared<std::promise<PassResult>>();
    pass = done->get_future();
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<PassResult>> p) -> asio::awaitable<void> {
      p->set_value(co_await c->run_connection_pass());
    };
    auto t = task(client, done);
    {
      auto inside = rt.enter();
      rt.handle()->spawn_detached(std::move(t));
    }
    auto peer = standin.wait_for_connection(index);
    if (!peer || !peer->wait_for_handshake()) return nullptr;
    if (!eventually([&] { return mailbox->attach_count(device) > index; })) return nullptr;
    return peer;
  }

  void stop() {
    client->signal_shutdown_sync();
    ASSERT_EQ(pass.wait_for(kWaitLimit), std::future_status::ready);
    client.reset();
    EXPECT_TRUE(eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  ServiceStandIn standin;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  oriel::testing::LinkedRecord record;
  std::shared_ptr<Client> client;
  std::future<PassResult> pass;
  const Jid device = Jid::pn("15550001111").with_device(3);
};

TEST_F(MailboxTest, KeepsEachMessageUntilItsDeviceAcknowledgesItAndRedeliversTheRest) {
  // Two wait for the device; its LID user shares the mailbox.
  mailbox->add_alias("100200300", "15550001111");
  EXPECT_FALSE(mailbox->enqueue(device, sealed("m1")));
  EXPECT_FALSE(mailbox->enqueue(Jid::lid("100200300").with_device(3), sealed("m2")));
  EXPECT_FALSE(mailbox->enqueue(device.with_device(4), sealed("other")));

  auto peer = connect(0);
  ASSERT_TRUE(peer);
  // The backlog came marked offline and the marker with its count ended it.
  ASSERT_TRUE(eventually([&] { return client->state().offline_sync_completed.load(); }));
  EXPECT_EQ(mailbox->delivery_count(device, "m1"), 1u);
  EXPECT_EQ(mailbox->delivery_count(device, "m2"), 1u);
  EXPECT_EQ(mailbox->delivery_count(device, "other"), 0u);
  // A message queued while the device is connected goes at once.
  EXPECT_TRUE(mailbox->enqueue(device, sealed("m3")));

  // A message ack and a receipt's list acknowledge; a retry receipt does not.
  auto service = mailbox->service();
  const auto from_device = [&](Node node) { EXPECT_FALSE(service(*peer, node).has_value()); };
  from_device(NodeBuilder("ack").attr("class", "message").attr("id", "m1").build());
  from_device(NodeBuilder("receipt").attr("id", "m2").attr("type", "retry").build());
  from_device(NodeBuilder("ack").attr("class", "message").attr("id", "m2").attr("error", "500").build());
  from_device(NodeBuilder("receipt")
                  .attr("id", "x0")
                  .children(std::vector<Node>{
                      NodeBuilder("list").children(std::vector<Node>{NodeBuilder("item").attr("id", "m3").build()}).build()})
                  .build());
  EXPECT_EQ(mailbox->pending(device), std::vector<std::string>{"m2"});
  EXPECT_EQ(mailbox->pending_total(), 2u);  // m2 and the other device's
  std::size_t acked = 0, retries = 0;
  for (const auto& a : mailbox->acks()) {
    EXPECT_EQ(a.device, "15550001111:3");
    if (a.kind == "retry") ++retries;
    if ((a.kind == "ack" || a.kind == "receipt") && (a.id == "m1" || a.id == "m3")) ++acked;
  }
  EXPECT_GE(acked, 2u);
  EXPECT_GE(retries, 1u);
  stop();

  // The next connection gets only what is still unacknowledged.
  peer = connect(1);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] { return client->state().offline_sync_completed.load(); }));
  EXPECT_EQ(mailbox->delivery_count(device, "m1"), 1u);
  EXPECT_EQ(mailbox->delivery_count(device, "m2"), 2u);
  EXPECT_EQ(mailbox->delivery_count(device, "m3"), 1u);
  EXPECT_EQ(mailbox->attach_count(device), 2u);

  // The relay delivers into the mailbox: what this device sends its other device waits
  // there, marked offline only when it goes out in a backlog.
  MessageRelay relay;
  relay.deliver_through(mailbox);
  auto relay_service = relay.service();
  const Node sent = NodeBuilder("message")
                        .attr("to", device.with_device(4))
                        .attr("id", "s1")
                        .attr("type", "text")
                        .children(std::vector<Node>{NodeBuilder("enc").attr("v", "2").attr("type", "msg").build()})
                        .build();
  ASSERT_TRUE(relay_service(*peer, sent).has_value());
  EXPECT_EQ(mailbox->pending(device.with_device(4)), (std::vector<std::string>{"other", "s1"}));
  ASSERT_EQ(relay.deliveries().size(), 1u);
  EXPECT_FALSE(relay.deliveries()[0].delivered);
  EXPECT_EQ(relay.deliveries()[0].node.attrs.get("offline"), nullptr);
  stop();
}

// The transport ack that follows a retry receipt acknowledges the stanza that could not be
// decrypted: it drops that stanza, but not a resend the receipt brought before it; the
// resend waits for its own receipt.
TEST_F(MailboxTest, TheAckAfterARetryReceiptLeavesTheResendQueued) {
  EXPECT_FALSE(mailbox->enqueue(device, sealed("r1")));
  EXPECT_FALSE(mailbox->enqueue(device, sealed("r2")));
  auto peer = connect(0);
  ASSERT_TRUE(peer);
  auto service = mailbox->service();
  const auto from_device = [&](Node node) { EXPECT_FALSE(service(*peer, node).has_value()); };
  const auto retry = [](const std::string& id) { return NodeBuilder("receipt").attr("id", id).attr("type", "retry").build(); };
  const auto ack = [](const std::string& id) { return NodeBuilder("ack").attr("class", "message").attr("id", id).build(); };
  from_device(retry("r1"));
  from_device(ack("r1"));  // no resend came first: the stanza goes
  from_device(retry("r2"));
  EXPECT_TRUE(mailbox->replace(device, sealed("r2")));
  from_device(ack("r2"));
  EXPECT_EQ(mailbox->pending(device), std::vector<std::string>{"r2"});
  from_device(NodeBuilder("receipt").attr("id", "r2").build());
  EXPECT_TRUE(mailbox->pending(device).empty());
  std::vector<std::string> kinds;
  for (const auto& a : mailbox->acks()) {
    if (a.id == "r1" || a.id == "r2") kinds.push_back(a.id + " " + a.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"r1 retry", "r1 retried", "r2 retry", "r2 retried", "r2 receipt"}));
  stop();
}

}  // namespace
}  // namespace oriel_standin
