#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oriel/testing/log_capture.hpp"
#include "tctoken/tctoken.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace tctoken_test {
namespace {

namespace tc = oriel::tctoken;
using Bytes = std::vector<std::uint8_t>;
using oriel::store::TcTokenEntry;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

std::string pn_text(std::string_view user) { return Jid::pn(user).to_string(); }

constexpr std::int64_t kNow = 1700000000;  // bucket 2810 of 604800 s

Node token_node(std::optional<std::string> jid, std::optional<std::string> t, std::optional<std::string> type,
                std::optional<Bytes> content) {
  NodeBuilder b("token");
  if (jid) b = std::move(b).attr("jid", *jid);
  if (t) b = std::move(b).attr("t", *t);
  if (type) b = std::move(b).attr("type", *type);
  if (content) b = std::move(b).bytes(*content);
  return std::move(b).build();
}

Node with_tokens(std::string_view tag, std::vector<Node> tokens) {
  std::vector<Node> c;
  c.push_back(NodeBuilder("tokens").children(std::move(tokens)).build());
  return NodeBuilder(tag).children(std::move(c)).build();
}

TEST(TcToken, ClampingAndBucketCutoffs) {
  const tc::TcTokenConfig def;
  EXPECT_EQ(tc::tc_token_expiration_cutoff_at(def, kNow), 1697673600);
  EXPECT_FALSE(tc::is_tc_token_expired_with_at(1697673600, def, kNow));
  EXPECT_TRUE(tc::is_tc_token_expired_with_at(1697673599, def, kNow));

  struct Case {
    tc::TcTokenConfig config;
    tc::TcTokenConfig clamped;
  };
  const Case cases[] = {
      {{0, 0, -5, -1}, {1, 1, 1, 1}},
      {{20000000, 7, 20000000, 2}, {15552000, 7, 15552000, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.clamped(), c.clamped);
    // Every rule clamps by itself.
    EXPECT_EQ(tc::tc_token_expiration_cutoff_at(c.config, kNow), tc::tc_token_expiration_cutoff_at(c.clamped, kNow));
    EXPECT_EQ(tc::sender_tc_token_expiration_cutoff_at(c.config, kNow),
              tc::sender_tc_token_expiration_cutoff_at(c.clamped, kNow));
  }
  // One bucket: the cutoff is the start of the current bucket.
  tc::TcTokenConfig one{604800, 1, 100, 1};
  EXPECT_EQ(tc::tc_token_expiration_cutoff_at(one, kNow), 1699488000);
  EXPECT_TRUE(tc::is_tc_token_expired_with_at(1699487999, one, kNow));
  EXPECT_EQ(tc::sender_tc_token_expiration_cutoff_at(one, kNow), kNow);
  // A huge count saturates instead of wrapping.
  tc::TcTokenConfig huge{604800, INT64_MAX, 604800, INT64_MAX};
  EXPECT_FALSE(tc::is_tc_token_expired_with_at(0, huge, kNow));
  EXPECT_FALSE(tc::is_sender_tc_token_expired_at(INT64_MIN + 1, huge, kNow));
}

TEST(TcToken, IssuingAgainFollowsTheSenderBucket) {
  const tc::TcTokenConfig def;
  EXPECT_TRUE(tc::should_send_new_tc_token_with_at(std::nullopt, def, kNow));
  EXPECT_FALSE(tc::should_send_new_tc_token_with_at(1699488000, def, kNow));
  EXPECT_TRUE(tc::should_send_new_tc_token_with_at(1699487999, def, kNow));
  EXPECT_FALSE(tc::should_send_new_tc_token_with_at(kNow + 10 * 604800, def, kNow));
  // num_buckets_sender plays no part.
  EXPECT_FALSE(tc::should_send_new_tc_token_with_at(1699488000, {604800, 4, 604800, 99}, kNow));
}

TEST(TcToken, IssueIqShape) {
  const std::vector<Jid> jids = {Jid::pn("111"), Jid::lid("222")};
  const auto spec = tc::IssuePrivacyTokensSpec::with_timestamp(jids, 1234);
  const auto q = spec.build_iq();
  EXPECT_EQ(q.namespace_, "privacy");
  EXPECT_EQ(q.query_type, oriel::request::InfoQueryType::Set);
  EXPECT_EQ(q.to, Jid("", oriel_binary::Server::Pn));
  EXPECT_FALSE(q.target);
  ASSERT_TRUE(q.content);
  const auto& top = std::get<2>(*q.content);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].tag.view(), "tokens");
  const auto& tokens = std::get<2>(*top[0].content);
  ASSERT_EQ(tokens.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& attrs = tokens[i].attrs;
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0].key.view(), "jid");
    ASSERT_TRUE(std::holds_alternative<Jid>(attrs[0].value));
    EXPECT_EQ(std::get<Jid>(attrs[0].value), jids[i]);
    EXPECT_EQ(attrs[1].key.view(), "t");
    EXPECT_EQ(oriel_binary::node_value_to_string(attrs[1].value), "1234");
    EXPECT_EQ(attrs[2].key.view(), "type");
    EXPECT_EQ(oriel_binary::node_value_to_string(attrs[2].value), "trusted_contact");
    EXPECT_FALSE(tokens[i].content);
  }
  const auto empty = tc::IssuePrivacyTokensSpec::with_timestamp({}, 1).build_iq();
  const auto& etop = std::get<2>(*empty.content);
  const auto* echildren = etop[0].content ? std::get_if<2>(&*etop[0].content) : nullptr;
  EXPECT_TRUE(echildren == nullptr || echildren->empty());
}

