#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_fixtures.hpp"
#include "oriel_core/stanza/group_call.hpp"

namespace oriel_core::calls::test {
namespace {

namespace gc = oriel_core::stanza::group_call;
using namespace oriel_core::types::group_call;
using oriel_binary::Jid;

const std::string kCreator = "111@s.dezuzuvu.net";
const std::string kOther = "999@s.dezuzuvu.net";
const std::string kGroup = "333@g.dz";
const std::string kBadJid = "x@nowhere";

El info() { return El{"group_info", {{"media", "audio"}, {"transaction-id", "7"}, {"connected-limit", "32"}}}; }
El update(El inner) { return El{"group_update", {{"call-id", "C1"}, {"call-creator", kCreator}}, {std::move(inner)}}; }
El offer(El inner) { return El{"offer", {{"call-id", "C1"}, {"call-creator", kCreator}}, {std::move(inner)}}; }
El relay() { return El{"relay", {{"uuid", "U"}, {"participant_uuid", "P"}}}; }
El endpoint() {
  return El{"te2", {{"relay_id", "1"}, {"token_id", "2"}, {"auth_token_id", "3"}, {"relay_name", "r1"}}};
}
El user(std::string jid) { return El{"user", {{"jid", std::move(jid)}}}; }

TEST(GroupCallSnapshot, GroupUpdateRefusalsAndValues) {
  struct Case {
    const char* name;
    El node;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"no group_info", El{"group_update", {{"call-id", "C1"}, {"call-creator", kCreator}}}, "group_update is missing group_info"},
      {"bad creator", update(info()).set("call-creator", kBadJid), "missing or invalid group-call jid"},
      {"no call-id", update(info()).without("call-id"), "missing group-call string attribute"},
      {"empty media", update(info().set("media", "")), "missing group-call string attribute"},
      {"transaction +7", update(info().set("transaction-id", "+7")), ""},
      {"transaction -1", update(info().set("transaction-id", "-1")), "invalid group-call integer attribute"},
      {"transaction empty", update(info().set("transaction-id", "")), "invalid group-call integer attribute"},
      {"transaction 2^32", update(info().set("transaction-id", "4294967296")), "invalid group-call integer attribute"},
      {"no connected-limit", update(info().without("connected-limit")), "missing group-call integer attribute"},
      {"user without jid", update(info().child(El{"user"})), "missing or invalid group-call jid"},
      {"device pid x", update(info().child(user(kCreator).child(El{"device", {{"jid", kCreator}, {"pid", "x"}}}))),
       "invalid group-call integer attribute"},
      {"capability ver x",
       update(info().child(user(kCreator).child(
           El{"device", {{"jid", kCreator}}, {El{"capability", {{"ver", "x"}}, {}, std::vector<std::uint8_t>{1}}}}))),
       "invalid group-call integer attribute"},
      {"relay without uuid", update(info()).child(relay().without("uuid")), "missing group-call string attribute"},
      {"endpoint relay_id x", update(info()).child(relay().child(endpoint().set("relay_id", "x"))),
       "invalid group-call integer attribute"},
      {"endpoint without name", update(info()).child(relay().child(endpoint().without("relay_name"))),
       "missing group-call string attribute"},
  };
  for (const Case& c : cases) {
    auto node = wire(c.node);
    auto parsed = gc::parse_group_update(node->root());
    EXPECT_EQ(error_of(parsed), c.error) << c.name;
  }
  auto plus = gc::parse_group_update(wire(update(info().set("transaction-id", "+7")))->root());
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->transaction_id, 7u);
  auto wrong = gc::parse_group_snapshot(wire(offer(info()))->root(), GroupSnapshotEnvelope::GroupUpdate);
  EXPECT_EQ(error_of(wrong), "unexpected group snapshot envelope");
}

