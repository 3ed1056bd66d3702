// The call service alone on the fake context: which answer each kind of call stanza gets,
// whether the router's ack is claimed, and which event it raises.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call/call_service.hpp"
#include "client_run_support.hpp"
#include "oriel/events/event.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/types/call.hpp"

namespace oriel::call::call_service_test {
namespace {

using client::test::Attrs;
using client::test::EventLog;
using client::test::make_node;
using client::test::wire;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_core::types::call::CallActionTag;

const std::string kCaller = "15550002222@s.dezuzuvu.net";
const std::string kCallerLid = "900000002@lid";
const Jid kOwnPn = Jid::pn("15550001111").with_device(3);
const Jid kOwnLid = Jid::lid("800000001").with_device(3);

Node action(std::string_view tag, Attrs extra = {}, std::vector<Node> kids = {}) {
  Attrs attrs{{"call-id", "C1"}, {"call-creator", kCaller}};
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  return make_node(tag, attrs, std::move(kids));
}
Node call(std::vector<Node> kids, Attrs extra = {}, std::string from = kCaller) {
  Attrs attrs{{"from", from}, {"id", "S1"}, {"t", "1700000000"}};
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  return make_node("call", attrs, std::move(kids));
}
Node offer() { return action("offer", {}, {make_node("audio", {{"enc", "opus"}, {"rate", "16000"}})}); }
Node screen_share() { return action("screen_share", {{"screenshare_state", "1"}, {"version", "2"}}); }

// Tag and attributes of a sent node, "tag k=v k=v", with its children's the same way.
std::string shape(const Node& n) {
  std::string out(n.tag.view());
  for (const auto& a : n.attrs) out += " " + std::string(a.key.view()) + "=" + oriel_binary::node_value_to_string(a.value);
  if (const auto* kids = n.children()) {
    for (const auto& k : *kids) out += " [" + shape(k) + "]";
  }
  return out;
}

struct Calls {
  explicit Calls(std::optional<Jid> lid = kOwnLid) : ctx(kOwnPn, lid), calls(ctx) {
    sub = ctx.event_bus().subscribe_handler(events);
  }
  // As the intake does: at once when it can be, else the handler's task.
  void deliver(const Node& node) {
    auto shared = wire(node);
    at_once = calls.handle_at_once(shared).has_value();
    suppressed = false;
    if (!at_once) ctx.run(calls.handle(shared, &suppressed));
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& n : ctx.take_sent()) out.push_back(shape(n));
    return out;
  }

  testing::FakeClientContext ctx;
  CallService calls;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>(
      events::InterestMask::of({events::EventKind::IncomingCall, events::EventKind::MissedCall}));
  events::Subscription sub;
  bool at_once = false;
  bool suppressed = false;
};

TEST(CallService, AnswersAndEvents) {
  using K = events::EventKind;
  const std::string receipt_pn = "receipt to=" + kCaller + " id=S1 from=" + kOwnPn.to_string() +
                                 " [offer call-id=C1 call-creator=" + kCaller + "]";
  struct Case {
    const char* name;
    Node node;
    std::vector<std::string> sent;
    bool at_once;
    bool suppressed;
    std::vector<K> events;
    std::string log;  // a line the case must write, when given
  };
  const std::vector<Case> cases = {
      {"live offer from a PN", call({offer()}), {receipt_pn}, false, false, {K::IncomingCall}, ""},
      {"live offer from a LID", call({offer()}, {}, kCallerLid),
       {"receipt to=" + kCallerLid + " id=S1 from=" + kOwnLid.to_string() + " [offer call-id=C1 call-creator=" + kCaller + "]"},
       false, false, {K::IncomingCall}, ""},
      {"offline offer", call({offer()}, {{"offline", "0"}}), {}, true, false, {K::MissedCall}, ""},
      {"offline offer notice", call({action("offer_notice")}, {{"offline", "1"}}), {}, true, false, {K::MissedCall}, ""},
      {"live offer notice", call({action("offer_notice")}), {}, true, false, {K::IncomingCall}, ""},
      {"screen share, participant = from", call({screen_share()}, {{"participant", kCaller}}),
       {"ack class=call id=S1 to=" + kCaller + " type=screen_share"}, false, true, {K::IncomingCall}, ""},
      {"user action without id",
       make_node("call", {{"from", kCaller}, {"t", "1"}},
                 {action("user_action", {{"action", "raise_hand"}}, {make_node("raise_hand", {{"raise-hand-state", "1"}})})}),
       {}, false, true, {}, "warning call: user_action stanza has no routable id; leaving it uncommitted"},
      {"malformed waiting room", call({action("waiting_room_update")}),
       {"ack class=call id=S1 to=" + kCaller + " type=waiting_room_update"}, false, true, {},
       "warning call: failed to parse stanza: waiting_room_update is missing waiting_room"},
      {"accept then screen share", call({action("accept"), screen_share()}),
       {"ack class=call id=S1 to=" + kCaller + " type=screen_share"}, false, true, {K::IncomingCall}, ""},
      {"only unknown children", call({make_node("ring"), make_node("hum")}), {}, true, false, {},
       "debug call: ignoring unrecognized action (forward-compat)"},
      {"bad t", call({action("accept")}, {{"t", "x"}}), {}, true, false, {},
       "warning call: failed to parse stanza: <call> missing or invalid 't' attribute"},
      {"bad offer", call({action("offer", {}, {make_node("audio", {{"enc", "opus"}})})}), {}, false, false, {},
       "warning call: failed to parse stanza: <audio enc=opus> missing or invalid 'rate'"},
  };
  for (const Case& c : cases) {
    Calls t;
    testing::LogCapture log("oriel::handlers::call");
    t.deliver(c.node);
    EXPECT_EQ(t.sent(), c.sent) << c.name;
    EXPECT_EQ(t.at_once, c.at_once) << c.name;
    EXPECT_EQ(t.suppressed, c.suppressed) << c.name;
    EXPECT_EQ(t.events->kinds(), c.events) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.has(c.log)) << c.name << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
  }
}