TEST(TcToken, IssueAnswerParsing) {
  oriel::testing::LogCapture log("TcToken");
  const tc::IssuePrivacyTokensSpec spec;
  std::vector<Node> ok;
  ok.push_back(token_node(pn_text("111"), "+5", "x", Bytes{1, 2}));
  ok.push_back(NodeBuilder("other").build());
  ok.push_back(token_node(Jid::lid("222").to_string(), "7", std::nullopt, Bytes{}));
  ok.push_back(token_node(Jid::lid("333").to_string(), "8", std::nullopt, std::nullopt));
  const Node answer = with_tokens("iq", std::move(ok));
  const auto r = spec.parse_response(answer.as_node_ref());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tokens.size(), 2u);
  EXPECT_EQ(r->tokens[0], (tc::ReceivedTcToken{Jid::pn("111"), 5, Bytes{1, 2}}));
  EXPECT_EQ(r->tokens[1], (tc::ReceivedTcToken{Jid::lid("222"), 7, Bytes{}}));
  EXPECT_EQ(log.lines().size(), 1u);

  EXPECT_TRUE(spec.parse_response(NodeBuilder("iq").build().as_node_ref())->tokens.empty());

  struct Case {
    std::optional<std::string> jid;
    std::optional<std::string> t;
    std::string error;
  };
  const Case bad[] = {
      {std::nullopt, "1", "missing required attribute jid"},
      {pn_text("111"), std::nullopt, "missing required attribute t"},
      {pn_text("111"), "-", "invalid timestamp '-': invalid digit found in string"},
      {pn_text("111"), "", "invalid timestamp '': cannot parse integer from empty string"},
      {pn_text("111"), "9223372036854775808",
       "invalid timestamp '9223372036854775808': number too large to fit in target type"},
  };
  for (const auto& c : bad) {
    std::vector<Node> list;
    list.push_back(token_node(pn_text("9"), "1", std::nullopt, Bytes{9}));
    list.push_back(token_node(c.jid, c.t, std::nullopt, Bytes{1}));
    const Node n = with_tokens("iq", std::move(list));
    const auto res = spec.parse_response(n.as_node_ref());
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().message(), c.error);
  }
}

TEST(TcToken, NotificationParsing) {
  oriel::testing::LogCapture log("TcToken");
  std::vector<Node> list;
  list.push_back(token_node(std::nullopt, "10", "trusted_contact", Bytes{4, 5}));
  list.push_back(token_node(std::nullopt, "bad", "other", Bytes{1}));
  list.push_back(token_node(std::nullopt, "bad", std::nullopt, Bytes{1}));
  list.push_back(NodeBuilder("token").attr("t", "11").attr("type", "trusted_contact").apply_content(oriel_binary::NodeContent(std::in_place_index<1>, oriel_binary::CompactString("text"))).build());
  const Node n = with_tokens("notification", std::move(list));
  const auto r = tc::parse_privacy_token_notification(n.as_node_ref());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<tc::ParsedTokenData>{{Bytes{4, 5}, 10}}));
  EXPECT_TRUE(log.has("warning Notification token node has no binary content, skipping"));

  EXPECT_EQ(tc::parse_privacy_token_notification(NodeBuilder("notification").build().as_node_ref()).error().message(),
            "<tokens> child not found");
  std::vector<Node> bad;
  bad.push_back(token_node(std::nullopt, "+", "trusted_contact", Bytes{1}));
  const Node nb = with_tokens("notification", std::move(bad));
  EXPECT_EQ(tc::parse_privacy_token_notification(nb.as_node_ref()).error().message(),
            "invalid timestamp '+' in privacy_token notification: invalid digit found in string");
}

