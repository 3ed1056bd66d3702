// Passkey linking on the client: the request options as the authenticator gets them, the
// sender check, and a flow without an authenticator, which stops after its request.

#include <gtest/gtest.h>

#include "pair/passkey/passkey_flow.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "pair_test_support.hpp"

namespace oriel::passkey::pair_passkey_test {
namespace {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;

TEST(PasskeyOptions, ParseCases) {
  struct Case {
    std::string json;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"challenge":"AQID"})", ""},
      {R"({"challenge":"AQID=="})", "invalid request options: challenge b64url: "},
      {R"({"challenge":"AQ+/"})", "invalid request options: challenge b64url: "},
      {R"({"challenge":"AR"})", "invalid request options: challenge b64url: "},
      {R"({"challenge":""})", "invalid request options: empty challenge"},
      {R"({"challenge":123})", "invalid request options: missing challenge"},
      {R"([1,2])", "invalid request options: missing challenge"},
      {R"({"challenge":"AQID")", "invalid request options: "},
      {R"({"challenge":"AQID","rpId":5})", "invalid request options: rpId must be a string"},
      {R"({"challenge":"AQID","allowCredentials":{}})", "invalid request options: allowCredentials must be an array"},
      {R"({"challenge":"AQID","allowCredentials":[7]})", "invalid request options: allowCredentials[].id must be a string"},
      {R"({"challenge":"AQID","allowCredentials":[{"id":"a="}]})", "invalid request options: credential id b64url: "},
      {R"({"challenge":"AQID","allowCredentials":[{"id":""}]})", "invalid request options: allowCredentials[].id is empty"},
      {R"({"challenge":"AQID","userVerification":1})", "invalid request options: userVerification must be a string"},
      {R"({"challenge":"AQID","userVerification":"Required"})",
       "invalid request options: unsupported userVerification: Required"},
  };
  for (const auto& c : cases) {
    auto r = parse_request_options(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.json << " gave " << r.error().message();
    EXPECT_EQ(r.error().kind(), PasskeyError::Kind::InvalidOptions);
  }

  auto plain = parse_request_options(R"({"challenge":"AQID"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->challenge, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(plain->rp_id);
  EXPECT_TRUE(plain->allow_credentials.empty());
  EXPECT_EQ(plain->user_verification, UserVerification::Preferred);
  EXPECT_FALSE(plain->timeout);
  auto full = parse_request_options(
      R"({"challenge":"AQID","rpId":"rp","allowCredentials":[{"id":"BAU"}],"userVerification":"discouraged","timeout":60000})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->rp_id, std::optional<std::string>("rp"));
  EXPECT_EQ(full->allow_credentials, (std::vector<std::vector<std::uint8_t>>{{4, 5}}));
  EXPECT_EQ(full->user_verification, UserVerification::Discouraged);
  EXPECT_EQ(full->timeout, std::optional<std::uint64_t>(60000));
  for (std::string t : {"-1", "1.5", "\"60000\""}) {
    auto r = parse_request_options(R"({"challenge":"AQID","timeout":)" + t + "}");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timeout) << t;
  }
}

class PasskeyFlowTest : public ::testing::Test, public pair::test::UnlinkedHarness {};

TEST_F(PasskeyFlowTest, WithoutAnAuthenticatorTheRequestIsAnnouncedAndAContinuationFails) {
  oriel::testing::LogCapture log("oriel::passkey", spdlog::level::warn);
  const std::string options = R"({"challenge":"AQID"})";
  auto request = [&](oriel_binary::Jid from) {
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("passkey_request_options").bytes(std::vector<std::uint8_t>(options.begin(), options.end())).build());
    return NodeBuilder("notification").attr("id", "p1").attr("from", from).attr("type", "passkey_prologue_request").children(std::move(kids)).build();
  };
  deliver(request(oriel_binary::Jid::pn("15550009999")));
  EXPECT_TRUE(log.has("warning ignoring passkey notification from a non-server JID"));
  EXPECT_EQ(events->kinds().size(), 0u);
  deliver(request(oriel_binary::Jid("", oriel_binary::Server::Pn)));
  auto requests = events->all<events::PasskeyRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].options, options);
  EXPECT_TRUE(take().empty()) << "an inline request fetched its options";

  std::vector<Node> kids;
  kids.push_back(NodeBuilder("primary_ephemeral_identity").bytes(std::vector<std::uint8_t>{0x0a, 0x00}).build());
  deliver(NodeBuilder("notification")
              .attr("id", "c1")
              .attr("from", oriel_binary::Jid("", oriel_binary::Server::Pn))
              .attr("type", "crsc_continuation")
              .children(std::move(kids))
              .build());
  auto failed = events->all<events::PasskeyFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "passkey linking flow error: continuation without an active session");
  EXPECT_TRUE(failed[0].continuation);
  EXPECT_EQ(events->kinds().size(), 2u);
}

