/*
 * Follows the cloud channel from the webhook subscription check through the JSON document it
 * builds to the HTTP exchange and its health report. The static functions are called directly. The
 * fixture tests queue a reply on a fake HTTP server, run the send to completion with run_sync,
 * then compare the captured request or the mapped result; the reply has to be queued before the
 * send that consumes it.
 */
#include "comms_adapter/dezuzuvu/cloud.hpp"

#include <gtest/gtest.h>

#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "outbound.hpp"
#include "run_sync.hpp"

namespace comms_adapter::dezuzuvu {
namespace {

using oriel_http_client::testing::FakeHttpServer;
using testing::run_sync;
using testing::to;

TEST(CloudSubscription, OnlyTheExactModeAndTokenAreAccepted) {
  struct Case {
    std::string expected, mode, token;
    bool accepted;
  };
  // The refused rows with a configured token each differ from the accepted one in a single way:
  // the case of the mode, the case of one token letter, one character too many, one too few. A
  // prefix match or a case-insensitive comparison would fail here.
  const Case cases[] = {
      {"s3cret", "subscribe", "s3cret", true},
      {"s3cret", "Subscribe", "s3cret", false},
      {"s3cret", "subscribe", "s3creT", false},
      {"s3cret", "subscribe", "s3cret!", false},
      {"s3cret", "subscribe", "s3cre", false},
      {"", "subscribe", "", false},
  };
  for (const auto& c : cases) {
    auto r = CloudChannel::verify_subscription(c.expected, c.mode, c.token, "ch4llenge");
    EXPECT_EQ(r.has_value(), c.accepted) << c.mode << " " << c.token;
    // An accepted subscription hands the challenge back unchanged.
    if (r) {
      EXPECT_EQ(*r, "ch4llenge");
    }
  }
}

TEST(CloudWebhookVerify, PrintsTheChallengeOnlyWhenAccepted) {
  std::string out;
  // Too few arguments come back as the error, with the usage text; a refused subscription is
  // instead a normal result holding exit code 1.
  auto usage = webhook_verify({"subscribe", "t"}, "t", out);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "usage: dezuzuvu webhook-verify <mode> <token> <challenge>");