TEST(TcToken, PrivacyTokenChoice) {
  const Bytes salt = {9, 9, 9};
  const TcTokenEntry valid{Bytes{1, 2, 3}, kNow - 100, kNow - 10};
  const TcTokenEntry expired{Bytes{1, 2, 3}, 1697673599, std::nullopt};
  const TcTokenEntry touched{Bytes{}, 0, 1699487999};
  struct Case {
    const char* name;
    const TcTokenEntry* row;
    std::optional<std::string_view> lid;
    bool salt;
    bool tc_flag;
    bool cs_flag;
    tc::PrivacyTokenChoice choice;
    bool issue;
  };
  using C = tc::PrivacyTokenChoice;
  const Case cases[] = {
      {"no row, flags off", nullptr, "77", true, false, false, C::None, true},
      {"valid token, flag on", &valid, "77", true, true, true, C::TcToken, false},
      {"valid token, flag off, cs on", &valid, "77", true, false, true, C::CsToken, false},
      {"expired token falls to cs", &expired, "77", true, true, true, C::CsToken, true},
      {"touched row gives cs", &touched, "77", true, true, true, C::CsToken, true},
      {"no lid, no cs", &touched, std::nullopt, true, true, true, C::None, true},
      {"no salt, no cs", &touched, "77", false, true, true, C::None, true},
  };
  for (const auto& c : cases) {
    tc::TcTokenInputs in;
    in.row = c.row;
    in.now_s = kNow;
    in.lid_user = c.lid;
    if (c.salt) in.nct_salt = std::span<const std::uint8_t>(salt);
    in.send_tc_token_flag = c.tc_flag;
    in.send_cs_token_flag = c.cs_flag;
    const auto d = tc::decide_privacy_token(in);
    EXPECT_EQ(d.choice, c.choice) << c.name;
    EXPECT_EQ(d.issue_after_send, c.issue) << c.name;
    EXPECT_EQ(d.node.has_value(), c.choice != C::None) << c.name;
    if (c.choice == C::TcToken) {
      EXPECT_EQ(d.node->tag.view(), "tctoken");
      EXPECT_EQ(std::get<0>(*d.node->content), valid.token);
    }
    if (c.choice == C::CsToken) {
      EXPECT_EQ(d.node->tag.view(), "cstoken");
      const std::string msg = "77@lid";
      const std::span<const std::uint8_t> parts[] = {
          std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())};
      const auto mac = oriel_signal::crypto::hmac_sha256_parts(salt, parts);
      EXPECT_EQ(std::get<0>(*d.node->content), Bytes(mac.begin(), mac.end())) << c.name;
    }
  }
  EXPECT_EQ(tc::debug_text(C::CsToken), "CsToken");
  EXPECT_TRUE(tc::tc_token_skips_recipient(Jid::pn("1"), true));
  EXPECT_TRUE(tc::tc_token_skips_recipient(Jid::status_broadcast(), false));
  EXPECT_FALSE(tc::tc_token_skips_recipient(Jid::pn("1"), false));
}

TEST(TcToken, KeysIssuanceTargetsAndReissue) {
  EXPECT_EQ(tc::tc_token_key(Jid::pn("111"), "77"), "77");
  EXPECT_EQ(tc::tc_token_key(Jid::lid("77"), std::nullopt), "77");
  EXPECT_EQ(tc::tc_token_key(Jid::pn("111"), std::nullopt), "111");

  const Jid pn_dev = Jid::pn("111").with_device(3);
  const Jid lid_dev = Jid::lid("77").with_device(2);
  EXPECT_EQ(tc::tc_token_issuance_jid(pn_dev, true, "77", std::nullopt), Jid::lid("77"));
  EXPECT_EQ(tc::tc_token_issuance_jid(pn_dev, true, std::nullopt, std::nullopt), Jid::pn("111"));
  EXPECT_EQ(tc::tc_token_issuance_jid(lid_dev, true, std::nullopt, "111"), Jid::lid("77"));
  EXPECT_EQ(tc::tc_token_issuance_jid(lid_dev, false, std::nullopt, "111"), Jid::pn("111"));
  EXPECT_EQ(tc::tc_token_issuance_jid(lid_dev, false, std::nullopt, std::nullopt), Jid::lid("77"));
  EXPECT_EQ(tc::tc_token_issuance_jid(pn_dev, false, "77", std::nullopt), Jid::pn("111"));

  const tc::TcTokenConfig def;
  const TcTokenEntry recent{Bytes{}, 0, kNow - 100};
  const TcTokenEntry old{Bytes{}, 0, 1697673599};
  const TcTokenEntry never{Bytes{1}, kNow, std::nullopt};
  EXPECT_EQ(tc::tc_token_reissue_timestamp(&recent, def, kNow), kNow - 100);
  EXPECT_FALSE(tc::tc_token_reissue_timestamp(&old, def, kNow));
  EXPECT_FALSE(tc::tc_token_reissue_timestamp(&never, def, kNow));
  EXPECT_FALSE(tc::tc_token_reissue_timestamp(nullptr, def, kNow));

  const std::vector<tc::ReceivedTcToken> answer = {
      {Jid::lid("88"), 5, Bytes{7}}, {Jid::lid("77"), 6, Bytes{}}, {Jid::pn("111").with_device(1), 9, Bytes{8}}};
  const auto rows = tc::reissued_tc_token_rows(answer, 1234);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, TcTokenEntry>{"88", {Bytes{7}, 5, 1234}}));
  EXPECT_EQ(rows[1], (std::pair<std::string, TcTokenEntry>{"111", {Bytes{8}, 9, 1234}}));
}

}  // namespace
}  // namespace tctoken_test
