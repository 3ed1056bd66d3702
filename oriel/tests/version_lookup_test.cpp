#include "oriel/version/version_lookup.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/time.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"

namespace oriel::version::version_lookup_test {
namespace {

using oriel_core::version::WebClientVersion;
using oriel_http_client::testing::FakeHttpServer;
using oriel_http_client::testing::reply;

constexpr WebClientVersion kNewRecordVersion{2, 3000, 1042742319};
const std::string kScript = R"(self.__swData={"client_revision":1012345678,"x":1};)";
constexpr WebClientVersion kScriptVersion{2, 3000, 1012345678};

// The device record's version fields in memory; the command stamps the fetch time as the
// persistence manager's does.
class MemoryVersionRecord final : public VersionRecord {
 public:
  StoredVersion stored_version() const override {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  boost::asio::awaitable<void> set_app_version(WebClientVersion version) override {
    std::lock_guard lock(mutex_);
    stored_ = {version, oriel_core::time::time_provider().now_millis()};
    ++writes_;
    co_return;
  }
  void set(StoredVersion s) {
    std::lock_guard lock(mutex_);
    stored_ = s;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  StoredVersion stored_{kNewRecordVersion, 0};
  int writes_ = 0;
};

oriel_http_client::HttpClientSettings quick_settings() {
  oriel_http_client::HttpClientSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.request_timeout = std::chrono::milliseconds(5000);
  return s;
}

class VersionLookupTest : public ::testing::Test {
 protected:
  std::expected<void, VersionError> lookup(std::optional<WebClientVersion> override_version = std::nullopt) {
    return lookup_with(http, override_version);
  }
  std::expected<void, VersionError> lookup_with(std::shared_ptr<oriel_http_client::HttpClient> client,
                                                std::optional<WebClientVersion> override_version = std::nullopt) {
    return rt.block_on(
        resolve_and_update_version(record, std::move(client), override_version, VersionLookupSettings{server.base_url()}));
  }
  std::int64_t now() const { return oriel_core::time::time_provider().now_millis(); }
  std::size_t requests() const { return server.requests().size(); }
  std::string url() const { return server.base_url() + "/sw.js"; }

  oriel_core::runtime::ManualClockRuntime rt;
  FakeHttpServer server;
  std::shared_ptr<oriel_http_client::BlockingHttpClient> http =
      oriel_http_client::BlockingHttpClient::create(quick_settings());
  std::shared_ptr<MemoryVersionRecord> record = std::make_shared<MemoryVersionRecord>();
};

TEST_F(VersionLookupTest, FetchesTheScriptOnceAndStoresTheVersionWithItsFetchTime) {
  server.set_handler([](const auto&) { return reply(200, kScript); });
  ASSERT_TRUE(lookup().has_value());

  const auto stored = record->stored_version();
  EXPECT_EQ(stored.version, kScriptVersion);
  EXPECT_EQ(stored.last_fetched_ms, now());
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/sw.js");
  EXPECT_EQ(sent[0].header("sec-fetch-site"), "none");
  EXPECT_EQ(sent[0].header("user-agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36");
  EXPECT_TRUE(sent[0].body.empty());

  // Within 24 hours of the fetch no request is made; one millisecond later there is one.
  rt.advance(oriel_core::Duration::from_millis(86'400'000));
  ASSERT_TRUE(lookup().has_value());
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(record->writes(), 1);
  rt.advance(oriel_core::Duration::from_millis(1));
  ASSERT_TRUE(lookup().has_value());
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(record->stored_version().last_fetched_ms, now());
}

TEST_F(VersionLookupTest, StoredFetchTimeDecidesWhetherToAsk) {
  server.set_handler([](const auto&) { return reply(200, kScript); });
  constexpr WebClientVersion kOld{2, 3000, 7};
  struct Case {
    const char* name;
    std::int64_t offset_from_now;  // ignored when `absolute` is set
    std::optional<std::int64_t> absolute;
    bool fetches;
  };
  const Case cases[] = {
      {"never fetched", 0, 0, true},
      {"just now", 0, std::nullopt, false},
      {"exactly 24 hours ago", -86'400'000, std::nullopt, false},
      {"24 hours and 1 ms ago", -86'400'001, std::nullopt, true},
      {"1 ms in the future", 1, std::nullopt, true},
      {"a day in the future", 86'400'000, std::nullopt, true},
      {"off the calendar (late)", 0, std::numeric_limits<std::int64_t>::max(), true},
      {"off the calendar (early)", 0, std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t fetched = c.absolute ? *c.absolute : now() + c.offset_from_now;
    record->set({kOld, fetched});
    const auto before = requests();
    ASSERT_TRUE(lookup().has_value());
    EXPECT_EQ(requests() - before, c.fetches ? 1u : 0u);
    const auto stored = record->stored_version();
    EXPECT_EQ(stored.version, c.fetches ? kScriptVersion : kOld);
    EXPECT_EQ(stored.last_fetched_ms, c.fetches ? now() : fetched);
  }
}

TEST_F(VersionLookupTest, OverrideIsStoredWithoutAskingEvenOverAFreshVersion) {
  constexpr WebClientVersion kOverride{2, 3001, 99};
  for (std::int64_t fetched : {std::int64_t{0}, now() - 1000}) {
    record->set({kNewRecordVersion, fetched});
    rt.advance(oriel_core::Duration::from_millis(5));
    ASSERT_TRUE(lookup(kOverride).has_value());
    EXPECT_EQ(record->stored_version().version, kOverride);
    EXPECT_EQ(record->stored_version().last_fetched_ms, now());
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(VersionLookupTest, SuccessStatusesAndParseOutcomes) {
  struct Case {
    int status;
    std::string script;
    WebClientVersion expected;
  };
  const Case cases[] = {
      {200, kScript, kScriptVersion},
      {203, "client_revision = 'r' + 4242;", {2, 3000, 4242}},
      {200, "client_revision:4294967296; importScripts('assets-manifest-123456.js');", {2, 3000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    record->set({kNewRecordVersion, 0});
    server.enqueue(reply(c.status, c.script));
    ASSERT_TRUE(lookup().has_value());
    EXPECT_EQ(record->stored_version().version, c.expected);
  }
}

TEST_F(VersionLookupTest, FailuresLeaveTheRecordUnchanged) {
  using Kind = VersionError::Kind;
  struct Case {
    const char* name;
    oriel_http_client::testing::FakeResponse response;
    Kind kind;
    std::optional<std::uint16_t> status;
    std::string cause;  // everything after the outer message
  };
  const std::string u = url();
  const Case cases[] = {
      {"not modified", reply(304), Kind::Status, 304, "HTTP request to " + u + " returned status 304: HTTP status 304"},
      {"not found", reply(404, kScript), Kind::Status, 404, "HTTP request to " + u + " returned status 404: HTTP status 404"},
      {"server error", reply(503), Kind::Status, 503, "HTTP request to " + u + " returned status 503: HTTP status 503"},
      {"not UTF-8", reply(200, "client_revision:5 \xFF\xFE"), Kind::BodyDecode, std::nullopt,
       "Failed to decode response body: response body is not valid UTF-8"},
      {"no revision", reply(200, "self.addEventListener('fetch', f);"), Kind::RevisionNotFound, std::nullopt,
       "Could not find 'client_revision' version in sw.js response"},
      {"canary build", reply(200, "assets-manifest-123456.js dz123456.canary"), Kind::RevisionNotFound, std::nullopt,
       "Could not find 'client_revision' version in sw.js response"},
      {"manifest run at the end", reply(200, "assets-manifest-123456"), Kind::RevisionNotFound, std::nullopt,
       "Could not find 'client_revision' version in sw.js response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    const auto before = requests();
    auto result = lookup();
    EXPECT_EQ(requests() - before, 1u);
    ASSERT_FALSE(result.has_value());
    const VersionError& e = result.error();
    EXPECT_EQ(e.message(), "Failed to fetch latest DezuzUvu version");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.chain_text(), "Failed to fetch latest DezuzUvu version: " + c.cause);
    EXPECT_EQ(record->stored_version().version, kNewRecordVersion);
    EXPECT_EQ(record->stored_version().last_fetched_ms, 0);
  }
  EXPECT_EQ(record->writes(), 0);
}

TEST_F(VersionLookupTest, RequestFailuresNameTheUrlAndTheClientsError) {
  // A body over the HTTP client's limit, one over the script's own, then a host that
  // refuses connections.
  auto settings = quick_settings();
  settings.max_body_size = 1000;
  server.enqueue(oriel_http_client::testing::filler_reply(200, 1001));
  auto small = lookup_with(oriel_http_client::BlockingHttpClient::create(settings));
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().kind(), VersionError::Kind::Request);
  EXPECT_EQ(small.error().chain_text(), "Failed to fetch latest DezuzUvu version: HTTP request to " + url() +
                                            " failed: response body is longer than the limit of 1000 bytes");

  // The script's own bound holds under a client that allows far more.
  server.enqueue(oriel_http_client::testing::filler_reply(200, kMaxScriptBytes + 1));
  auto huge = lookup_with(http);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().chain_text(), "Failed to fetch latest DezuzUvu version: HTTP request to " + url() +
                                           " failed: response body is longer than the limit of " +
                                           std::to_string(kMaxScriptBytes) + " bytes");

  const std::string refused = "http://127.0.0.1:" + std::to_string(oriel_http_client::testing::closed_port());
  auto down = rt.block_on(resolve_and_update_version(record, http, std::nullopt, VersionLookupSettings{refused}));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind(), VersionError::Kind::Request);
  EXPECT_TRUE(down.error().cause()->message().starts_with("HTTP request to " + refused + "/sw.js failed: "))
      << down.error().chain_text();
  EXPECT_EQ(record->writes(), 0);
  EXPECT_EQ(record->stored_version().last_fetched_ms, 0);
}

}  // namespace
}  // namespace oriel::version::version_lookup_test
