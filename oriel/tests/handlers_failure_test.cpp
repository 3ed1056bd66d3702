// The server's failure and stream-error stanzas: which flags each sets, which event the
// application gets, and whether the connection ends.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_run_support.hpp"
#include "handlers/handlers.hpp"
#include "handlers/failure.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"

namespace oriel::client::handlers_failure_test {
namespace {

using events::ConnectFailureReason;
using events::EventKind;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using testing::ClientHarness;

using test::Attrs;

Node failure(const Attrs& attrs) { return test::make_node("failure", attrs); }

struct Connected {
  Connected() {
    h.client->event_bus().subscribe_handler(seen).detach();
    h.connect_and_start_loop();
  }
  ClientHarness h;
  std::shared_ptr<test::EventLog> seen = std::make_shared<test::EventLog>();
};

TEST(FailureHandler, ReasonDecidesFlagsAndEvent) {
  struct Case {
    Attrs attrs;
    bool reconnects;  // auto_reconnect left on, the end unexpected (backoff)
    EventKind event;
    ConnectFailureReason reason;
  };
  const auto r = ConnectFailureReason::from_code;
  const Case cases[] = {
      {{{"reason", "401"}}, false, EventKind::LoggedOut, r(401)},
      {{{"reason", "403"}}, false, EventKind::LoggedOut, r(403)},
      {{{"reason", "406"}}, false, EventKind::LoggedOut, r(406)},
      {{{"reason", "402"}, {"code", "103"}, {"expire", "3600"}}, false, EventKind::TemporaryBan, r(402)},
      {{{"reason", "402"}, {"expire", "3600"}}, false, EventKind::ConnectFailure, r(402)},
      {{{"reason", "402"}, {"code", "101"}, {"expire", "9223372036854776"}}, false, EventKind::ConnectFailure, r(402)},
      {{{"reason", "405"}}, false, EventKind::ClientOutdated, r(405)},
      {{{"reason", "503"}}, true, EventKind::ConnectFailure, r(503)},
      {{{"reason", "500"}}, true, EventKind::ConnectFailure, r(500)},
      {{{"reason", "777"}}, false, EventKind::ConnectFailure, r(777)},
      {{}, false, EventKind::ConnectFailure, r(0)},
      {{{"reason", "abc"}}, false, EventKind::ConnectFailure, r(0)},
      {{{"reason", "4294967296"}}, false, EventKind::ConnectFailure, r(0)},
  };
  for (const Case& c : cases) {
    const std::string label = c.attrs.empty() ? "no reason" : c.attrs[0].second + " " + std::to_string(c.attrs.size());
    Connected t;
    auto record_before = t.h.client->device_snapshot();
    t.h.push(failure(c.attrs));
    EXPECT_EQ(t.h.client->state().auto_reconnect.load(), c.reconnects) << label;
    EXPECT_EQ(t.h.client->state().expected_disconnect.load(), !c.reconnects) << label;
    // The connection's signal fired: the message loop ended.
    EXPECT_TRUE(t.h.loop_end()) << label;
    auto kinds = t.seen->kinds();
    ASSERT_EQ(kinds.size(), 1u) << label;
    EXPECT_EQ(kinds[0], c.event) << label;
    if (c.event == EventKind::LoggedOut) {
      auto out = t.seen->all<events::LoggedOut>()[0];
      EXPECT_TRUE(out.on_connect);
      EXPECT_EQ(out.reason, c.reason) << label;
    } else if (c.event == EventKind::ConnectFailure) {
      EXPECT_EQ(t.seen->all<events::ConnectFailure>()[0].reason, c.reason) << label;
    }
    // Nothing is written to the device record.
    EXPECT_EQ(t.h.client->device_snapshot(), record_before) << label;
  }
}

TEST(FailureHandler, EventsCarryTheStanzaDetails) {
  {
    Connected t;
    t.h.push(failure({{"reason", "401"}, {"logout_message_header", "Logged out"}, {"logout_message_locale", "en"}}));
    auto out = t.seen->all<events::LoggedOut>().at(0);
    ASSERT_TRUE(out.logout_message);
    EXPECT_EQ(*out.logout_message, (events::LogoutMessage{"Logged out", std::nullopt, "en"}));
  }
  {
    Connected t;
    t.h.push(failure({{"reason", "402"}, {"code", "103"}, {"expire", "3600"}, {"message", "m"}, {"url", "u"}}));
    auto ban = t.seen->all<events::TemporaryBan>().at(0);
    EXPECT_EQ(handlers::temp_ban_reason(static_cast<std::int32_t>(ban.code)), 2);
    EXPECT_EQ(ban.expire, oriel_core::Duration::from_secs(3600));
    EXPECT_EQ(ban.message, "m");
    EXPECT_EQ(ban.url, "u");
    ASSERT_TRUE(ban.node);
    EXPECT_EQ(ban.node->root().tag.view(), "failure");
  }
  {
    Connected t;
    t.h.push(failure({{"reason", "405"}}));
    auto outdated = t.seen->all<events::ClientOutdated>().at(0);
    ASSERT_TRUE(outdated.node);
    EXPECT_EQ(outdated.node->root().get_attr("reason")->to_string(), "405");
  }
  for (auto [code, reason] : {std::pair{101, 0}, std::pair{102, 1}, std::pair{103, 2}, std::pair{104, 3},
                              std::pair{105, 5}, std::pair{106, 4}, std::pair{107, 5}, std::pair{0, 5}}) {
    EXPECT_EQ(handlers::temp_ban_reason(code), reason) << code;
  }
}

Node stream_error(std::optional<std::string> code, std::vector<Node> children = {}) {
  Attrs attrs;
  if (code) attrs.emplace_back("code", *code);
  return test::make_node("stream:error", attrs, std::move(children));
}

Node child(std::string tag, Attrs attrs = {}) { return test::make_node(tag, attrs); }

TEST(StreamErrorHandler, TenRules) {
  struct Case {
    std::string label;
    Node stanza;
    bool expected;        // expected_disconnect afterwards
    bool auto_reconnect;  // afterwards
    std::optional<EventKind> event;
    bool ends;  // the client closed the transport
  };
  const Case cases[] = {
      {"conflict replaced", stream_error("515", {child("conflict", {{"type", "replaced"}})}), true, false,
       EventKind::StreamReplaced, true},
      {"conflict other", stream_error(std::nullopt, {child("conflict", {{"type", "device_removed"}})}), true, false,
       EventKind::LoggedOut, true},
      {"conflict without type", stream_error("515", {child("conflict", {{"type", ""}})}), true, true, std::nullopt, true},
      {"515", stream_error("515"), true, true, std::nullopt, true},
      {"516", stream_error("516"), true, false, EventKind::LoggedOut, true},
      {"401", stream_error("401"), true, false, EventKind::LoggedOut, true},
      {"409", stream_error("409"), true, false, EventKind::StreamReplaced, true},
      {"429", stream_error("429"), false, true, std::nullopt, false},
      {"503", stream_error("503"), false, true, std::nullopt, false},
      {"xml-not-well-formed", stream_error(std::nullopt, {child("xml-not-well-formed")}), false, true,
       EventKind::StreamError, true},
      {"ack", stream_error(std::nullopt, {child("ack", {{"id", "a1"}})}), false, true, EventKind::StreamError, false},
      {"5150", stream_error("5150"), false, true, EventKind::StreamError, false},
      {"empty", stream_error(std::nullopt), false, true, EventKind::StreamError, false},
  };
  for (const Case& c : cases) {
    Connected t;
    t.h.client->state().logged_in.store(true);
    t.h.push(c.stanza);
    EXPECT_EQ(t.h.client->state().expected_disconnect.load(), c.expected) << c.label;
    EXPECT_EQ(t.h.client->state().auto_reconnect.load(), c.auto_reconnect) << c.label;
    auto kinds = t.seen->kinds();
    if (c.event) {
      ASSERT_EQ(kinds.size(), 1u) << c.label;
      EXPECT_EQ(kinds[0], *c.event) << c.label;
    } else {
      EXPECT_TRUE(kinds.empty()) << c.label;
    }
    EXPECT_EQ(t.h.server_end->disconnect_calls() > 0, c.ends) << c.label;
    EXPECT_EQ(t.h.loop_end().has_value(), c.ends) << c.label;
    // Every rule but the ack child and the unknown one leaves the client logged out.
    const bool keeps_login = c.label == "ack" || c.label == "5150" || c.label == "empty";
    EXPECT_EQ(t.h.client->state().logged_in.load(), keeps_login) << c.label;
  }
}

TEST(StreamErrorHandler, DetailsOfTheEvents) {
  Connected t;
  testing::LogCapture log("oriel::client::lifecycle", spdlog::level::warn);
  t.h.push(stream_error("429"));
  t.h.push(stream_error("429"));
  EXPECT_EQ(t.h.client->state().reconnect_attempt.load(), 10u);
  t.h.push(stream_error(std::nullopt, {child("ack", {{"class", "receipt"}, {"id", "r7"}})}));
  t.h.push(stream_error("5150"));
  auto errors = t.seen->all<events::StreamError>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, "");
  EXPECT_EQ(errors[1].code, "5150");
  ASSERT_TRUE(errors[1].node);
  EXPECT_TRUE(log.has(
      "warning Stream error carrying <ack> (class=\"receipt\", id=r7): the server is still owed a transport ack for that "
      "stanza and recycles the stream until it arrives; reconnect follows on stream end"));
}

TEST(StanzaRouterDeathTest, SecondHandlerForATagStopsTheProgram) {
  EXPECT_DEATH(
      {
        testing::FakeClientContext ctx;
        ClientPorts ports;
        handlers::ServerStanzaService service(ctx, {ports.slot<client::PostLoginPort>(), ports.slot<pair::LinkingPort>(),
                                       ports.slot<prekeys::OfflineDeliveryPort>(), ports.slot<app_state::SyncPort>()});
        StanzaRouter router;
        router.register_handler(handlers::make_ib_handler(service));
        router.register_handler(handlers::make_ib_handler(service));
      },
      "Handler for tag 'ib' already registered");
}

}  // namespace
}  // namespace oriel::client::handlers_failure_test