  // Without a configured token the command refuses. The same out string is passed to each call, so
  // the checks in between show that a refusal prints nothing.
  EXPECT_EQ(webhook_verify({"subscribe", "t", "c"}, std::nullopt, out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(webhook_verify({"subscribe", "t", "c"}, "u", out), 1);
  EXPECT_EQ(out, "");
  // The fourth argument is ignored, and a challenge containing a space is printed whole, followed
  // by a newline.
  EXPECT_EQ(webhook_verify({"subscribe", "t", "c 1", "extra"}, "t", out), 0);
  EXPECT_EQ(out, "c 1\n");
}

TEST(CloudPayload, DocumentsByBodyInTheirFixedOrder) {
  // The part of the media type before the slash selects image, audio or video. The match is
  // case-sensitive and anything else becomes a document, as "IMAGE/PNG" and "pdf" show. Audio
  // drops its caption; for the others an empty caption is still written, and only an absent one
  // leaves the member out. The recipient is passed on as given, with its plus sign and space.
  const std::pair<Outbound, std::string> cases[] = {
      {to("447700900000", Body{Body::Text{"hi"}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"447700900000","type":"text","text":{"body":"hi","preview_url":false}})"},
      {to("+44 7700", Body{Body::Template{"welcome", "en_GB", {}}}, true),
       R"({"messaging_product":"dezuzuvu","recipient_type":"group","to":"+44 7700","type":"template","template":{"name":"welcome","language":{"code":"en_GB"},"components":[]}})"},
      {to("1", Body{Body::Template{"t", "en", {"a", "b"}}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"1","type":"template","template":{"name":"t","language":{"code":"en"},"components":[{"type":"body","parameters":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}})"},
      {to("1", Body{Body::Media{"x", "U", "image/png"}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"1","type":"image","image":{"link":"U","caption":"x"}})"},
      {to("1", Body{Body::Media{"x", "U", "audio/ogg"}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"1","type":"audio","audio":{"link":"U"}})"},
      {to("1", Body{Body::Media{"", "U", "video/mp4"}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"1","type":"video","video":{"link":"U","caption":""}})"},
      {to("1", Body{Body::Media{std::nullopt, "U", "IMAGE/PNG"}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"1","type":"document","document":{"link":"U"}})"},
      {to("1", Body{Body::Media{std::nullopt, "U", "pdf"}}),
       R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"1","type":"document","document":{"link":"U"}})"},
  };
  // Compares the dumped text, so member order counts. "type" comes before "text", which a plain
  // nlohmann::json would not give because it sorts its keys.
  for (const auto& [message, json] : cases) EXPECT_EQ(CloudChannel::payload(message).dump(), json);
}

TEST(CloudShortText, ErrorMessageElseTheFirst160Characters) {
  EXPECT_EQ(CloudChannel::short_text(R"({"error":{"message":"Invalid parameter"}})"),
            "Invalid parameter");
  EXPECT_EQ(CloudChannel::short_text(R"({"error":{"message":""}})"), "");
  // A message that is not a string does not count, so the body itself is used.
  EXPECT_EQ(CloudChannel::short_text(R"({"error":{"message":5}})"), R"({"error":{"message":5}})");
  EXPECT_EQ(CloudChannel::short_text(std::string(1000, 'h')), std::string(160, 'h'));
}

// Gives each test its own server and a client for it. The server is declared first and so
// destroyed last, after the fixture has dropped its reference to the client.
class CloudChannelTest : public ::testing::Test {
 protected:
  CloudChannelTest() {
    oriel_http_client::HttpClientSettings s;
    // Bounds on the waiting, so a broken exchange fails the test instead of hanging it.
    s.connect_timeout = std::chrono::milliseconds(1000);
    s.request_timeout = std::chrono::milliseconds(3000);
    http = oriel_http_client::BlockingHttpClient::create(s);
  }
  CloudSettings settings() { return CloudSettings{server.base_url(), http}; }

  FakeHttpServer server;
  std::shared_ptr<oriel_http_client::HttpClient> http;
};

TEST_F(CloudChannelTest, SendPostsTheDocumentWithTheBearerToken) {
  server.enqueue(oriel_http_client::testing::reply(200, R"({"messages":[{"id":"wamid.X"}]})"));
  CloudChannel channel("10987/6", "EAAtoken", settings());
  auto sent = run_sync(channel.send(to("447700900000", Body{Body::Text{"hi"}})));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->id, "wamid.X");
  // The answer carries only an id, so a successful send says nothing about delivery.
  EXPECT_EQ(sent->delivered, Delivered::Unknown);
  auto seen = server.requests();
  // Must hold before seen[0] is read below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The slash in the id is percent-encoded, which keeps the id a single path segment.
  EXPECT_EQ(seen[0].target, "/v22.0/10987%2F6/messages");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer EAAtoken");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"messaging_product":"dezuzuvu","recipient_type":"individual","to":"447700900000","type":"text","text":{"body":"hi","preview_url":false}})");
}

TEST_F(CloudChannelTest, AnswersMapToResultsAndErrors) {
  // 6 + 994 = 1000 characters, well over the limit; the expected error keeps the tag and 154 of
  // the z's.
  const std::string html = "<html>" + std::string(994, 'z');
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> id;
    std::string shown;
    ErrorKind kind = ErrorKind::Other;
  };
  // A success status counts as sent even when the body has no usable id: text that is not JSON, an
  // empty list and a numeric id all give an empty id, not an error. With several messages the
  // first id is taken. Among the failures, 400 and 502 show their status, 401 shows only the
  // message, and 429 reads as rate limited; both 429 and 502 are Transport.
  const Case cases[] = {
      {201, R"({"messages":[{"id":"wamid.Y"},{"id":"z"}]})", "wamid.Y", ""},
      {200, "ok", "", ""},
      {200, R"({"messages":[]})", "", ""},
      {200, R"({"messages":[{"id":7}]})", "", ""},
      {400, R"({"error":{"message":"Invalid parameter"}})", std::nullopt,
       "rejected by the platform: 400: Invalid parameter", ErrorKind::Rejected},
      {401, R"({"error":{"message":""}})", std::nullopt, "auth: ", ErrorKind::Auth},
      {429, "slow", std::nullopt, "transport: rate limited: slow", ErrorKind::Transport},
      {502, html, std::nullopt, "transport: 502: " + html.substr(0, 160), ErrorKind::Transport},
  };
  CloudChannel channel("1", "t", settings());
  for (const auto& c : cases) {
    // Queued one per row just before its send, so each answer meets its own row although all rows
    // share a channel.
    server.enqueue(oriel_http_client::testing::reply(c.status, c.body));
    auto r = run_sync(channel.send(to("1", Body{Body::Text{"x"}})));
    ASSERT_EQ(r.has_value(), c.id.has_value()) << c.status << " " << c.body;
    if (r) {
      EXPECT_EQ(r->id, *c.id);
    } else {
      EXPECT_EQ(r.error().display(), c.shown);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

TEST_F(CloudChannelTest, GroupIsRefusedWithoutTrafficAndAStallTimesOut) {
  CloudChannel channel("1", "t", settings());
  auto group = run_sync(channel.send(to("1", Body{Body::Text{"x"}}, true)));
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message, "this channel cannot address groups");
  // No request reached the server, so the refusal came before any traffic.
  EXPECT_TRUE(server.requests().empty());

  oriel_http_client::HttpClientSettings s;
  // Much shorter than the fixture's 3000 ms, so the stalled reply ends the send quickly.
  s.request_timeout = std::chrono::milliseconds(200);
  CloudChannel impatient("1", "t",
                         CloudSettings{server.base_url(), oriel_http_client::BlockingHttpClient::create(s)});
  server.enqueue(oriel_http_client::testing::stalled_reply());
  auto stalled = run_sync(impatient.send(to("1", Body{Body::Text{"x"}})));
  ASSERT_FALSE(stalled.has_value());
  // A timeout has the same kind as the 429 and 502 answers above.
  EXPECT_EQ(stalled.error().kind, ErrorKind::Transport);
}

TEST(CloudHealth, TokenIsCheckedBeforeThePhoneNumberId) {
  // Values of only white space count as missing. In the second row both are blank and the token is
  // the one reported, which fixes the order of the checks.
  const std::tuple<std::string, std::string, Health> cases[] = {
      {"1", "t", Health::ready()},
      {" ", " \t", Health::not_ready("no access token configured")},
      {"\n", "t", Health::not_ready("no phone number id configured")},
  };
  for (const auto& [phone, token, health] : cases) {
    CloudChannel channel(phone, token);
    EXPECT_EQ(run_sync(channel.health()), health);
    // Receiving succeeds with no messages in every row, even where health reports the channel as
    // not ready.
    auto received = run_sync(channel.receive());
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->messages.empty());
    const auto info = channel.describe();
    // The account is the id as given, untrimmed: " " and "\n" come back unchanged.
    EXPECT_EQ(info.account, phone);
    EXPECT_EQ(info.details, (std::map<std::string, std::string>{{"api_version", "v22.0"},
                                                                {"transport", "cloud"}}));
  }
}

}  // namespace
}  // namespace comms_adapter::dezuzuvu
