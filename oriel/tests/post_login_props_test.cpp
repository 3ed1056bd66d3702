// The props, privacy and passive exchanges: request forms, answer reading, and the full
// then delta fetches against the stand-in's props service.

#include <gtest/gtest.h>

#include "post_login/props.hpp"
#include "oriel/testing/log_capture.hpp"
#include "post_login_test_support.hpp"
#include "oriel_core/store/ab_props.hpp"

namespace oriel::post_login_testing::post_login_props_test {
namespace {

using client::PassiveModeSpec;
using client::PrivacySettingsSpec;
using client::PropsResponse;
using client::PropsSpec;
using oriel::testing::LogCapture;
using oriel_binary::NodeBuilder;

// The request's single child, as sent.
Node request_child(const request::InfoQuery& q) {
  const auto& children = std::get<2>(*q.content);
  EXPECT_EQ(children.size(), 1u);
  return children.front();
}

TEST(PostLoginPropsTest, RequestForms) {
  auto full = PropsSpec{}.build_iq();
  EXPECT_EQ(full.namespace_, "abt");
  EXPECT_EQ(full.query_type, request::InfoQueryType::Get);
  EXPECT_EQ(full.to.to_string(), "s.dezuzuvu.net");
  Node props = request_child(full);
  EXPECT_EQ(props.tag.view(), "props");
  EXPECT_EQ(attr(props, "protocol"), "1");
  EXPECT_EQ(attr(props, "hash"), "<none>");
  Node delta = request_child(PropsSpec{"abc", 7}.build_iq());
  EXPECT_EQ(attr(delta, "hash"), "abc");
  EXPECT_EQ(attr(delta, "refresh_id"), "7");

  auto privacy = PrivacySettingsSpec{}.build_iq();
  EXPECT_EQ(privacy.namespace_, "privacy");
  EXPECT_EQ(request_child(privacy).tag.view(), "privacy");

  for (bool passive : {false, true}) {
    auto q = PassiveModeSpec{passive}.build_iq();
    EXPECT_EQ(q.namespace_, "passive");
    EXPECT_EQ(q.query_type, request::InfoQueryType::Set);
    Node child = request_child(q);
    EXPECT_EQ(child.tag.view(), passive ? "passive" : "active");
    EXPECT_TRUE(child.attrs.empty());
  }
}

Node prop(const char* code, std::optional<const char*> value) {
  auto b = NodeBuilder("prop").attr("config_code", code);
  if (value) b = std::move(b).attr("config_value", *value);
  return std::move(b).build();
}

TEST(PostLoginPropsTest, AnswerReadingSkipsUnusableProps) {
  Node answer = NodeBuilder("iq")
                    .children({NodeBuilder("props")
                                   .attr("hash", "h")
                                   .attr("refresh", "+60")
                                   .attr("refresh_id", "-1")
                                   .attr("delta_update", "TRUE")
                                   .children({prop("0", "x"), prop("-5", "x"), prop("abc", "x"), prop("865", std::nullopt),
                                              prop("+909", "8"), prop("4294967296", "x"), prop("9435", "1")})
                                   .build()})
                    .build();
  auto r = PropsSpec{}.parse_response(answer.as_node_ref());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->props, (std::vector<std::pair<std::uint32_t, std::string>>{{909, "8"}, {9435, "1"}}));
  EXPECT_EQ(r->hash, std::optional<std::string>("h"));
  EXPECT_EQ(r->refresh, std::optional<std::uint32_t>(60));
  EXPECT_FALSE(r->refresh_id);
  EXPECT_FALSE(r->delta_update);

  EXPECT_EQ(PropsSpec{}.parse_response(NodeBuilder("iq").build().as_node_ref()).error().message(),
            "<props> child not found");
  EXPECT_EQ(PropsResponse::try_from_node_ref(NodeBuilder("list").build().as_node_ref()).error().message(),
            "expected <props>, got <list>");

