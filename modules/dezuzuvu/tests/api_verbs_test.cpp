// The API-route verbs end to end against a loopback server playing Twilio and the Cloud
// API. Every request runs on one manual-clock runtime, so the poll waits pass in virtual
// time and each status lookup is seen at its virtual moment.
#include <gtest/gtest.h>

#include <sstream>

#include "api_verbs.hpp"
#include "cli_harness.hpp"
#include "comms_adapter/disclose.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"

namespace dezuzuvu {
namespace {

using oriel_http_client::testing::FakeHttpServer;
using oriel_http_client::testing::FakeResponse;
using oriel_http_client::testing::RecordedRequest;
using oriel_http_client::testing::reply;

const std::string kSentence(comms_adapter::disclose::kSentence);
constexpr const char* kDrop =
    "\n  the send was ACCEPTED and then failed \xE2\x80\x94 this is the asynchronous drop";
constexpr const char* kHint =
    "\n  hint: outside a 24h customer-initiated window Cloud API accepts only approved "
    "templates \xE2\x80\x94 try `marlo dezuzuvu template <to> <name>`";

class ApiVerbs : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    apply_env_in_process();
    ::unsetenv("DEZUZUVU_VERIFY_TOKEN");
    oriel_http_client::HttpClientSettings hs;
    hs.connect_timeout = std::chrono::milliseconds(1000);
    hs.request_timeout = std::chrono::milliseconds(3000);
    settings.http = oriel_http_client::BlockingHttpClient::create(hs);
    settings.twilio_api_base = server.base_url() + "/twilio";
    settings.cloud_base_url = server.base_url() + "/cloud";
    clock = std::make_shared<oriel_core::runtime::ManualClockRuntime>();
    settings.runtime = [this] { return clock; };
    // Each lookup's virtual time, in milliseconds after the latest send.
    server.set_observer([this](const RecordedRequest& r) {
      const auto now = static_cast<long>(clock->elapsed().as_nanos_saturating() / 1'000'000);
      std::lock_guard lock(times_mutex);
      if (r.method == "POST") {
        sent_at = now;
      } else {
        waits.push_back(now - sent_at);
      }
    });
    settings.out = &out;
    settings.err = &err;
  }
  void TearDown() override {
    server.stop();
    for (const char* v : {"TWILIO_ACCOUNT_SID", "TWILIO_AUTH_TOKEN", "TWILIO_DEZUZUVU_FROM",
                          "DEZUZUVU_TOKEN", "DEZUZUVU_PHONE_NUMBER_ID", "DEZUZUVU_VERIFY_TOKEN"}) {
      ::unsetenv(v);
    }
    CliTest::TearDown();
  }

  void twilio_credentials() {
    ::setenv("TWILIO_ACCOUNT_SID", "AC1", 1);
    ::setenv("TWILIO_AUTH_TOKEN", "tw-secret", 1);
    ::setenv("TWILIO_DEZUZUVU_FROM", "+1 555 0100", 1);
  }
  void cloud_credentials() {
    ::setenv("DEZUZUVU_TOKEN", "cl-secret", 1);
    ::setenv("DEZUZUVU_PHONE_NUMBER_ID", "42", 1);
  }
  // Queues the Twilio answer to the send, then one answer per status lookup.
  void twilio_answers(std::vector<FakeResponse> lookups) {
    server.enqueue(reply(201, R"({"sid":"SM1","status":"queued"})"));
    for (auto& r : lookups) server.enqueue(std::move(r));
  }
  static FakeResponse status(const std::string& s) { return reply(200, R"({"status":")" + s + "\"}"); }

  std::vector<RecordedRequest> of_method(const std::string& method) {
    std::vector<RecordedRequest> r;
    for (auto& q : server.requests()) {
      if (q.method == method) r.push_back(q);
    }
    return r;
  }
  std::string store() const {
    return read_home_file("config/disclosures.json");
  }

  FakeHttpServer server;
  std::shared_ptr<oriel_core::runtime::ManualClockRuntime> clock;
  ApiSettings settings;
  std::mutex times_mutex;
  long sent_at = 0;
  std::vector<long> waits;
  std::ostringstream out, err;
};

