#include "comms_adapter/dezuzuvu/twilio.hpp"

#include "comms_adapter/dezuzuvu/cloud.hpp"

#include <gtest/gtest.h>

#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "outbound.hpp"
#include "run_sync.hpp"

namespace comms_adapter::dezuzuvu {
namespace {

using oriel_http_client::testing::FakeHttpServer;
using oriel_http_client::testing::FakeResponse;
using testing::run_sync;
using testing::to;

std::shared_ptr<oriel_http_client::HttpClient> quick_http() {
  oriel_http_client::HttpClientSettings s;
  s.connect_timeout = std::chrono::milliseconds(1000);
  s.request_timeout = std::chrono::milliseconds(3000);
  return oriel_http_client::BlockingHttpClient::create(s);
}

TEST(TwilioAddress, KeepsOnlyTheDigitsAfterAnExactPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"+44 7700 900000", "dezuzuvu:+447700900000"},
      {"(447700900000)", "dezuzuvu:+447700900000"},
      {"dezuzuvu:+447700900000", "dezuzuvu:+447700900000"},
      {"  \t447700900000 \n", "dezuzuvu:+447700900000"},
      {"DezuzUvu:+1 555", "dezuzuvu:+1555"},
      {"no digits", "dezuzuvu:+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TwilioChannel::dz_address(in), out) << in;
}

TEST(TwilioForm, FieldsByBody) {
  const TwilioChannel channel("AC1", "tok", "+1 555 0100");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::pair<Body, Fields> cases[] = {
      {Body{Body::Text{"hi"}},
       {{"From", "dezuzuvu:+15550100"}, {"To", "dezuzuvu:+447700900000"}, {"Body", "hi"}}},
      {Body{Body::Template{"HX9", "de", {}}},
       {{"From", "dezuzuvu:+15550100"}, {"To", "dezuzuvu:+447700900000"}, {"ContentSid", "HX9"}}},
      {Body{Body::Template{"HX9", "de", {"a", "b\"c"}}},
       {{"From", "dezuzuvu:+15550100"},
        {"To", "dezuzuvu:+447700900000"},
        {"ContentSid", "HX9"},
        {"ContentVariables", R"({"1":"a","2":"b\"c"})"}}},
      {Body{Body::Media{"look", "https://m/x.png", "image/png"}},
       {{"From", "dezuzuvu:+15550100"},
        {"To", "dezuzuvu:+447700900000"},
        {"Body", "look"},
        {"MediaUrl", "https://m/x.png"}}},
      {Body{Body::Media{std::nullopt, "https://m/x.png", "image/png"}},
       {{"From", "dezuzuvu:+15550100"},
        {"To", "dezuzuvu:+447700900000"},
        {"MediaUrl", "https://m/x.png"}}},
  };
  for (const auto& [body, fields] : cases) {
    EXPECT_EQ(channel.form(to("+44 7700 900000", body)), fields);
  }
}

// Text that is not UTF-8 reaches both API routes alike: each ill-formed part becomes one
// U+FFFD before the form or the document is encoded.
TEST(OutsideText, BothRoutesReplaceIllFormedSequencesAlike) {
  const TwilioChannel twilio("AC1", "tok", "+1 555 0100");
  const std::string bad = "caf\xe9 \xE2\x82";
  const std::string shown = "caf\xEF\xBF\xBD \xEF\xBF\xBD";
  struct Case {
    Body body;
    std::vector<std::pair<std::string, std::string>> twilio_fields;  // beyond From and To
    std::string cloud_json;  // the document's member for the body kind
  };
  const Case cases[] = {
      {Body{Body::Text{bad}}, {{"Body", shown}}, R"({"body":")" + shown + R"(","preview_url":false})"},
      {Body{Body::Template{bad, bad, {bad}}},
       {{"ContentSid", shown}, {"ContentVariables", R"({"1":")" + shown + R"("})"}},
       R"({"name":")" + shown + R"(","language":{"code":")" + shown +
           R"("},"components":[{"type":"body","parameters":[{"type":"text","text":")" + shown + R"("}]}]})"},
      {Body{Body::Media{bad, bad, "image/png"}}, {{"Body", shown}, {"MediaUrl", shown}},
       R"({"link":")" + shown + R"(","caption":")" + shown + R"("})"},
  };
  for (const auto& c : cases) {
    auto fields = twilio.form(to("1", c.body));
    fields.erase(fields.begin(), fields.begin() + 2);
    EXPECT_EQ(fields, c.twilio_fields);
    const auto doc = CloudChannel::payload(to("1", c.body));
    EXPECT_EQ(doc[doc["type"].get<std::string>()].dump(), c.cloud_json);
  }
}

