// The server-stanza service alone on the fake context: which flags a refused login and each
// stream error leave, whether it ends the connection (and closes the transport) through the
// connection port, and the login's acceptance handed to post-login once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_run_support.hpp"
#include "handlers/handlers.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/fake_ports.hpp"
#include "oriel_binary/marshal.hpp"

namespace oriel::handlers::server_stanza_service_test {
namespace {

using client::test::Attrs;
using client::test::make_node;
using client::test::wire;
using oriel_binary::Node;

struct Fixture {
  testing::FakeClientContext ctx;
  client::ClientPorts ports;
  std::vector<std::pair<std::optional<oriel_binary::Jid>, std::uint64_t>> logins;
  ServerStanzaService service{ctx, {ports.slot<client::PostLoginPort>(), ports.slot<pair::LinkingPort>(),
                                       ports.slot<prekeys::OfflineDeliveryPort>(), ports.slot<app_state::SyncPort>()}};
  client::StanzaRouter router;

  Fixture() {
    ports.slot<client::PostLoginPort>() = std::make_shared<testing::FakePostLogin>(
        [this](std::optional<oriel_binary::Jid> lid, std::uint64_t gen) { logins.emplace_back(std::move(lid), gen); });
    service.register_handlers(router);
    ctx.state().logged_in.store(true);
  }
  void push(const Node& node) {
    client::StanzaHandler* handler = router.find_handler(node.tag.view());
    ASSERT_NE(handler, nullptr) << node.tag.view();
    EXPECT_TRUE(ctx.run(handler->handle(ctx, wire(node), nullptr)));
  }
};

TEST(ServerStanzaServiceTest, RefusalsAndStreamErrorsSetTheFlagsAndEndTheConnection) {
  struct Case {
    const char* name;
    Node stanza;
    bool expected_disconnect;
    bool auto_reconnect;
    bool logged_in;
    std::vector<bool> ends;  // close_transport of each end_connection
    std::uint32_t reconnect_attempt;
  };
  const std::vector<Case> cases = {
      {"logged out", make_node("failure", {{"reason", "401"}}), true, false, true, {false}, 0},
      {"server error", make_node("failure", {{"reason", "500"}}), false, true, true, {false}, 0},
      {"after pairing", make_node("stream:error", {{"code", "515"}}), true, true, false, {true}, 0},
      {"device removed", make_node("stream:error", {{"code", "516"}}), true, false, false, {true}, 0},
      {"replaced",
       make_node("stream:error", {}, {make_node("conflict", {{"type", "replaced"}})}),
       true, false, false, {true}, 0},
      {"rate limited", make_node("stream:error", {{"code", "429"}}), false, true, false, {}, 5},
      {"unavailable", make_node("stream:error", {{"code", "503"}}), false, true, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.push(c.stanza);
    const client::ConnectionState& s = f.ctx.state();
    EXPECT_EQ(s.expected_disconnect.load(), c.expected_disconnect);
    EXPECT_EQ(s.auto_reconnect.load(), c.auto_reconnect);
    EXPECT_EQ(s.logged_in.load(), c.logged_in);
    EXPECT_EQ(s.reconnect_attempt.load(), c.reconnect_attempt);
    EXPECT_EQ(f.ctx.life_cycle().connection_ends, c.ends);
    EXPECT_EQ(f.ctx.connection_shutdown_signal().is_fired(), !c.ends.empty());
  }
}

TEST(ServerStanzaServiceTest, SuccessStartsPostLoginOnceWithTheNewGeneration) {
  Fixture f;
  f.ctx.state().logged_in.store(false);
  const std::uint64_t before = f.ctx.state().connection_generation.load();
  f.push(make_node("success", {{"lid", "800000001@lid"}, {"t", "1700000000"}}));
  f.push(make_node("success", {{"lid", "800000001@lid"}}));
  ASSERT_EQ(f.logins.size(), 1u);
  EXPECT_EQ(f.logins[0].second, before + 1);
  ASSERT_TRUE(f.logins[0].first.has_value());
  EXPECT_EQ(f.logins[0].first->to_string(), "800000001@lid");
  EXPECT_EQ(f.ctx.state().login_generation.load(), before + 1);
  EXPECT_TRUE(f.ctx.state().logged_in.load());
  EXPECT_EQ(f.ctx.life_cycle().server_time_updates, 1);
}

TEST(ServerStanzaServiceTest, PingIsAnsweredWithAPong) {
  Fixture f;
  f.push(make_node("iq", {{"from", "s.dezuzuvu.net"}, {"id", "p7"}, {"type", "get"}, {"xmlns", "urn:xmpp:ping"}}));
  const auto sent = f.ctx.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag.view(), "iq");
  EXPECT_EQ(*oriel_binary::marshal::marshal_exact(sent[0]),
            *oriel_binary::marshal::marshal_exact(build_pong("s.dezuzuvu.net", "p7")));
}

}  // namespace
}  // namespace oriel::handlers::server_stanza_service_test