TEST(CallService, EventsCarryTheParsedCall) {
  Calls t;
  t.deliver(call({action("accept"), screen_share()}));
  auto incoming = t.events->all<events::IncomingCall>();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].call_id, "C1");
  EXPECT_EQ(incoming[0].from.to_string(), kCaller);
  ASSERT_TRUE(incoming[0].call);
  EXPECT_EQ(incoming[0].call->action.tag().value, CallActionTag::Accept);

  Calls missed;
  missed.deliver(call({offer()}, {{"offline", ""}}));
  auto m = missed.events->all<events::MissedCall>();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].caller.to_string(), kCaller);
  EXPECT_EQ(m[0].call_id, "C1");
  EXPECT_EQ(m[0].timestamp.time_since_epoch(), std::chrono::seconds(1'700'000'000));
}

TEST(CallService, LidOfferWithoutOwnLidHasNoFrom) {
  Calls t(std::nullopt);
  t.deliver(call({offer()}, {}, kCallerLid));
  EXPECT_EQ(t.sent(), (std::vector<std::string>{"receipt to=" + kCallerLid + " id=S1 [offer call-id=C1 call-creator=" +
                                                kCaller + "]"}));
}

// Released secret buffers, seen by the wiping allocator's inspector.
std::size_t released_nonzero = 0;
std::size_t released_buffers = 0;
void inspect(const std::uint8_t* p, std::size_t n) {
  ++released_buffers;
  if (!std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; })) ++released_nonzero;
}

TEST(CallService, RelaySecretsAreWipedWithTheEventsLastReference) {
  Calls t;
  Node key = make_node("key");
  key.content.emplace(std::in_place_index<0>, std::vector<std::uint8_t>(32, 0xAB));
  Node token = make_node("token", {{"id", "0"}});
  token.content.emplace(std::in_place_index<0>, std::vector<std::uint8_t>(16, 0xCD));
  Node relay = make_node("relay", {{"uuid", "U"}, {"participant_uuid", "P"}}, {std::move(key), std::move(token)});
  Node info = make_node("group_info", {{"media", "audio"}, {"transaction-id", "1"}, {"connected-limit", "8"}});
  released_buffers = released_nonzero = 0;
  oriel_core::types::group_call::set_release_inspector(&inspect);
  t.deliver(call({action("group_update", {}, {std::move(info), std::move(relay)})}));
  ASSERT_EQ(t.events->kinds(), std::vector<events::EventKind>{events::EventKind::IncomingCall});
  EXPECT_EQ(released_buffers, 0u);  // the event still holds the call
  t.events->clear();
  oriel_core::types::group_call::set_release_inspector(nullptr);
  EXPECT_EQ(released_buffers, 2u);
  EXPECT_EQ(released_nonzero, 0u);
}

}  // namespace
}  // namespace oriel::call::call_service_test
