// Incoming "presence" and "chatstate" stanzas, encoded and decoded back, through the
// presence service's handlers on a fake context: the events they raise (or not) with their
// log lines, and the chat-state callbacks' tasks, their copies and their bound.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_run_support.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "post_login/unified_session_port.hpp"
#include "presence/presence_service.hpp"
#include "tctoken/tctoken_port.hpp"
#include "usync_fixtures.hpp"

namespace oriel::presence::presence_stanza_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using usync_fixtures::Attr;
using usync_fixtures::el;
using usync_fixtures::s;

struct NoTokens final : tctoken::TcTokenPort {
  asio::awaitable<void> reissue_tc_token_after_identity_change(Jid) override { co_return; }
};
struct NoUnifiedSession final : post_login::UnifiedSessionPort {
  asio::awaitable<void> send_unified_session() override { co_return; }
};

struct Handlers {
  Handlers() {
    service.register_handlers(router);
    sub = ctx.event_bus().subscribe_handler(events);
  }
  // The stanza through its handler, as the intake calls it first.
  void receive(const Node& node) {
    auto tree = std::make_shared<const oriel_binary::OwnedNodeRef>(usync_fixtures::decoded(node));
    bool suppressed = false;
    auto* handler = router.find_handler(tree->root().tag.view());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->handle_at_once(ctx, tree, &suppressed), std::optional<bool>(true));
    EXPECT_FALSE(suppressed);
  }
  void add_callback(ChatstateCallback f) { ctx.run(service.add_chatstate_callback(std::move(f))); }

  testing::FakeClientContext ctx;
  client::PortSlot<tctoken::TcTokenPort> tokens{std::make_shared<NoTokens>()};
  client::PortSlot<post_login::UnifiedSessionPort> unified{std::make_shared<NoUnifiedSession>()};
  PresenceService service{ctx, {tokens, unified}};
  client::StanzaRouter router;
  std::shared_ptr<client::test::EventLog> events = std::make_shared<client::test::EventLog>(
      events::InterestMask::of({events::EventKind::PresenceUpdate, events::EventKind::ChatPresence}));
  events::Subscription sub;
};

const Jid kAnn = Jid::pn("15550002222");
const Jid kGroup("120363000000000001", oriel_binary::Server::Group);

Node presence(std::initializer_list<Attr> attrs) { return el("presence", attrs); }