TEST(TwilioResponse, StatusesAndBodiesMapToResultsAndErrors) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::string> sid;  // success
    std::string shown;               // display form of the error
    ErrorKind kind = ErrorKind::Other;
  };
  const Case cases[] = {
      {201, R"({"sid":"SM1","status":"queued"})", "SM1", ""},
      {200, R"({"status":"accepted"})", "", ""},
      {201, "not json", "", ""},
      {201, R"({"sid":"SM1","status":"failed","error_code":30007,"error_message":"x"})",
       std::nullopt, "rejected by the platform: 30007: failed: x", ErrorKind::Rejected},
      {201, R"({"sid":"SM1","status":"undelivered"})", std::nullopt,
       "rejected by the platform: undelivered: no error_message", ErrorKind::Rejected},
      {400, R"({"code":63018,"message":"slow down"})", std::nullopt,
       "transport: rate limited (63018): slow down", ErrorKind::Transport},
      {400, R"({"code":-3,"message":"odd"})", std::nullopt, "rejected by the platform: -3: odd",
       ErrorKind::Rejected},
      {400, R"({"code":21211.0,"message":"bad To"})", std::nullopt,
       "rejected by the platform: bad To", ErrorKind::Rejected},
      {302, "", std::nullopt, "rejected by the platform: ", ErrorKind::Rejected},
      {401, "", std::nullopt, "auth: Twilio rejected the credentials", ErrorKind::Auth},
      {403, R"({"message":"key revoked"})", std::nullopt, "auth: key revoked", ErrorKind::Auth},
      {429, R"({"message":"too many"})", std::nullopt, "transport: rate limited: too many",
       ErrorKind::Transport},
      {503, R"({"message":"busy"})", std::nullopt, "transport: 503: busy", ErrorKind::Transport},
      {500, "<html>", std::nullopt, "transport: 500: ", ErrorKind::Transport},
  };
  for (const auto& c : cases) {
    auto r = TwilioChannel::read_response(c.status, c.body);
    ASSERT_EQ(r.has_value(), c.sid.has_value()) << c.status << " " << c.body;
    if (r) {
      EXPECT_EQ(r->id, *c.sid);
      EXPECT_EQ(r->delivered, Delivered::Unknown);
    } else {
      EXPECT_EQ(r.error().display(), c.shown);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

class TwilioChannelTest : public ::testing::Test {
 protected:
  TwilioSettings settings() { return TwilioSettings{server.base_url(), http}; }

  FakeHttpServer server;
  std::shared_ptr<oriel_http_client::HttpClient> http = quick_http();
};

TEST_F(TwilioChannelTest, SendPostsTheFormWithBasicAuthToTheAccountsResource) {
  server.enqueue(oriel_http_client::testing::reply(201, R"({"sid":"SMabc","status":"queued"})"));
  TwilioChannel channel("AC123", "secret-token", "+15550100", settings());
  auto sent = run_sync(channel.send(to("+44 7700 900000", Body{Body::Text{"hi & bye"}})));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->id, "SMabc");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/2010-04-01/Accounts/AC123/Messages.json");
  EXPECT_EQ(seen[0].header("authorization"), "Basic QUMxMjM6c2VjcmV0LXRva2Vu");  // AC123:secret-token
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "From=dezuzuvu%3A%2B15550100&To=dezuzuvu%3A%2B447700900000&Body=hi+%26+bye");

  server.enqueue(oriel_http_client::testing::reply(201, R"({"sid":"SMdef","status":"queued"})"));
  ASSERT_TRUE(run_sync(channel.send(to("447700900123", Body{Body::Text{"caf\xe9"}}))).has_value());
  EXPECT_EQ(server.requests().back().body,
            "From=dezuzuvu%3A%2B15550100&To=dezuzuvu%3A%2B447700900123&Body=caf%EF%BF%BD");
}

