#include <gtest/gtest.h>

#include "usync/response.hpp"
#include "usync_fixtures.hpp"

namespace usync_response_test {

using namespace oriel::usync;
using namespace usync_fixtures;
using oriel_binary::Jid;

namespace {

std::expected<UsyncResponse, oriel_core::Error> parse(const Node& answer) {
  auto tree = decoded(answer);
  return parse_usync_response(tree.root());
}

Node user(const Jid& jid, std::vector<Node> children) { return el("user", {{"jid", j(jid)}}, std::move(children)); }
Node one_user(std::vector<Node> children) { return usync_answer({}, {user(Jid::pn("1"), std::move(children))}); }
Node devices(std::vector<Node> devs) { return el("devices", {}, {el("device-list", {}, std::move(devs))}); }

}  // namespace

TEST(UsyncResponse, BadAnswersFailWhole) {
  const Node profile_without_category = el("bot", {}, {el("profile", {}, {text_el("name", {}, "n"), text_el("attributes", {}, "a"), text_el("description", {}, "d")})});
  struct Case {
    const char* name;
    Node answer;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no usync", el("iq", {}, {el("list")}), "USync response is missing <usync>"});
  cases.push_back({"no list", el("iq", {}, {el("usync", {}, {el("result")})}), "USync response is missing <list>"});
  cases.push_back({"device id beyond 16 bits", one_user({devices({el("device", {{"id", s("65536")}})})}),
                   "'id' value 65536 exceeds u16"});
  cases.push_back({"device without id", one_user({devices({el("device", {{"key-index", s("1")}})})}),
                   "USync device is missing 'id'"});
  cases.push_back({"key index beyond 32 bits",
                   one_user({devices({el("device", {{"id", s("1")}, {"key-index", s("4294967296")}})})}),
                   "'key-index' value 4294967296 exceeds u32"});
  cases.push_back({"error code beyond 16 bits",
                   usync_answer({el("devices", {}, {el("error", {{"code", s("65536")}})})}, {}),
                   "'code' value 65536 exceeds u16"});
  cases.push_back({"refresh beyond 32 bits", usync_answer({el("lid", {{"refresh", s("4294967296")}})}, {}),
                   "'refresh' value 4294967296 exceeds u32"});
  cases.push_back({"backoff beyond 32 bits",
                   one_user({el("status", {}, {el("error", {{"backoff", s("4294967296")}})})}),
                   "'backoff' value 4294967296 exceeds u32"});
  cases.push_back({"key-index list without ts", one_user({el("devices", {}, {el("key-index-list")})}),
                   "USync key-index-list is missing 'ts'"});
  cases.push_back({"key-index list with text",
                   one_user({el("devices", {}, {text_el("key-index-list", {{"ts", s("1")}}, "1234")})}),  // packed digits arrive as text
                   "USync key-index-list contains non-binary signed key bytes"});
  cases.push_back({"key-index list with children",
                   one_user({el("devices", {}, {el("key-index-list", {{"ts", s("1")}}, {el("x")})})}),
                   "USync key-index-list contains non-binary signed key bytes"});
  cases.push_back({"disappearing mode without t", one_user({el("disappearing_mode", {{"duration", s("5")}})}),
                   "USync disappearing mode is missing 't'"});
  cases.push_back({"duration beyond 32 bits",
                   one_user({el("disappearing_mode", {{"duration", s("4294967296")}, {"t", s("1")}})}),
                   "'duration' value 4294967296 exceeds u32"});
  cases.push_back({"ephemeral duration beyond 32 bits",
                   one_user({el("text_status", {{"ephemeral_duration_sec", s("4294967296")}})}),
                   "'ephemeral_duration_sec' value 4294967296 exceeds u32"});
  cases.push_back({"picture without id", one_user({el("picture")}), "<picture> is missing required 'id' attribute"});
  cases.push_back({"bot without profile", one_user({el("bot")}), "<bot> is missing required <profile> child"});
  cases.push_back({"profile without category", one_user({profile_without_category}),
                   "<profile> is missing required <category> child"});
  cases.push_back({"profile child without text",
                   one_user({el("bot", {}, {el("profile", {}, {el("name"), text_el("attributes", {}, "a"),
                                                                text_el("description", {}, "d"),
                                                                text_el("category", {}, "c")})})}),
                   "<name> is missing text content"});
  cases.push_back({"LID value on the user server", one_user({el("lid", {{"val", j(Jid::pn("5"))}})}),
                   "<lid> contains a non-LID 'val' attribute"});
  cases.push_back({"contact without type", one_user({el("contact")}),
                   "Multiple attribute parsing errors: [AttrParse(\"Required attribute 'type' not found\")]"});
  cases.push_back({"text device id", one_user({devices({el("device", {{"id", s("x1")}})})}),
                   "Multiple attribute parsing errors: [AttrParse(\"Failed to parse u64 from 'x1' for key 'id': "
                   "invalid digit found in string\")]"});
  cases.push_back({"feature without value", one_user({el("feature", {}, {el("voip")})}),
                   "Multiple attribute parsing errors: [AttrParse(\"Required attribute 'value' not found\")]"});
  cases.push_back({"bad boolean", one_user({devices({el("device", {{"id", s("1")}, {"is_hosted", s("yes")}})})}),
                   "Multiple attribute parsing errors: [AttrParse(\"Failed to parse bool from 'yes' for key "
                   "'is_hosted'\")]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.answer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(UsyncResponse, ProtocolStatesAndUsersKeptOrSkipped) {
  auto r = parse(usync_answer(
      {el("devices", {{"refresh", s("60")}}), el("unknown_protocol"),
       el("lid", {}, {el("error", {{"code", s("429")}, {"text", s("rate")}, {"backoff", s("30")}})})},
      {el("user", {}, {el("contact", {{"type", s("out")}})}),  // kept: a contact result without jid
       el("user", {}, {devices({})}),                           // dropped: neither
       el("other"),                                             // not a user
       user(Jid::lid("8"), {el("mystery"), el("picture", {{"id", s("42")}})})}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->protocols.size(), 2u);
  EXPECT_EQ(r->protocols[0].kind, UsyncProtocolKind::Devices);
  EXPECT_EQ(r->protocols[0].refresh, 60u);
  EXPECT_FALSE(r->protocols[0].error);
  EXPECT_EQ(r->protocols[1].kind, UsyncProtocolKind::Lid);
  EXPECT_EQ(r->protocols[1].error, (UsyncSubprotocolError{429, "rate", 30}));
  ASSERT_EQ(r->users.size(), 2u);
  EXPECT_FALSE(r->users[0].jid);
  EXPECT_EQ(r->users[0].results[0].data<UsyncContactResult>()->type, "out");
  EXPECT_EQ(r->users[1].jid, Jid::lid("8"));
  ASSERT_EQ(r->users[1].results.size(), 1u);  // the unknown child is skipped
  EXPECT_EQ(r->users[1].results[0].data<UsyncPictureResult>()->id, 42u);

  auto no_result = parse(usync_answer({}, {}, false));
  ASSERT_TRUE(no_result);
  EXPECT_TRUE(no_result->protocols.empty());
}

TEST(UsyncResponse, DevicesResult) {
  auto r = parse(one_user({el("devices", {},
                              {el("device-list", {{"hash", s("2:h")}},
                                  {el("device", {{"id", s("0")}}), el("note"),
                                   el("device", {{"id", s("65535")}, {"key-index", s("4294967295")}, {"is_hosted", s("true")}})}),
                               bytes_el("key-index-list", {{"ts", s("-5")}, {"expected_ts", s("7")}}, {9, 8})})}));
  ASSERT_TRUE(r) << r.error().message();
  const auto* d = r->users[0].results[0].data<UsyncDevicesResult>();
  ASSERT_TRUE(d && d->device_list && d->key_index);
  EXPECT_EQ(d->device_list->hash, "2:h");
  EXPECT_EQ(d->device_list->devices,
            (std::vector<UsyncDeviceResult>{{0, std::nullopt, false}, {65535, 4294967295u, true}}));
  EXPECT_EQ(d->key_index->ts, -5);
  EXPECT_EQ(d->key_index->expected_ts, 7);
  EXPECT_EQ(d->key_index->signed_key_bytes, (std::vector<std::uint8_t>{9, 8}));

  auto bare = parse(one_user({el("devices", {}, {el("key-index-list", {{"ts", s("1")}})})}));
  ASSERT_TRUE(bare);
  const auto* b = bare->users[0].results[0].data<UsyncDevicesResult>();
  EXPECT_FALSE(b->device_list);
  EXPECT_FALSE(b->key_index->signed_key_bytes);

  // An error element makes the result that error, whatever else the element holds.
  auto err = parse(one_user({el("devices", {}, {el("error", {{"code", s("404")}}), el("device-list", {}, {el("device")})})}));
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(err->users[0].results[0].error()->code, 404u);
  EXPECT_EQ(err->users[0].results[0].data<UsyncDevicesResult>(), nullptr);
}

TEST(UsyncResponse, SmallProtocolResults) {
  auto r = parse(one_user({
      el("status", {{"code", s("401")}}),
      el("status", {{"code", s("404")}}),
      text_el("status", {{"code", s("401")}}, ""),
      text_el("status", {{"t", s("-3")}}, "away"),
      el("lid"),
      el("lid", {{"val", j(Jid::lid("9").with_device(4))}}),
      el("business", {}, {el("verified_name", {}, {el("error")})}),
      el("business", {}, {el("verified_name", {{"name", s("Shop")}})}),
      el("business", {}, {el("verified_name")}),
      text_el("username", {}, "nick"),
      el("text_status", {{"text", s("hi")}, {"last_update_time", s("123")}}, {el("emoji", {{"content", s(":)")}})}),
      el("disappearing_mode", {{"t", s("10")}, {"ephemerality_disabled", s("1")}}),
      text_el("contact", {{"type", s("in")}, {"username", s("u")}}, "+1555"),
      el("feature", {}, {el("bogus", {{"value", s("x")}}), el("encrypt_v2", {{"value", s("1")}})}),
  }));
  ASSERT_TRUE(r) << r.error().message();
  const auto& res = r->users[0].results;
  ASSERT_EQ(res.size(), 14u);
  EXPECT_EQ(res[0].data<UsyncStatusResult>()->text, "");
  EXPECT_EQ(res[1].data<UsyncStatusResult>()->text, std::nullopt);
  EXPECT_EQ(res[2].data<UsyncStatusResult>()->text, std::nullopt);
  EXPECT_EQ(res[3].data<UsyncStatusResult>()->text, "away");
  EXPECT_EQ(res[3].data<UsyncStatusResult>()->t, -3);
  EXPECT_EQ(res[4].data<UsyncLidResult>()->lid, std::nullopt);
  EXPECT_EQ(res[5].data<UsyncLidResult>()->lid, Jid::lid("9"));
  EXPECT_FALSE(res[6].data<UsyncBusinessResult>()->verified_name);
  EXPECT_EQ(res[7].data<UsyncBusinessResult>()->verified_name->name, "Shop");
  EXPECT_FALSE(res[8].data<UsyncBusinessResult>()->verified_name);
  EXPECT_EQ(res[9].data<UsyncUsernameResult>()->username, "nick");
  const auto* ts = res[10].data<UsyncTextStatusResult>();
  EXPECT_EQ(ts->text, "hi");
  EXPECT_EQ(ts->last_update_time, "123");
  EXPECT_EQ(ts->emoji, ":)");
  const auto* dm = res[11].data<UsyncDisappearingModeResult>();
  EXPECT_EQ(dm->duration, 0u);
  EXPECT_EQ(dm->t, 10);
  EXPECT_TRUE(dm->ephemerality_disabled);
  const auto* c = res[12].data<UsyncContactResult>();
  EXPECT_EQ(c->type, "in");
  EXPECT_EQ(c->username, "u");
  EXPECT_EQ(c->text, "+1555");
  const auto* f = res[13].data<std::vector<UsyncFeatureResult>>();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].feature, UsyncFeature::EncryptV2);
  EXPECT_EQ((*f)[0].value, "1");
}

TEST(UsyncResponse, BotProfile) {
  auto profile = [](std::vector<Node> extra, std::initializer_list<Attr> attrs) {
    std::vector<Node> children{text_el("name", {}, "Helper"), text_el("attributes", {}, "a"),
                               text_el("description", {}, "d"), text_el("category", {}, "c")};
    for (auto& n : extra) children.push_back(std::move(n));
    return one_user({el("bot", {}, {el("profile", attrs, std::move(children))})});
  };
  auto minimal = parse(profile({}, {}));
  ASSERT_TRUE(minimal) << minimal.error().message();
  const auto* m = minimal->users[0].results[0].data<std::unique_ptr<UsyncBotProfileResult>>();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->name, "Helper");
  EXPECT_FALSE((*m)->is_default);
  EXPECT_EQ((*m)->persona_id, "");
  EXPECT_FALSE((*m)->is_meta_created);
  EXPECT_FALSE((*m)->creator_name);
  EXPECT_FALSE((*m)->professional_type);

  auto full = parse(profile(
      {text_el("default", {}, "true"),
       el("prompts", {}, {el("prompt", {}, {text_el("emoji", {}, "*"), text_el("text", {}, "ask")}), el("prompt")}),
       el("commands", {}, {el("command", {}, {text_el("name", {}, "/go")}), text_el("description", {}, "cmds")}),
       text_el("is_meta_created", {}, "false"),
       el("creator", {}, {text_el("name", {}, "Ann")}),
       el("posing_as_professional", {{"type", s("maybe")}})},
      {{"persona_id", s("p7")}}));
  ASSERT_TRUE(full) << full.error().message();
  const auto& p = **full->users[0].results[0].data<std::unique_ptr<UsyncBotProfileResult>>();
  EXPECT_TRUE(p.is_default);
  EXPECT_EQ(p.persona_id, "p7");
  ASSERT_EQ(p.prompts.size(), 2u);
  EXPECT_EQ(p.prompts[0].emoji, "*");
  EXPECT_EQ(p.prompts[1].text, "");
  ASSERT_EQ(p.commands.size(), 1u);
  EXPECT_EQ(p.commands[0].name, "/go");
  EXPECT_EQ(p.commands[0].description, "");
  EXPECT_EQ(p.commands_description, "cmds");
  EXPECT_EQ(p.is_meta_created, false);
  EXPECT_EQ(p.creator_name, "Ann");
  EXPECT_EQ(p.creator_profile_url, std::nullopt);
  EXPECT_EQ(p.professional_type, (UsyncBotProfessionalType{UsyncBotProfessionalType::Kind::Other, "maybe"}));
  EXPECT_EQ(UsyncBotProfessionalType::from("yes").kind, UsyncBotProfessionalType::Kind::Yes);
  EXPECT_EQ(UsyncBotProfessionalType::from("").kind, UsyncBotProfessionalType::Kind::Other);
}

TEST(UsyncResponse, SubprotocolErrorMessage) {
  EXPECT_EQ(usync_subprotocol_error_message("lid", {429, "rate limited", 5}), "usync lid error 429: rate limited");
  EXPECT_EQ(usync_subprotocol_error_message("devices", {std::nullopt, "", std::nullopt}), "usync devices error unknown");
  EXPECT_EQ(usync_subprotocol_error_message("status", {500, std::nullopt, std::nullopt}), "usync status error 500");
  EXPECT_EQ(usync_protocol_result_tag_try_from("result").error().message(), "unknown UsyncProtocolResultTag: result");
}

}  // namespace usync_response_test