TEST(PresenceStanza, IncomingPresenceBecomesItsEvent) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    Node stanza;
    bool raised;
    bool unavailable;
    std::optional<std::int64_t> last_seen_ms;
  };
  const std::string ann = kAnn.to_string();
  const Case cases[] = {
      {"no from", presence({{"type", s("unavailable")}}), false, false, std::nullopt},
      {"a from that is no JID", presence({{"from", s("a@b@c")}}), false, false, std::nullopt},
      {"no type", presence({{"from", s(ann)}}), true, false, std::nullopt},
      {"unavailable", presence({{"from", s(ann)}, {"type", s("unavailable")}}), true, true, std::nullopt},
      {"the type compares exactly", presence({{"from", s(ann)}, {"type", s("Unavailable")}}), true, false,
       std::nullopt},
      {"last seen", presence({{"from", s(ann)}, {"type", s("unavailable")}, {"last", s("1700000000")}}), true, true,
       1'700'000'000'000},
      {"a plus sign", presence({{"from", s(ann)}, {"last", s("+5")}}), true, false, 5'000},
      {"before the epoch", presence({{"from", s(ann)}, {"last", s("-1")}}), true, false, -1'000},
      {"empty", presence({{"from", s(ann)}, {"last", s("")}}), true, false, std::nullopt},
      {"a lone sign", presence({{"from", s(ann)}, {"last", s("-")}}), true, false, std::nullopt},
      {"not a number", presence({{"from", s(ann)}, {"last", s("12a")}}), true, false, std::nullopt},
      {"a word", presence({{"from", s(ann)}, {"last", s("deny")}}), true, false, std::nullopt},
      {"past 64 bits", presence({{"from", s(ann)}, {"last", s("9223372036854775808")}}), true, false, std::nullopt},
      {"past the calendar", presence({{"from", s(ann)}, {"last", s("9223372036854775807")}}), true, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handlers h;
    testing::LogCapture log("Client/Presence");
    h.receive(c.stanza);
    auto raised = h.events->all<events::PresenceUpdate>();
    ASSERT_EQ(raised.size(), c.raised ? 1u : 0u);
    if (!c.raised) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"debug Presence stanza missing or invalid 'from' attribute"});
      continue;
    }
    EXPECT_EQ(raised[0].from, kAnn);
    EXPECT_EQ(raised[0].unavailable, c.unavailable);
    std::optional<events::UtcDateTime> want;
    if (c.last_seen_ms) want = events::UtcDateTime(milliseconds(*c.last_seen_ms));
    EXPECT_EQ(raised[0].last_seen, want);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(PresenceStanza, ABurstCostsOneEventEachAndKeepsNothing) {
  Handlers h;
  const Node stanza = presence({{"from", s(kAnn.to_string())}, {"type", s("unavailable")}, {"last", s("1")}});
  for (int i = 0; i < 10'000; ++i) h.receive(stanza);
  EXPECT_EQ(h.events->all<events::PresenceUpdate>().size(), 10'000u);
  EXPECT_TRUE(h.ctx.run(h.service.tracked()).empty());
  EXPECT_TRUE(h.ctx.take_sent().empty());
}

TEST(PresenceStanza, ChatstateParsesItsSourceAndFirstChild) {
  const std::string ann = kAnn.to_string(), group = kGroup.to_string();
  const Jid member = Jid::pn("15550003333");
  struct Case {
    const char* what;
    Node stanza;
    std::optional<ChatstateStanza> parsed;
    std::string error;
  };
  const Case cases[] = {
      {"typing", el("chatstate", {{"from", s(ann)}}, {el("composing")}),
       ChatstateStanza{{kAnn, std::nullopt}, ReceivedChatState::Typing}, ""},
      {"recording in a group",
       el("chatstate", {{"from", s(group)}, {"participant", s(member.to_string())}},
          {el("composing", {{"media", s("audio")}})}),
       ChatstateStanza{{kGroup, member}, ReceivedChatState::RecordingAudio}, ""},
      {"media compares exactly", el("chatstate", {{"from", s(ann)}}, {el("composing", {{"media", s("AUDIO")}})}),
       ChatstateStanza{{kAnn, std::nullopt}, ReceivedChatState::Typing}, ""},
      {"another child", el("chatstate", {{"from", s(ann)}}, {el("paused")}),
       ChatstateStanza{{kAnn, std::nullopt}, ReceivedChatState::Idle}, ""},
      {"no child", el("chatstate", {{"from", s(ann)}}), ChatstateStanza{{kAnn, std::nullopt}, ReceivedChatState::Idle},
       ""},
      {"only the first child counts", el("chatstate", {{"from", s(ann)}}, {el("paused"), el("composing")}),
       ChatstateStanza{{kAnn, std::nullopt}, ReceivedChatState::Idle}, ""},
      {"a bad participant", el("chatstate", {{"from", s(ann)}, {"participant", s("a@b@c")}}, {el("composing")}),
       ChatstateStanza{{kAnn, std::nullopt}, ReceivedChatState::Typing}, ""},
      {"our own echo", el("chatstate", {{"to", s(ann)}}, {el("composing")}), std::nullopt,
       "self-echo chatstate (has 'to' but no 'from')"},
      {"neither from nor to", el("chatstate", {}, {el("composing")}), std::nullopt,
       "missing required attribute 'from'"},
      {"a bad from", el("chatstate", {{"from", s("a@b@c")}, {"to", s("x@y@z")}}), std::nullopt,
       "missing required attribute 'from'"},
      {"another tag", el("presence", {{"from", s(ann)}}), std::nullopt, "expected <chatstate>, got <presence>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tree = usync_fixtures::decoded(c.stanza);
    auto parsed = ChatstateStanza::parse(tree.root());
    if (c.parsed) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(PresenceStanza, ChatstateEventAndLinesThroughTheHandler) {
  const std::string ann = kAnn.to_string(), group = kGroup.to_string();
  const Jid member = Jid::pn("15550003333");
  using State = events::ChatPresenceState;
  using Media = events::ChatPresenceMedia;
  struct Case {
    const char* what;
    Node stanza;
    bool raised;
    Jid chat, sender;
    bool group;
    State state;
    Media media;
    std::string line;
  };
  const Case cases[] = {
      {"typing", el("chatstate", {{"from", s(ann)}}, {el("composing")}), true, kAnn, kAnn, false, State::Composing,
       Media::Text, "debug Received chatstate: Typing from User { from: " + oriel_binary::ObservedJid{kAnn}.to_string() + " }"},
      {"recording in a group",
       el("chatstate", {{"from", s(group)}, {"participant", s(member.to_string())}},
          {el("composing", {{"media", s("audio")}})}),
       true, kGroup, member, true, State::Composing, Media::Audio,
       "debug Received chatstate: RecordingAudio from Group { from: " + oriel_binary::ObservedJid{kGroup}.to_string() +
           ", participant: " + oriel_binary::ObservedJid{member}.to_string() + " }"},
      {"stopped", el("chatstate", {{"from", s(ann)}}), true, kAnn, kAnn, false, State::Idle, Media::Text,
       "debug Received chatstate: Idle from User { from: " + oriel_binary::ObservedJid{kAnn}.to_string() + " }"},
      {"our own echo", el("chatstate", {{"to", s(ann)}}), false, {}, {}, false, State::Idle, Media::Text,
       "debug Ignoring self-echo chatstate"},
      {"no from", el("chatstate"), false, {}, {}, false, State::Idle, Media::Text,
       "warning Failed to parse chatstate stanza: missing required attribute 'from'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handlers h;
    testing::LogCapture log("Client/Chatstate");
    h.receive(c.stanza);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    auto raised = h.events->all<events::ChatPresence>();
    ASSERT_EQ(raised.size(), c.raised ? 1u : 0u);
    if (!c.raised) continue;
    EXPECT_EQ(raised[0].source.chat, c.chat);
    EXPECT_EQ(raised[0].source.sender, c.sender);
    EXPECT_EQ(raised[0].source.is_group, c.group);
    EXPECT_FALSE(raised[0].source.is_from_me);
    EXPECT_FALSE(raised[0].source.addressing_mode);
    EXPECT_EQ(raised[0].state, c.state);
    EXPECT_EQ(raised[0].media, c.media);
  }
}

TEST(PresenceStanza, EachCallbackGetsItsOwnEventOnItsOwnTask) {
  Handlers h;
  std::vector<std::string> calls;
  for (int i = 0; i < 3; ++i) {
    h.add_callback([&calls, i](ChatStateEvent e) {
      calls.push_back(std::to_string(i) + ":" + std::string(debug_name(e.state)) + ":" + e.source.from.to_string());
      e.source.from = Jid();  // a copy of its own: the others see theirs unchanged
    });
  }
  h.add_callback([](ChatStateEvent) { throw std::runtime_error("boom"); });
  testing::LogCapture log("Client/Chatstate", spdlog::level::warn);
  h.ctx.inside([&] {
    h.receive(el("chatstate", {{"from", s(kAnn.to_string())}}, {el("composing")}));
    EXPECT_TRUE(calls.empty());  // the handler never waits for them
  });
  const std::string ann = kAnn.to_string();
  EXPECT_EQ(calls, (std::vector<std::string>{"0:Typing:" + ann, "1:Typing:" + ann, "2:Typing:" + ann}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Chatstate callback failed: boom"});
  EXPECT_EQ(h.events->all<events::ChatPresence>().size(), 1u);
  EXPECT_EQ(h.ctx.keep_alive_holders(), 0);
}

TEST(PresenceStanza, ABusyCallbackDropsEventsPastItsBound) {
  Handlers h;
  int called = 0;
  h.add_callback([&called](ChatStateEvent) { ++called; });
  testing::LogCapture log("Client/Chatstate", spdlog::level::warn);
  const Node stanza = el("chatstate", {{"from", s(kAnn.to_string())}}, {el("composing")});
  // None of the tasks runs before the burst has been handled.
  h.ctx.inside([&] {
    for (int i = 0; i < 100; ++i) h.receive(stanza);
  });
  EXPECT_EQ(called, static_cast<int>(PresenceService::kMaxCallbackTasks));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Chatstate callback has 64 tasks running; dropping its events"});
  EXPECT_EQ(h.events->all<events::ChatPresence>().size(), 100u);
  h.ctx.inside([&] { h.receive(stanza); });
  EXPECT_EQ(called, static_cast<int>(PresenceService::kMaxCallbackTasks) + 1);
  EXPECT_TRUE(log.has("warning Dropped 36 chatstate events for a busy callback"));
}

}  // namespace
}  // namespace oriel::presence::presence_stanza_test