TEST(GroupCallSnapshot, GroupUpdateKeepsParticipantsDevicesAndRelay) {
  El device{"device", {{"jid", kCreator + ""}, {"platform", ""}, {"pid", "5"}}, {El{"capability", {{"ver", "2"}}, {}, std::vector<std::uint8_t>{9, 8}}}};
  El node = update(info().with("group-jid", kGroup).with("joinable", "1").child(
                user(kCreator).with("state", "").with("type", "").with("user_pn", kOther).child(std::move(device))))
                .child(El{"av_upgrade", {{"av-upgradable", "1"}}})
                .child(relay().with("transaction-id", "4").child(endpoint()).child(El{"key", {}, {}, bytes_of("K")}));
  auto parsed = gc::parse_group_update(wire(node)->root());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->call_id, "C1");
  EXPECT_EQ(parsed->group_jid, Jid::from_str(kGroup).value());
  EXPECT_TRUE(parsed->joinable);
  EXPECT_TRUE(parsed->av_upgradable);
  ASSERT_EQ(parsed->participants.size(), 1u);
  const auto& p = parsed->participants[0];
  EXPECT_FALSE(p.state);  // an empty state reads as absent
  EXPECT_EQ(p.type, "");  // an empty type is kept
  EXPECT_EQ(p.user_pn, Jid::from_str(kOther).value());
  ASSERT_EQ(p.devices.size(), 1u);
  EXPECT_EQ(p.devices[0].platform, "");
  EXPECT_EQ(p.devices[0].pid, 5u);
  EXPECT_EQ(p.devices[0].capability_ver, 2u);
  EXPECT_EQ(p.devices[0].capability, (std::vector<std::uint8_t>{9, 8}));
  ASSERT_TRUE(parsed->relay);
  EXPECT_EQ(parsed->relay->transaction_id, 4u);
  EXPECT_EQ(parsed->relay->endpoints.size(), 1u);
  EXPECT_EQ(std::string(parsed->relay->key.begin(), parsed->relay->key.end()), "K");
  EXPECT_TRUE(parsed->relay->hbh_key.empty());
}

TEST(GroupCallSnapshot, OfferIdentityChecksAndJoinable) {
  struct Case {
    const char* name;
    El node;
    std::string error;
    bool snapshot = true;
    bool joinable = false;
  };
  const std::vector<Case> cases = {
      {"no group_info", El{"offer", {{"call-id", "C1"}, {"call-creator", kCreator}}}, "", false},
      {"group_info without its own ids", offer(info()), ""},
      {"other call-id", offer(info().with("call-id", "C2")), "group_info call-id does not match offer"},
      {"other creator", offer(info().with("call-creator", kOther)), "group_info call-creator does not match offer"},
      {"other group", offer(info().with("group-jid", "444@g.dz")).with("group-jid", kGroup),
       "group_info group-jid does not match offer"},
      {"same group", offer(info().with("group-jid", kGroup)).with("group-jid", kGroup), ""},
      {"joinable 0 overrides 1", offer(info().with("joinable", "1")).with("joinable", "0"), "", true, false},
      {"joinable from group_info", offer(info().with("joinable", "1")), "", true, true},
      {"empty call-id", offer(info()).set("call-id", ""), "missing group-call string attribute"},
  };
  for (const Case& c : cases) {
    auto node = wire(c.node);
    auto parsed = gc::parse_group_snapshot(node->root(), GroupSnapshotEnvelope::Offer);
    EXPECT_EQ(error_of(parsed), c.error) << c.name;
    if (!parsed || !c.error.empty()) continue;
    ASSERT_EQ(parsed->has_value(), c.snapshot) << c.name;
    if (!c.snapshot) continue;
    EXPECT_EQ((*parsed)->joinable, c.joinable) << c.name;
    EXPECT_FALSE((*parsed)->relay) << c.name;
  }
  auto grouped = gc::parse_group_snapshot(wire(offer(info()).with("group-jid", kGroup))->root(), GroupSnapshotEnvelope::Offer);
  ASSERT_TRUE(grouped && *grouped);
  EXPECT_EQ((*grouped)->group_jid, Jid::from_str(kGroup).value());
}

TEST(GroupCallRelay, TokensAndEndpoints) {
  auto token = [](std::optional<std::string> id, std::string bytes) {
    El t{"token", {}, {}, bytes_of(bytes)};
    if (id) t.attrs.emplace_back("id", *id);
    return t;
  };
  El text_token{"token", {{"id", "0"}}};
  text_token.text = "text";
  El node = relay()
                .child(token("2", "first"))
                .child(token(std::nullopt, "second"))
                .child(token("2", "third"))
                .child(token("64", "dropped"))
                .child(token("+1", "one"))
                .child(std::move(text_token))
                .child(El{"auth_token", {}, {}, bytes_of("auth")})
                .child(endpoint())
                .child(El{"te2", endpoint().attrs, {}, std::vector<std::uint8_t>{10, 0, 0, 1, 13, 150}})
                .child(El{"te2", endpoint().attrs, {}, std::vector<std::uint8_t>(5, 1)})
                .child(El{"te2", endpoint().attrs, {}, std::vector<std::uint8_t>(18, 1)});
  auto parsed = gc::parse_group_relay(wire(node)->root());
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::string> tokens;
  for (const auto& t : parsed->tokens) tokens.emplace_back(t.begin(), t.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "one", "third", "second"}));
  ASSERT_EQ(parsed->auth_tokens.size(), 1u);
  ASSERT_EQ(parsed->endpoints.size(), 4u);
  EXPECT_FALSE(parsed->endpoints[0].ip);
  EXPECT_EQ(parsed->endpoints[1].ip, "10.0.0.1");
  EXPECT_EQ(parsed->endpoints[1].port, 3478);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_FALSE(parsed->endpoints[i].ip);
    EXPECT_FALSE(parsed->endpoints[i].port);
    EXPECT_FALSE(parsed->endpoints[i].address.empty());
  }
}

