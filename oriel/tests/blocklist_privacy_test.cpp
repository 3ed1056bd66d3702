// The blocklist exchange (request, lenient answer reading, the service keeping the last
// list) on a fake context, and the privacy settings' open categories and values.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocklist/blocklist_service.hpp"
#include "post_login/props.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/servers.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "usync_fixtures.hpp"

namespace oriel::blocklist::blocklist_privacy_test {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using usync_fixtures::el;
using usync_fixtures::s;

const std::string kAnn = Jid::pn("15550002222").to_string();
const std::string kBen = Jid::lid("900000003").to_string();

Node item(std::initializer_list<usync_fixtures::Attr> attrs) { return el("item", attrs); }

TEST(Blocklist, AnswerKeepsTheReadableItems) {
  struct Case {
    const char* what;
    Node answer;
    std::vector<BlocklistEntry> entries;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"items of the list child, one without jid",
       el("iq", {}, {el("list", {}, {item({{"jid", s(kAnn)}, {"t", s("17")}}), item({{"t", s("1")}}),
                                     item({{"jid", s(kBen)}})})}),
       {{Jid::pn("15550002222"), 17}, {Jid::lid("900000003"), std::nullopt}},
       {"warning Failed to parse blocklist entry: missing required attribute 'jid'"}},
      {"items right under the answer", el("iq", {}, {item({{"jid", s(kAnn)}})}),
       {{Jid::pn("15550002222"), std::nullopt}}, {}},
      {"neither", el("iq"), {}, {}},
      {"a jid that is no JID", el("iq", {}, {el("list", {}, {item({{"jid", s("a@b@c")}})})}), {},
       {"warning Failed to parse blocklist entry: missing required attribute 'jid'"}},
      {"unusable times", el("iq", {}, {el("list", {}, {item({{"jid", s(kAnn)}, {"t", s("x")}}),
                                                      item({{"jid", s(kAnn)}, {"t", s("-1")}}),
                                                      item({{"jid", s(kAnn)}, {"t", s("18446744073709551616")}}),
                                                      item({{"jid", s(kAnn)}, {"t", s("18446744073709551615")}})})}),
       {{Jid::pn("15550002222"), std::nullopt},
        {Jid::pn("15550002222"), std::nullopt},
        {Jid::pn("15550002222"), std::nullopt},
        {Jid::pn("15550002222"), 18446744073709551615ull}},
       {}},
      {"other children are not items", el("iq", {}, {el("list", {}, {el("user", {{"jid", s(kAnn)}})})}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log("Blocking", spdlog::level::warn);
    auto tree = usync_fixtures::decoded(c.answer);
    auto parsed = GetBlocklistSpec{}.parse_response(tree.root());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.entries);
    EXPECT_EQ(log.lines(), c.warnings);
  }
  auto other = usync_fixtures::decoded(el("user", {{"jid", s(kAnn)}}));
  EXPECT_EQ(BlocklistEntry::try_from_node_ref(other.root()).error().message(), "expected <item>, got <user>");
}

TEST(Blocklist, ServiceFetchesAndKeepsTheLastList) {
  testing::FakeClientContext ctx;
  BlocklistService service(ctx, {});
  std::vector<Node> answers;
  answers.push_back(el("list", {}, {item({{"jid", s(kAnn)}}), item({{"jid", s(kBen)}})}));
  answers.push_back(el("list", {}, {item({{"jid", s(kBen)}, {"t", s("5")}})}));
  std::size_t next = 0;
  bool fail = false;
  ctx.answer_iqs("blocklist", "get", [&](const Node& iq) {
    if (fail) return oriel_standin::iq_error(iq, 500, "internal-server-error");
    return oriel_standin::iq_result(iq, {answers[next++]});
  });
  testing::LogCapture log("Blocking");
  ASSERT_TRUE(ctx.run(service.fetch()));
  EXPECT_EQ(service.blocklist().size(), 2u);
  ASSERT_TRUE(ctx.run(service.fetch()));
  EXPECT_EQ(service.blocklist(), (std::vector<BlocklistEntry>{{Jid::lid("900000003"), 5}}));
  fail = true;
  auto failed = ctx.run(service.get_blocklist());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BlockingError::Kind::Iq);
  EXPECT_FALSE(ctx.run(service.fetch()));
  EXPECT_EQ(service.blocklist().size(), 1u);  // a failed fetch keeps the last list