// The phone's continuation can be handled before the open resumes from the prologue's answer:
// it finds the session at stage 0. A prologue the server refused leaves no session behind.
TEST_F(PasskeyFlowTest, TheSessionIsThereForAContinuationBeforeThePrologueIsAnswered) {
  h.run(h.client->service<oriel::pair::LinkingService>().set_passkey_authenticator(
      std::make_shared<pair::test::FakeAuthenticator>()));
  const std::string options = R"({"challenge":"AQID"})";
  const auto server = oriel_binary::Jid("", oriel_binary::Server::Pn);
  auto request = [&] {
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("passkey_request_options").bytes(std::vector<std::uint8_t>(options.begin(), options.end())).build());
    return NodeBuilder("notification").attr("id", "p1").attr("from", server).attr("type", "passkey_prologue_request").children(std::move(kids)).build();
  };
  auto continuation = [&] {
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("primary_ephemeral_identity").bytes(std::vector<std::uint8_t>{0x0a, 0x00}).build());
    return NodeBuilder("notification").attr("id", "c1").attr("from", server).attr("type", "crsc_continuation").children(std::move(kids)).build();
  };
  // The id of the one iq sent since the last look, which carries `child`.
  auto sent_iq = [&](std::string_view child) {
    auto sent = take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1 || !sent[0].get_optional_child(child)) return std::string();
    return oriel_binary::node_value_to_string(*sent[0].attrs.get("id"));
  };
  auto answer = [&](const std::string& id, std::vector<Node> kids, bool error = false) {
    h.push(NodeBuilder("iq").attr("id", id).attr("from", server).attr("type", error ? "error" : "result").children(std::move(kids)).build());
    h.idle();
  };
  auto ref_answer = [] {
    std::vector<Node> kids;
    kids.push_back(NodeBuilder("ref").bytes(std::vector<std::uint8_t>{'r', 'e', 'f'}).build());
    return kids;
  };

  deliver(request());
  answer(sent_iq("ref"), ref_answer());
  const std::string prologue = sent_iq("passkey_prologue");
  ASSERT_FALSE(prologue.empty());
  deliver(continuation());
  auto failed = events->all<events::PasskeyFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].message.starts_with("passkey linking flow error: primary ephemeral identity: ")) << failed[0].message;
  answer(prologue, {});
  EXPECT_EQ(events->all<events::PasskeyFailed>().size(), 1u);

  deliver(request());
  answer(sent_iq("ref"), ref_answer());
  std::vector<Node> error;
  error.push_back(NodeBuilder("error").attr("code", "500").attr("text", "scripted").build());
  answer(sent_iq("passkey_prologue"), std::move(error), true);
  failed = events->all<events::PasskeyFailed>();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[1].message.starts_with("passkey linking flow error: passkey_prologue iq failed: ")) << failed[1].message;
  EXPECT_FALSE(failed[1].continuation);
  deliver(continuation());
  failed = events->all<events::PasskeyFailed>();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2].message, "passkey linking flow error: continuation without an active session");
}

}  // namespace
}  // namespace oriel::passkey::pair_passkey_test