TEST_F(ApiVerbs, TwilioSendPollsUntilAFinalStatus) {
  twilio_credentials();
  twilio_answers({status("sent"), status("delivered")});
  auto r = send_verb({"+44 7700 900123", "hello"}, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(out.str(), "sent SM1\nstatus delivered\n");
  EXPECT_EQ(err.str(), "disclosure prepended (first contact in 24h)\n");
  EXPECT_EQ(waits, (std::vector<long>{1200, 3200}));

  auto posts = of_method("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/twilio/2010-04-01/Accounts/AC1/Messages.json");
  EXPECT_NE(posts[0].body.find("To=dezuzuvu%3A%2B447700900123&Body=%5BThis+conversation"),
            std::string::npos)
      << posts[0].body;
  auto gets = of_method("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].target, "/twilio/2010-04-01/Accounts/AC1/Messages/SM1.json");
  EXPECT_NE(store().find("\"dezuzuvu:447700900123\": "), std::string::npos);
}

TEST_F(ApiVerbs, PollOutcomes) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> lookups;
    std::vector<std::string> extra_args;
    std::optional<std::string> error;  // none: exit 0
    std::string out;
    std::vector<long> waits;
  };
  std::vector<Case> cases;
  cases.push_back({"in flight", {status("sent"), status("queued"), status("")}, {}, std::nullopt,
                   "sent SM1\nstatus still in flight \xE2\x80\x94 re-check with `dezuzuvu check SM1`\n",
                   {1200, 3200, 6200}});
  cases.push_back({"read at once", {status("read")}, {}, std::nullopt, "sent SM1\nstatus read\n",
                   {1200}});
  cases.push_back(
      {"undelivered",
       {status("sent"),
        reply(200, R"({"status":"undelivered","error_code":30003,"error_message":"Unreachable"})")},
       {}, std::string("rejected by the platform: 30003: undelivered: Unreachable") + kDrop,
       "sent SM1\n", {1200, 3200}});
  cases.push_back({"lookup fails", {reply(500, "")}, {},
                   std::string("transport: 500: could not read message status") + kDrop,
                   "sent SM1\n", {1200}});
  cases.push_back({"no confirm", {}, {"--no-confirm"}, std::nullopt, "sent SM1\n", {}});
  twilio_credentials();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    waits.clear();
    std::filesystem::remove(fleet_ / "config/disclosures.json");
    twilio_answers(std::move(c.lookups));
    Args args{"447700900000", "hi"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto r = send_verb(args, settings);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(store(), "");  // a send that ends in failure is not remembered
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_NE(store(), "");
    }
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(ApiVerbs, RouteChoiceAndItsErrors) {
  struct Case {
    bool twilio, cloud;
    std::optional<std::string> provider;
    std::string expect;  // "twilio", "cloud" or the error text
  };
  const Case cases[] = {
      {true, true, std::nullopt, "twilio"},
      {true, true, "cloud", "cloud"},
      {false, true, std::nullopt, "cloud"},
      {true, true, "Cloud", "unknown --provider 'Cloud' (expected: twilio, cloud)"},
      {false, false, std::nullopt,
       "no DezuzUvu credentials configured \xE2\x80\x94 see `marlo dezuzuvu status`"},
      {false, true, "twilio",
       "twilio needs an account sid, a credential (API key sid+secret, or auth token) and a "
       "sender number \xE2\x80\x94 see `marlo dezuzuvu status`"},
      {true, false, "cloud",
       "no access token \xE2\x80\x94 set DEZUZUVU_TOKEN or store `dezuzuvu-token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("auto"));
    apply_env_in_process();
    if (c.twilio) twilio_credentials();
    if (c.cloud) cloud_credentials();
    const auto before = server.requests().size();
    server.enqueue(reply(201, R"({"sid":"SM1","messages":[{"id":"wamid.X"}]})"));
    Args args{"1", "x", "--no-confirm"};
    if (c.provider) args.insert(args.end(), {"--provider", *c.provider});
    auto r = send_verb(args, settings);
    auto seen = server.requests();
    if (c.expect == "twilio" || c.expect == "cloud") {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_TRUE(seen.back().target.starts_with("/" + c.expect + "/")) << seen.back().target;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expect);
      EXPECT_EQ(seen.size(), before);  // its queued answer serves a later case
    }
  }
  apply_env_in_process();
  ::setenv("DEZUZUVU_TOKEN", "t", 1);
  auto r = send_verb({"1", "x", "--provider", "cloud"}, settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "no phone number id \xE2\x80\x94 set DEZUZUVU_PHONE_NUMBER_ID or store "
            "`dezuzuvu-phone-number-id`");
}

TEST_F(ApiVerbs, CloudSendNeverPolls) {
  cloud_credentials();
  for (const char* flag : {"", "--no-confirm"}) {
    out.str("");
    server.enqueue(reply(200, R"({"messages":[{"id":"wamid.X"}]})"));
    Args args{"(447700900000)", "hi"};
    if (*flag) args.push_back(flag);
    auto r = send_verb(args, settings);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(out.str(), "sent wamid.X\n");
  }
  EXPECT_TRUE(waits.empty());
  auto posts = of_method("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/cloud/v22.0/42/messages");
  EXPECT_EQ(posts[0].header("authorization"), "Bearer cl-secret");
  // The first send carried the sentence; the second, inside the window, did not.
  EXPECT_NE(posts[0].body.find("\"to\":\"447700900000\""), std::string::npos);
  EXPECT_NE(posts[0].body.find("[This conversation"), std::string::npos);
  EXPECT_NE(posts[1].body.find(R"("text":{"body":"hi","preview_url":false})"), std::string::npos);
}

TEST_F(ApiVerbs, RefusalsGetTheTemplateHintAndNoSecretIsShown) {
  struct Case {
    bool twilio;
    FakeResponse answer;
    std::string error;
  };
  const Case cases[] = {
      {true, reply(400, R"({"code":21610,"message":"unsubscribed"})"),
       std::string("rejected by the platform: 21610: unsubscribed") + kHint},
      {false, reply(400, R"({"error":{"message":"Re-engagement message"}})"),
       std::string("rejected by the platform: 400: Re-engagement message") + kHint},
      {true, reply(503, R"({"message":"busy"})"), "transport: 503: busy"},
      {true, reply(401, ""), "auth: Twilio rejected the credentials"},
      {false, reply(401, R"({"error":{"message":"Invalid OAuth access token"}})"),
       "auth: Invalid OAuth access token"},
  };
  for (const auto& c : cases) {
    apply_env_in_process();
    c.twilio ? twilio_credentials() : cloud_credentials();
    err.str("");
    server.enqueue(c.answer);
    auto r = send_verb({"1", "x"}, settings);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    for (const auto& text : {r.error(), out.str(), err.str()}) {
      EXPECT_EQ(text.find("tw-secret"), std::string::npos);
      EXPECT_EQ(text.find("cl-secret"), std::string::npos);
    }
  }
  EXPECT_EQ(store(), "");
}

TEST_F(ApiVerbs, DisclosureOnlyOnFirstContactAndTemplatesStayOutsideTheRule) {
  cloud_credentials();
  const std::string ok = R"({"messages":[{"id":"m"}]})";
  server.enqueue(reply(500, "down"));  // failed: nothing remembered
  ASSERT_FALSE(send_verb({"+44 7700 900123", "one"}, settings).has_value());
  server.enqueue(reply(200, ok));
  ASSERT_TRUE(send_verb({"+44 7700 900123", "two"}, settings).has_value());
  server.enqueue(reply(200, ok));
  ASSERT_TRUE(template_verb({"+44 7700 900123", "welcome"}, settings).has_value());
  server.enqueue(reply(200, ok));
  ASSERT_TRUE(send_verb({"447700900123", "three"}, settings).has_value());
  server.enqueue(reply(200, ok));
  ASSERT_TRUE(send_verb({"0044 7700 900123", "four"}, settings).has_value());  // another key

  auto posts = of_method("POST");
  ASSERT_EQ(posts.size(), 5u);
  const bool carried[] = {true, true, false, false, true};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(posts[i].body.find("[This conversation") != std::string::npos, carried[i]) << i;
  }
  EXPECT_EQ(err.str(),
            "disclosure prepended (first contact in 24h)\n"
            "disclosure prepended (first contact in 24h)\n"
            "disclosure prepended (first contact in 24h)\n");
}