  auto iqs = ctx.take_iqs();
  ASSERT_FALSE(iqs.empty());
  EXPECT_EQ(oriel_standin::attr_text(iqs[0], "xmlns"), "blocklist");
  EXPECT_EQ(oriel_standin::attr_text(iqs[0], "type"), "get");
  EXPECT_EQ(oriel_standin::attr_text(iqs[0], "to"), oriel_binary::servers::USER_SERVER);
  EXPECT_FALSE(iqs[0].children());
  EXPECT_TRUE(log.has("debug Fetching blocklist..."));
  EXPECT_TRUE(log.has("debug Fetched 2 blocked contacts"));
}

}  // namespace
}  // namespace oriel::blocklist::blocklist_privacy_test

namespace oriel::client::blocklist_privacy_test {
namespace {

using usync_fixtures::el;
using usync_fixtures::s;

TEST(PrivacySettings, CategoriesAndValuesAreOpenWords) {
  struct Case {
    std::string word;
    PrivacyCategoryWords::Kind kind;
  };
  using K = PrivacyCategoryWords::Kind;
  const Case categories[] = {{"last", K::Last},       {"online", K::Online},   {"profile", K::Profile},
                             {"status", K::Status},   {"groupadd", K::GroupAdd}, {"readreceipts", K::ReadReceipts},
                             {"calladd", K::CallAdd}, {"messages", K::Messages}, {"defense", K::Defense},
                             {"ReadReceipts", K::Other}, {"", K::Other},        {"stories", K::Other}};
  for (const auto& c : categories) {
    SCOPED_TRACE(c.word);
    const auto category = PrivacyCategory::from(c.word);
    EXPECT_EQ(category.kind(), c.kind);
    EXPECT_EQ(category.text(), c.word);
  }
  using V = PrivacyValueWords::Kind;
  const std::pair<std::string, V> values[] = {
      {"all", V::All},     {"contacts", V::Contacts}, {"none", V::None}, {"contact_blacklist", V::ContactBlacklist},
      {"match_last_seen", V::MatchLastSeen}, {"known", V::Known}, {"off", V::Off}, {"on_standard", V::OnStandard},
      {"None", V::Other},  {"everyone", V::Other}};
  for (const auto& [word, kind] : values) {
    SCOPED_TRACE(word);
    EXPECT_EQ(PrivacyValue::from(word).kind(), kind);
    EXPECT_EQ(PrivacyValue::from(word).text(), word);
  }
  EXPECT_NE(PrivacyCategory::from("stories"), PrivacyCategory::from("story"));
}

TEST(PrivacySettings, GetValueTakesTheFirstOfTheKindOrWord) {
  auto category = [](const char* name, const char* value) {
    return el("category", {{"name", s(name)}, {"value", s(value)}});
  };
  auto tree = usync_fixtures::decoded(
      el("iq", {},
         {el("privacy", {},
             {category("readreceipts", "none"), el("note", {{"name", s("last")}}), category("ReadReceipts", "all"),
              category("readreceipts", "all"), category("stories", "everyone")})}));
  auto parsed = PrivacySettingsSpec{}.parse_response(tree.root());
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->settings.size(), 4u);  // duplicates kept, other tags skipped
  const PrivacyValue* read = parsed->get_value(PrivacyCategoryWords::Kind::ReadReceipts);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->kind(), PrivacyValueWords::Kind::None);
  EXPECT_EQ(parsed->get_value("readreceipts"), std::optional<std::string_view>("none"));
  EXPECT_EQ(parsed->get_value("ReadReceipts"), std::optional<std::string_view>("all"));
  EXPECT_EQ(parsed->get_value(PrivacyCategory::from("stories"))->text(), "everyone");
  EXPECT_EQ(parsed->get_value(PrivacyCategoryWords::Kind::Last), nullptr);
  EXPECT_EQ(parsed->get_value("last"), std::nullopt);

  auto empty = usync_fixtures::decoded(el("iq", {}, {el("privacy")}));
  EXPECT_TRUE(PrivacySettingsSpec{}.parse_response(empty.root())->settings.empty());
}

}  // namespace
}  // namespace oriel::client::blocklist_privacy_test