TEST_F(TwilioChannelTest, ApiKeyAuthenticatesAsTheKeyAndOutsideIdsStayOnePathSegment) {
  server.enqueue(oriel_http_client::testing::reply(200, R"({"status":"delivered"})"));
  auto channel = TwilioChannel::with_api_key("AC/../x", "SKkey", "keysecret", "+1", settings());
  EXPECT_EQ(channel.describe().details.at("auth"), "api-key");
  auto status = run_sync(channel.confirm("SM1?x=1#f"));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, "delivered");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/2010-04-01/Accounts/AC%2F%2E%2E%2Fx/Messages/SM1%3Fx%3D1%23f.json");
  EXPECT_EQ(seen[0].header("authorization"), "Basic U0trZXk6a2V5c2VjcmV0");  // SKkey:keysecret
}

TEST_F(TwilioChannelTest, ConfirmAnswersTheStatusOrTheTerminalFailure) {
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> answer;
    std::string shown;
  };
  const Case cases[] = {
      {200, R"({"status":"sent"})", "sent", ""},
      {200, R"({"status":""})", "", ""},
      {200, R"({"sid":"SM1"})", "unknown", ""},
      {200, "garbage", "unknown", ""},
      {200, R"({"status":"undelivered","error_code":30003,"error_message":"Unreachable"})",
       std::nullopt, "rejected by the platform: 30003: undelivered: Unreachable"},
      {200, R"({"status":"failed","error_code":63018})", std::nullopt,
       "transport: rate limited (63018): failed: no error_message"},
      {404, R"({"message":"not found"})", std::nullopt,
       "transport: 404: could not read message status"},
  };
  TwilioChannel channel("AC1", "tok", "+1", settings());
  for (const auto& c : cases) {
    server.enqueue(oriel_http_client::testing::reply(c.status, c.body));
    auto r = run_sync(channel.confirm("SM1"));
    ASSERT_EQ(r.has_value(), c.answer.has_value()) << c.body;
    if (r) {
      EXPECT_EQ(*r, *c.answer);
    } else {
      EXPECT_EQ(r.error().display(), c.shown);
    }
  }
}

TEST_F(TwilioChannelTest, RefusalsAndNetworkFailures) {
  TwilioChannel channel("AC1", "tok", "+1", settings());
  auto group = run_sync(channel.send(to("123", Body{Body::Text{"x"}}, true)));
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().display(),
            "this channel cannot do that: this channel cannot address groups");
  EXPECT_TRUE(server.requests().empty());

  const auto port = oriel_http_client::testing::closed_port();
  TwilioChannel nowhere("AC1", "tok", "+1",
                        TwilioSettings{"http://127.0.0.1:" + std::to_string(port), http});
  auto refused = run_sync(nowhere.send(to("123", Body{Body::Text{"x"}})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  EXPECT_EQ(refused.error().display().find("tok"), std::string::npos);
}

TEST(TwilioHealth, ChecksConfigurationOnly) {
  struct Case {
    TwilioChannel channel;
    Health health;
  };
  Case cases[] = {
      {TwilioChannel("AC1", "tok", "+1"), Health::ready()},
      {TwilioChannel(" ", "tok", "+1"),
       Health::not_ready("no Twilio account sid / credential configured")},
      {TwilioChannel::with_api_key("AC1", "SK1", "", "+1"),
       Health::not_ready("no Twilio account sid / credential configured")},
      {TwilioChannel("AC1", "tok", " \t"), Health::not_ready("no sender number configured")},
  };
  for (auto& c : cases) {
    auto& channel = c.channel;
    EXPECT_EQ(run_sync(channel.health()), c.health);
    auto received = run_sync(channel.receive());
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->messages.empty());
    EXPECT_FALSE(received->note.has_value());
  }
}

TEST(TwilioDescribe, DetailsAndCapabilities) {
  const TwilioChannel channel("AC1", "tok", "+44 7700");
  const auto info = channel.describe();
  EXPECT_EQ(info.account, "AC1");
  EXPECT_EQ(info.details.at("auth"), "auth-token");
  EXPECT_EQ(info.details.at("from"), "dezuzuvu:+447700");
  EXPECT_EQ(info.details.at("transport"), "twilio");
  EXPECT_EQ(info.details.size(), 4u);
  EXPECT_TRUE(info.capabilities.text && info.capabilities.media && info.capabilities.templates);
  EXPECT_FALSE(info.capabilities.groups || info.capabilities.inbound);
  EXPECT_EQ(TwilioChannel::with_api_key("AC1", "S", "x", "+1").describe().details.at("auth"),
            "auth-token");
}

}  // namespace
}  // namespace comms_adapter::dezuzuvu