TEST_F(ApiVerbs, SentenceReturnsOnlyAfterADayWithoutASuccessfulSend) {
  cloud_credentials();
  const struct {
    std::uint64_t advance_secs;
    bool carries;
  } steps[] = {{0, true}, {86'400, false}, {86'401, true}, {3'600, false}};
  for (const auto& step : steps) {
    clock->advance(oriel_core::Duration::from_secs(step.advance_secs));
    server.enqueue(reply(200, R"({"messages":[{"id":"m"}]})"));
    ASSERT_TRUE(send_verb({"+44 7700 900123", "x"}, settings).has_value());
    EXPECT_EQ(of_method("POST").back().body.find("[This conversation") != std::string::npos,
              step.carries)
        << step.advance_secs;
  }
}

TEST_F(ApiVerbs, TemplateCarriesItsParametersOnBothRoutes) {
  twilio_credentials();
  twilio_answers({status("delivered")});
  auto r = template_verb({"+1 555", "HXabc", "--param", "a", "--param", "b", "--lang", "de"},
                         settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(out.str(), "sent SM1\nstatus delivered\n");
  EXPECT_EQ(of_method("POST").back().body,
            "From=dezuzuvu%3A%2B15550100&To=dezuzuvu%3A%2B1555&ContentSid=HXabc&"
            "ContentVariables=%7B%221%22%3A%22a%22%2C%222%22%3A%22b%22%7D");

  cloud_credentials();
  server.enqueue(reply(200, R"({"messages":[{"id":"m"}]})"));
  ASSERT_TRUE(template_verb({"1", "welcome", "--provider", "cloud"}, settings).has_value());
  EXPECT_NE(of_method("POST").back().body.find(
                R"("template":{"name":"welcome","language":{"code":"en"},"components":[]})"),
            std::string::npos);
  EXPECT_EQ(store(), "");
}

TEST_F(ApiVerbs, UsageAndWebRouteErrors) {
  const std::pair<VerbResult, std::string> cases[] = {
      {send_verb({"1"}, settings), "usage: dezuzuvu send <to> \"<text>\""},
      {send_verb({"--help"}, settings), "usage: dezuzuvu send <to> \"<text>\""},
      {template_verb({"1", "--lang", "x"}, settings),
       "usage: dezuzuvu template <to> <name> [--lang en_GB] [--param X]..."},
      {template_verb({"1", "t", "--provider", "web"}, settings),
       "templates are an API-route concept \xE2\x80\x94 the web route sends free-form text"},
      {check_verb({}, settings), "usage: dezuzuvu check <message-sid>"},
      {check_verb({""}, settings), "usage: dezuzuvu check <message-sid>"},
      {check_verb({"SM1"}, settings), "confirmation is Twilio-only"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiVerbs, RecipientWithoutDigitsIsRefusedBeforeAnyRequest) {
  twilio_credentials();
  cloud_credentials();
  const std::pair<VerbResult, std::string> cases[] = {
      {send_verb({"abc", "hello"}, settings), "usage: dezuzuvu send <to> \"<text>\""},
      {send_verb({"+ ()", "hello", "--provider", "cloud"}, settings), "usage: dezuzuvu send <to> \"<text>\""},
      {send_verb({"dezuzuvu:+", "hello", "--provider", "web"}, settings), "usage: dezuzuvu send <to> \"<text>\""},
      {template_verb({"abc", "HX1"}, settings),
       "usage: dezuzuvu template <to> <name> [--lang en_GB] [--param X]..."},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(err.str(), "");  // no disclosure was applied
  EXPECT_FALSE(std::filesystem::exists(fleet_ / "config"));
}

TEST_F(ApiVerbs, CheckPrintsTheSettledStatus) {
  twilio_credentials();
  server.enqueue(status("sent"));
  server.enqueue(status("read"));
  ASSERT_EQ(check_verb({"SM/9"}, settings).value_or(9), 0);
  EXPECT_EQ(out.str(), "read\n");
  EXPECT_EQ(server.requests().back().target, "/twilio/2010-04-01/Accounts/AC1/Messages/SM%2F9.json");

  out.str("");
  for (int i = 0; i < 3; ++i) server.enqueue(status("queued"));
  ASSERT_EQ(check_verb({"SM2"}, settings).value_or(9), 0);
  EXPECT_EQ(out.str(), "still in flight\n");
  EXPECT_EQ(waits, (std::vector<long>{1200, 3200, 4400, 6400, 9400}));

  server.enqueue(reply(200, R"({"status":"failed","error_code":30008})"));
  auto failed = check_verb({"SM3"}, settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "rejected by the platform: 30008: failed: no error_message");

  auto unknown = check_verb({"SM4", "--as", "nobody"}, settings);
  ASSERT_FALSE(unknown.has_value());
}

TEST_F(ApiVerbs, AcceptedWithoutAnIdIsNotPolled) {
  twilio_credentials();
  server.enqueue(reply(201, R"({"status":"queued"})"));
  auto r = send_verb({"1", "x"}, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(out.str(), "sent \n");
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(of_method("GET").empty());
}

TEST_F(ApiVerbs, RefusedCutAndStalledAnswersAreTransportErrors) {
  twilio_credentials();
  settings.twilio_api_base =
      "http://127.0.0.1:" + std::to_string(oriel_http_client::testing::closed_port());
  auto refused = send_verb({"1", "x"}, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("transport: ")) << refused.error();

  settings.twilio_api_base = server.base_url();
  auto cut = reply(201, R"({"sid":"SM1","sta)");
  cut.claimed_length = 64;
  server.enqueue(cut);
  auto truncated = send_verb({"1", "x"}, settings);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().starts_with("transport: ")) << truncated.error();

  oriel_http_client::HttpClientSettings hs;
  hs.request_timeout = std::chrono::milliseconds(200);
  settings.http = oriel_http_client::BlockingHttpClient::create(hs);
  settings.twilio_api_base = server.base_url();
  server.enqueue(oriel_http_client::testing::stalled_reply());
  auto stalled = send_verb({"1", "x"}, settings);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().starts_with("transport: ")) << stalled.error();
  EXPECT_EQ(store(), "");
}

TEST_F(ApiVerbs, WebhookVerifyAnswersTheHandshake) {
  auto refused = webhook_verify_verb({"subscribe", "t", "c"}, settings);
  EXPECT_EQ(refused.value_or(9), 1);
  ::setenv("DEZUZUVU_VERIFY_TOKEN", "t", 1);
  EXPECT_EQ(webhook_verify_verb({"subscribe", "u", "c"}, settings).value_or(9), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(webhook_verify_verb({"subscribe", "t", "c123"}, settings).value_or(9), 0);
  EXPECT_EQ(out.str(), "c123\n");
  auto usage = webhook_verify_verb({"subscribe", "t"}, settings);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "usage: dezuzuvu webhook-verify <mode> <token> <challenge>");
}

}  // namespace
}  // namespace dezuzuvu