TEST(GroupCallRelay, TokenSlotsStayBounded) {
  El node = relay();
  for (int i = 0; i < 200; ++i) node.kids.push_back(El{"token", {{"id", std::to_string(i * 7)}}, {}, bytes_of("t")});
  node.kids.push_back(El{"token", {{"id", "18446744073709551616"}}, {}, bytes_of("big")});
  auto parsed = gc::parse_group_relay(wire(node)->root());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tokens.size(), 64u);  // ids 0..63 in steps of 7, then appended to the end
}

// Released buffers, recorded by the inspector the wiping allocator calls.
struct Released {
  std::size_t buffers = 0;
  std::size_t bytes = 0;
  bool all_zero = true;
};
Released released;
void inspect(const std::uint8_t* p, std::size_t n) {
  ++released.buffers;
  released.bytes += n;
  released.all_zero = released.all_zero && std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(GroupCallRelay, SecretsAreWipedWhenReleased) {
  El node = relay()
                .child(El{"key", {}, {}, std::vector<std::uint8_t>(32, 0xAB)})
                .child(El{"hbh_key", {}, {}, std::vector<std::uint8_t>(30, 0xCD)})
                .child(El{"token", {{"id", "0"}}, {}, std::vector<std::uint8_t>(40, 0xEF)})
                .child(El{"token", {{"id", "0"}}, {}, std::vector<std::uint8_t>(20, 0x11)});
  auto frame = wire(node);
  released = {};
  gc::set_release_inspector(&inspect);
  {
    auto parsed = gc::parse_group_relay(frame->root());
    ASSERT_TRUE(parsed);
    // The replaced token slot is gone already.
    EXPECT_EQ(released.buffers, 1u);
    EXPECT_GE(released.bytes, 40u);
  }
  gc::set_release_inspector(nullptr);
  EXPECT_EQ(released.buffers, 4u);
  EXPECT_GE(released.bytes, 32u + 30u + 40u + 20u);
  EXPECT_TRUE(released.all_zero);
}

TEST(GroupCallControls, Refusals) {
  const El room = El{"waiting_room",
                     {{"call-id", "C1"}, {"call-creator", kCreator}, {"link-token", "L"}, {"media", "audio"}}};
  const El room_update{"waiting_room_update", {{"call-id", "C1"}, {"call-creator", kCreator}}, {room}};
  const El rekey{"enc_rekey",
                 {{"call-id", "C1"}, {"call-creator", kCreator}, {"transaction-id", "3"}},
                 {El{"encopt", {{"keygen", "2"}}}, El{"enc", {{"type", "pkmsg"}, {"v", "2"}}, {}, bytes_of("ct")}}};
  auto with_enc = [&](El encopt, El enc) { return El{"enc_rekey", rekey.attrs, {std::move(encopt), std::move(enc)}}; };
  const El hand{"user_action",
                {{"action", "raise_hand"}, {"call-id", "C1"}, {"call-creator", kCreator}},
                {El{"raise_hand", {{"raise-hand-state", "1"}}}}};
  const El share{"screen_share",
                 {{"call-id", "C1"}, {"call-creator", kCreator}, {"screenshare_state", "2"}, {"version", "1"}}};
  struct Case {
    const char* name;
    El node;
    std::string error;
  };
  auto room_with = [&](El r) { return El{"waiting_room_update", room_update.attrs, {std::move(r)}}; };
  const std::vector<Case> cases = {
      {"room ok", room_update, ""},
      {"room video", room_with(El(room).set("media", "video")), ""},
      {"room screen", room_with(El(room).set("media", "screen")), "unsupported call-link media"},
      {"room other call", room_with(El(room).set("call-id", "C2")), "waiting-room update identity mismatch"},
      {"room other creator", room_with(El(room).set("call-creator", kOther)), "waiting-room update identity mismatch"},
      {"room missing", El{"waiting_room_update", room_update.attrs}, "waiting_room_update is missing waiting_room"},
      {"update bad creator", room_with(El(room)).set("call-creator", kBadJid), "missing or invalid group-call jid"},
      {"user without state", room_with(El(room).child(user(kOther))), "missing group-call string attribute"},
      {"rekey ok", rekey, ""},
      {"rekey skmsg", with_enc(El{"encopt", {{"keygen", "2"}}}, El{"enc", {{"type", "skmsg"}, {"v", "2"}}, {}, bytes_of("c")}),
       "unsupported group epoch encryption"},
      {"rekey v3", with_enc(El{"encopt", {{"keygen", "2"}}}, El{"enc", {{"type", "msg"}, {"v", "3"}}, {}, bytes_of("c")}),
       "unsupported group epoch encryption"},
      {"rekey keygen 1", with_enc(El{"encopt", {{"keygen", "1"}}}, El{"enc", {{"type", "msg"}, {"v", "2"}}, {}, bytes_of("c")}),
       "unsupported group epoch encryption"},
      {"rekey empty", with_enc(El{"encopt", {{"keygen", "2"}}}, El{"enc", {{"type", "pkmsg"}, {"v", "2"}}, {}, std::vector<std::uint8_t>{}}),
       "enc_rekey has no ciphertext"},
      {"rekey no encopt", El{"enc_rekey", rekey.attrs, {El{"enc"}}}, "enc_rekey is missing encopt"},
      {"rekey no enc", El{"enc_rekey", rekey.attrs, {El{"encopt"}}}, "enc_rekey is missing enc"},
      {"rekey no transaction", El(rekey).without("transaction-id"), "missing group-call integer attribute"},
      {"hand ok", hand, ""},
      {"hand other action", El(hand).set("action", "wave"), "unsupported group user action"},
      {"hand missing", El{"user_action", hand.attrs}, "user_action is missing raise_hand"},
      {"hand state true", El{"user_action", hand.attrs, {El{"raise_hand", {{"raise-hand-state", "true"}}}}},
       "invalid raise-hand-state"},
      {"hand bad creator", El(hand).set("call-creator", kBadJid), "missing or invalid group-call jid"},
      {"share ok", share, ""},
      {"share state 3", El(share).set("screenshare_state", "3"), "unsupported screen-share state"},
      {"share no version", El(share).without("version"), "missing group-call integer attribute"},
  };
  for (const Case& c : cases) {
    auto node = wire(c.node);
    const auto& root = node->root();
    std::string error;
    const std::string_view tag = c.node.tag;
    if (tag == "waiting_room_update") error = error_of(gc::parse_waiting_room_update(root));
    if (tag == "enc_rekey") error = error_of(gc::parse_group_enc_rekey(root));
    if (tag == "user_action") error = error_of(gc::parse_raise_hand(root));
    if (tag == "screen_share") error = error_of(gc::parse_screen_share(root));
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_EQ(error_of(gc::parse_raise_hand(wire(share)->root())), "expected a user_action stanza");
  EXPECT_EQ(error_of(gc::parse_screen_share(wire(hand)->root())), "expected a screen_share stanza");
  EXPECT_EQ(error_of(gc::parse_waiting_room_update(wire(room)->root())), "expected a waiting_room_update stanza");
  EXPECT_EQ(error_of(gc::parse_waiting_room(wire(room_update)->root())), "expected a waiting_room stanza");
  EXPECT_EQ(error_of(gc::parse_group_enc_rekey(wire(hand)->root())), "expected an enc_rekey stanza");
  auto video = gc::parse_waiting_room(wire(El(room).set("media", "video"))->root());
  ASSERT_TRUE(video);
  EXPECT_EQ(video->media, CallLinkMedia::Video);
}

TEST(GroupCallControls, WaitingRoomBounds) {
  const El room = El{"waiting_room",
                     {{"call-id", "C1"}, {"call-creator", kCreator}, {"link-token", "L"}, {"media", "audio"}}};
  auto with_users = [&](std::size_t n, std::size_t state_bytes) {
    El r = room;
    for (std::size_t i = 0; i < n; ++i) {
      r.kids.push_back(El{"user", {{"jid", std::to_string(1000 + i) + "@lid"}, {"state", std::string(state_bytes, 's')}}});
    }
    return r;
  };
  struct Case {
    std::size_t users;
    std::size_t state_bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {128, 1, ""},
      {129, 1, "waiting-room snapshot exceeds the user limit"},
      {103, 10'000, ""},
      {104, 10'000, "waiting-room snapshot exceeds the retained-byte limit"},
  };
  for (const Case& c : cases) {
    auto parsed = gc::parse_waiting_room(wire(with_users(c.users, c.state_bytes))->root());
    EXPECT_EQ(error_of(parsed), c.error) << c.users << " users";
    if (parsed) {
      EXPECT_EQ(parsed->users.size(), c.users);
    }
  }
}

}  // namespace
}  // namespace oriel_core::calls::test