  struct Case {
    Node category;
    const char* error;
  };
  const Case bad[] = {{NodeBuilder("category").attr("value", "all").build(), "missing name in category"},
                      {NodeBuilder("category").attr("name", "last").build(), "missing value in category"}};
  for (const auto& c : bad) {
    Node n = NodeBuilder("iq").children({NodeBuilder("privacy").children({c.category}).build()}).build();
    EXPECT_EQ(PrivacySettingsSpec{}.parse_response(n.as_node_ref()).error().message(), c.error);
  }
  EXPECT_EQ(PrivacySettingsSpec{}.parse_response(NodeBuilder("iq").build().as_node_ref()).error().message(),
            "<privacy> child not found");
}

TEST(PostLoginPropsTest, FullThenDeltaAgainstTheService) {
  PostLoginFixture f({.full = {{"9435", "Enabled"}, {"865", "100"}, {"12345", "x"}, {"909", "2"}},
                      .hash = "h1",
                      .delta = {{"909", "3"}},
                      .delta_hash = std::nullopt});
  // A stored hash from an earlier process: the first fetch still asks for the full set.
  store::DeviceCommand stored(store::DeviceCommand::SetPropsHash{"old"});
  f.h.run(f.h.record.persistence->process_command(std::move(stored)));
  f.h.connect_and_start_loop();
  LogCapture iq_log("oriel::client::iq_ops");
  LogCapture lid_log("oriel::client::lid_pn");

  auto fetch = [&] {
    using Result = std::expected<void, request::IqError>;
    auto out = std::make_shared<std::optional<Result>>();
    auto run = [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<Result>> o) -> asio::awaitable<void> {
      o->emplace(co_await c->service<oriel::post_login::PostLoginService>().fetch_props());
    };
    f.spawn(run(f.h.client, out));
    EXPECT_TRUE(out->has_value());
    return out->value_or(Result(std::unexpected(request::IqError::timeout())));
  };

  ASSERT_TRUE(fetch());
  auto requests = f.props->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(attr(*requests[0].get_optional_child("props"), "hash"), "<none>");
  EXPECT_TRUE(iq_log.has("debug Fetching props (full)..."));
  EXPECT_TRUE(iq_log.has("debug Props full update received (4 props, hash=h1)"));
  auto& cache = *f.h.client->service<oriel::post_login::PostLoginService>().ab_props();
  EXPECT_TRUE(cache.is_seeded());
  EXPECT_EQ(f.h.run(cache.get_int(oriel_core::store::ab_props::kTctokenDuration)), 100);
  EXPECT_TRUE(f.h.client->device_snapshot()->device.lid_migrated);
  EXPECT_EQ(f.h.client->device_snapshot()->device.props_hash, std::optional<std::string>("h1"));
  EXPECT_EQ(lid_log.lines().size(), 1u);

  // The delta: asked with the hash, merges, keeps the hash (the answer has none), logs the
  // migration no more.
  ASSERT_TRUE(fetch());
  requests = f.props->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(attr(*requests[1].get_optional_child("props"), "hash"), "h1");
  EXPECT_TRUE(iq_log.has("debug Props delta update received (1 changed props)"));
  EXPECT_EQ(f.h.run(cache.get_int(oriel_core::store::ab_props::kTctokenNumBuckets)), 3);
  EXPECT_EQ(f.h.run(cache.get_int(oriel_core::store::ab_props::kTctokenDuration)), 100);
  EXPECT_EQ(f.h.client->device_snapshot()->device.props_hash, std::optional<std::string>("h1"));
  EXPECT_EQ(lid_log.lines().size(), 1u);

  // A refused fetch changes nothing.
  f.props->set_settings({.full = {}, .hash = std::nullopt, .delta = {}, .delta_hash = std::nullopt, .refuse_props = true});
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), request::IqError::Kind::ServerError);
  EXPECT_EQ(f.h.run(cache.get_int(oriel_core::store::ab_props::kTctokenNumBuckets)), 3);
}

TEST(PostLoginPropsTest, PrivacyAnswerSetsReadReceipts) {
  struct Case {
    bool before;
    oriel_standin::PropsService::Pairs privacy;
    bool after;
  };
  const Case cases[] = {{false, {{"last", "all"}, {"readreceipts", "none"}}, true},
                        {true, {{"last", "all"}}, false},
                        {true, {{"readreceipts", "all"}}, false}};
  for (const auto& c : cases) {
    PostLoginFixture f({.full = {}, .hash = std::nullopt, .delta = {}, .delta_hash = std::nullopt, .privacy = c.privacy});
    f.set_push_name("bot");
    store::DeviceCommand before(store::DeviceCommand::SetReadReceiptsDisabled{c.before});
    f.h.run(f.h.record.persistence->process_command(std::move(before)));
    f.login();
    EXPECT_EQ(f.h.client->device_snapshot()->device.read_receipts_disabled, c.after);
    EXPECT_FALSE(f.h.record.persistence->is_dirty());
  }
}

}  // namespace
}  // namespace oriel::post_login_testing::post_login_props_test
