#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_fixtures.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/stanza/call.hpp"

namespace oriel_core::calls::test {
namespace {

namespace sc = oriel_core::stanza::call;
using oriel_binary::Jid;
using oriel_core::types::call::CallAction;
using oriel_core::types::call::CallActionTag;
using oriel_core::types::call::VideoState;

const std::string kCaller = "111@s.dezuzuvu.net";
const std::string kCallerLid = "222@lid";

El action(std::string_view tag) { return El{tag, {{"call-id", "C1"}, {"call-creator", kCaller}}}; }
El call(El child) { return El{"call", {{"from", kCaller}, {"id", "S1"}, {"t", "1700000000"}}, {std::move(child)}}; }
El audio(std::string enc, std::string rate) { return El{"audio", {{"enc", std::move(enc)}, {"rate", std::move(rate)}}}; }

TEST(CallActionTags, TextsAndOrder) {
  const std::vector<std::string_view> texts = {"offer",     "offer_notice", "preaccept",    "accept",
                                               "reject",    "terminate",    "transport",    "relaylatency",
                                               "video",     "group_update", "enc_rekey",    "waiting_room_update",
                                               "user_action", "screen_share"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto tag = CallActionTag::try_from(texts[i]);
    ASSERT_TRUE(tag) << texts[i];
    EXPECT_EQ(tag->value, static_cast<CallActionTag::Value>(i));
    EXPECT_EQ(tag->text(), texts[i]);
    EXPECT_EQ(tag->is_typed_control(), i >= 11) << texts[i];
  }
  EXPECT_EQ(error_of(CallActionTag::try_from("Offer")), "unknown CallActionTag: Offer");
}

TEST(CallStanza, Refusals) {
  struct Case {
    const char* name;
    El node;
    std::string error;
  };
  El many{"call", call(action("accept")).attrs};
  for (int i = 0; i < 10'000; ++i) many.kids.push_back(El{"x"});
  El offer_many = action("offer");
  for (int i = 0; i < 10'000; ++i) offer_many.kids.push_back(audio("opus", "x"));
  const std::vector<Case> cases = {
      {"not a call", El{"message"}, "expected <call>, got <message>"},
      {"no from", call(action("accept")).without("from"), "<call> missing 'from' attribute"},
      {"bad from", call(action("accept")).set("from", "x@nowhere"), "<call> missing 'from' attribute"},
      {"no t", call(action("accept")).without("t"), "<call> missing or invalid 't' attribute"},
      {"t x", call(action("accept")).set("t", "x"), "<call> missing or invalid 't' attribute"},
      {"t past the calendar", call(action("accept")).set("t", "9223372036854775807"),
       "<call> 't'=9223372036854775807 out of range"},
      {"t past year 32767", call(action("accept")).set("t", "1000000000000"), "<call> 't'=1000000000000 out of range"},
      {"bad participant", call(action("accept")).with("participant", "x@nowhere"),
       "<call> attrs: Multiple attribute parsing errors: [AttrParse(\"Invalid JID: x@nowhere\")]"},
      {"no call-id", call(action("accept").without("call-id")),
       "<accept> missing 'call-id': Missing required attribute: call-id"},
      {"no call-creator", call(action("offer").without("call-creator")), "<offer> missing 'call-creator'"},
      {"bad call-creator", call(action("offer").set("call-creator", "x@nowhere")), "<offer> missing 'call-creator'"},
      {"audio without rate", call(action("offer").child(El{"audio", {{"enc", "opus"}}})),
       "<audio enc=opus> missing or invalid 'rate'"},
      {"audio rate 2^32", call(action("accept").child(audio("opus", "4294967296"))),
       "<audio enc=opus> 'rate'=4294967296 overflows u32"},
      {"audio without enc", call(action("preaccept").child(El{"audio", {{"rate", "16000"}}})),
       "<audio> missing 'enc': Missing required attribute: enc"},
      {"video x", call(action("video").with("state", "x")), "<video> missing or non-numeric 'state'"},
      {"video no state", call(action("video")), "<video> missing or non-numeric 'state'"},
      {"offer with a bad group_info", call(action("offer").child(El{"group_info"})),
       "missing group-call string attribute"},
      {"empty call-id with group_info",
       call(action("offer").set("call-id", "").child(
           El{"group_info", {{"media", "audio"}, {"transaction-id", "1"}, {"connected-limit", "2"}}})),
       "missing group-call string attribute"},
      {"screen share state 3",
       call(action("screen_share").with("screenshare_state", "3").with("version", "1")),
       "unsupported screen-share state"},
      {"10,000 children then no action", many, ""},
      {"10,000 audio children", call(std::move(offer_many)), "<audio enc=opus> missing or invalid 'rate'"},
  };
  for (const Case& c : cases) {
    auto node = wire(c.node);
    auto parsed = sc::parse_call_stanza(node->root());
    EXPECT_EQ(error_of(parsed), c.error) << c.name;
    if (parsed) {
      EXPECT_FALSE(*parsed) << c.name;  // only the no-action case parses here
    }
  }
}

TEST(CallStanza, AttributesAndTimestamps) {
  struct Case {
    std::string t;
    std::int64_t seconds;
  };
  for (const Case& c : {Case{"0", 0}, Case{"-1", -1}, Case{"+5", 5}, Case{"1700000000", 1'700'000'000}}) {
    auto parsed = sc::parse_call_stanza(wire(call(action("accept")).set("t", c.t))->root());
    ASSERT_TRUE(parsed && *parsed) << c.t;
    EXPECT_EQ((*parsed)->timestamp.time_since_epoch(), std::chrono::seconds(c.seconds)) << c.t;
  }
  auto parsed = sc::parse_call_stanza(wire(call(action("reject").with("reason", ""))
                                               .without("id")
                                               .with("notify", "")
                                               .with("platform", "")
                                               .with("offline", "0")
                                               .with("recipient", kCallerLid))
                                          ->root());
  ASSERT_TRUE(parsed && *parsed);
  const auto& c = **parsed;
  EXPECT_EQ(c.id, "");
  EXPECT_FALSE(c.notify);
  EXPECT_EQ(c.platform, "");
  EXPECT_TRUE(c.offline);
  EXPECT_EQ(c.recipient, Jid::from_str(kCallerLid).value());
  ASSERT_NE(c.action.get<CallAction::Reject>(), nullptr);
  EXPECT_EQ(c.action.get<CallAction::Reject>()->reason, "");
  EXPECT_EQ(c.action.call_id(), "C1");
}

TEST(CallStanza, Actions) {
  // Unknown children before the action, and a second action after it, are passed over.
  auto offer = sc::parse_call_stanza(
      wire(El{"call",
              call(action("x")).attrs,
              {El{"unknown"},
               action("offer").with("joinable", "1").with("caller_pn", kCaller).child(audio("opus", "16000")).child(
                   audio("opus", "+8000")).child(El{"video"}),
               action("terminate")}})
          ->root());
  ASSERT_TRUE(offer && *offer);
  const auto* o = (*offer)->action.get<CallAction::Offer>();
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->joinable);
  EXPECT_TRUE(o->is_video);
  EXPECT_EQ(o->audio.size(), 2u);
  EXPECT_EQ(o->audio[1].rate, 8000u);
  EXPECT_FALSE((*offer)->group_info);

  auto parse = [](El child) {
    auto r = sc::parse_call_stanza(wire(call(std::move(child)))->root());
    EXPECT_TRUE(r && *r) << (r ? "no action" : r.error().message());
    return r && *r ? std::move(**r) : oriel_core::types::call::IncomingCall{};
  };
  auto terminate = parse(action("terminate").with("duration", "4294967296").with("audio_duration", "12"));
  ASSERT_NE(terminate.action.get<CallAction::Terminate>(), nullptr);
  EXPECT_FALSE(terminate.action.get<CallAction::Terminate>()->duration);
  EXPECT_EQ(terminate.action.get<CallAction::Terminate>()->audio_duration, 12u);

  struct VideoCase {
    std::string state;
    std::string orientation;
    std::optional<VideoState::Known> known;
    std::optional<std::uint8_t> kept_orientation;
  };
  for (const VideoCase& v : {VideoCase{"20", "3", VideoState::Known::State20, 3},
                             VideoCase{"15", "4", std::nullopt, std::nullopt},
                             VideoCase{"-2", "x", std::nullopt, std::nullopt},
                             VideoCase{"0", "0", VideoState::Known::State0, 0}}) {
    auto video = parse(action("video").with("state", v.state).with("device_orientation", v.orientation));
    const auto* a = video.action.get<CallAction::Video>();
    ASSERT_NE(a, nullptr) << v.state;
    EXPECT_EQ(a->state.known(), v.known) << v.state;
    EXPECT_EQ(a->state.number(), std::stoi(v.state));
    EXPECT_EQ(a->device_orientation, v.kept_orientation) << v.state;
  }

  struct NoticeCase {
    El node;
    bool video;
    bool group;
  };
  for (const NoticeCase& n : {NoticeCase{action("offer_notice").with("media", "video").with("type", "group"), true, true},
                              NoticeCase{action("offer_notice").with("media", "audio"), false, false}}) {
    auto notice = parse(n.node);
    const auto* a = notice.action.get<CallAction::OfferNotice>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->is_video, n.video);
    EXPECT_EQ(a->is_group, n.group);
  }

  auto empty_id = parse(action("offer").set("call-id", ""));
  EXPECT_EQ(empty_id.action.call_id(), "");

  auto grouped = parse(action("offer").child(
      El{"group_info", {{"media", "video"}, {"transaction-id", "1"}, {"connected-limit", "8"}}, {El{"user", {{"jid", kCallerLid}}}}}));
  ASSERT_TRUE(grouped.group_info);
  EXPECT_EQ(grouped.group_info->participants.size(), 1u);

  auto share = parse(action("screen_share").with("screenshare_state", "1").with("version", "4"));
  ASSERT_NE(share.action.get<CallAction::ScreenShare>(), nullptr);
  EXPECT_EQ(share.action.get<CallAction::ScreenShare>()->version, 4u);
  auto room = parse(El{"waiting_room_update",
                       action("x").attrs,
                       {El{"waiting_room", {{"call-id", "C1"}, {"call-creator", kCaller}, {"link-token", "L"}, {"media", "audio"}}}}});
  EXPECT_EQ(room.action.tag().value, CallActionTag::WaitingRoomUpdate);
  EXPECT_EQ(room.action.call_id(), "C1");
}

TEST(CallAnswers, TypedAckAndOfferReceipt) {
  struct AckCase {
    const char* name;
    El node;
    std::optional<std::string_view> control;
    // Attribute pairs in order; empty: none built.
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  El base = call(action("screen_share"));
  const std::vector<AckCase> cases = {
      {"participant equal to from", El(base).with("participant", kCaller), "screen_share",
       {{"class", "call"}, {"id", "S1"}, {"to", kCaller}, {"type", "screen_share"}}},
      {"participant and recipient", El(base).with("participant", kCallerLid).with("recipient", "5@lid"), "user_action",
       {{"class", "call"}, {"id", "S1"}, {"to", kCaller}, {"type", "user_action"}, {"participant", kCallerLid},
        {"recipient", "5@lid"}}},
      {"no id", El(base).without("id"), "screen_share", {}},
      {"no from", El(base).without("from"), "screen_share", {}},
      {"no control", base, std::nullopt, {}},
      {"not a call", El{"message", base.attrs}, "screen_share", {}},
  };
  for (const AckCase& c : cases) {
    auto ack = sc::build_typed_call_ack(wire(c.node)->root(), c.control);
    ASSERT_EQ(ack.has_value(), !c.attrs.empty()) << c.name;
    if (!ack) continue;
    EXPECT_EQ(ack->tag.view(), "ack");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : ack->attrs) got.emplace_back(std::string(a.key.view()), oriel_binary::node_value_to_string(a.value));
    EXPECT_EQ(got, c.attrs) << c.name;
    EXPECT_FALSE(ack->content) << c.name;
  }

  auto parsed = sc::parse_call_stanza(wire(call(action("offer")))->root());
  ASSERT_TRUE(parsed && *parsed);
  const Jid own = Jid::pn("555").with_device(3);
  for (const auto& known : {std::optional<Jid>(own), std::optional<Jid>()}) {
    auto receipt = sc::build_offer_ack_receipt(**parsed, known);
    ASSERT_TRUE(receipt);
    std::vector<std::string> keys;
    for (const auto& a : receipt->attrs) keys.emplace_back(a.key.view());
    const std::vector<std::string> expected = known ? std::vector<std::string>{"to", "id", "from"} : std::vector<std::string>{"to", "id"};
    EXPECT_EQ(keys, expected);
    const auto* offer = receipt->get_optional_child("offer");
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(oriel_binary::node_value_to_string(*offer->attrs.get("call-id")), "C1");
    EXPECT_EQ(oriel_binary::node_value_to_string(*offer->attrs.get("call-creator")), kCaller);
  }
  auto accept = sc::parse_call_stanza(wire(call(action("accept")))->root());
  ASSERT_TRUE(accept && *accept);
  EXPECT_FALSE(sc::build_offer_ack_receipt(**accept, own));
}

}  // namespace
}  // namespace oriel_core::calls::test
