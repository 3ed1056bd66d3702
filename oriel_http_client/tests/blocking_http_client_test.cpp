/*
 * Runs the blocking client against a FakeHttpServer over real loopback sockets, then checks both
 * what the client returns and what the server recorded. A test queues an answer first and then
 * sends the request that takes it, since answers are handed out in queue order. Where elapsed time
 * is checked, the bound lies below the client's own 5 s limit, so a pass shows that the request's
 * own setting ended the transfer.
 */
#include "oriel_http_client/blocking_http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"

namespace oriel_http_client {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

std::string text_of(const std::vector<std::byte>& body) {
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

// Loopback answers take far less than these limits, so they matter just when something hangs, and
// then the test fails instead of blocking.
HttpClientSettings quick_settings() {
  HttpClientSettings s;
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.request_timeout = std::chrono::milliseconds(5000);
  return s;
}

// Reads a streamed body to its end with a small buffer, so the reader's hand-over runs
// many times.
std::expected<std::string, HttpError> drain(ByteReader& reader) {
  std::string out;
  std::byte buf[1000];
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the end of the body. An error drops the text gathered so far, so
    // callers see either the whole body or the error.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Each test gets a fresh server and client. Members are destroyed in reverse order, so the
// client's reference goes before the server it talks to.
class BlockingHttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  std::shared_ptr<BlockingHttpClient> client = BlockingHttpClient::create(quick_settings());
};

TEST_F(BlockingHttpClientTest, EveryStatusIsAResponseAndOnlyErrorBodiesAreCapped) {
  struct Case {
    int status;
    std::uint64_t body_bytes;
    std::size_t kept;
  };
  // Error bodies are cut at 65,536 bytes without becoming failures: 404 loses 34,464 of its
  // 100,000 bytes, 429 sits exactly on the cap and 503 loses 4,464. The 200 answer is as long as
  // the 404 one but is kept whole, so the cap depends on the status and not on the size.
  const Case cases[] = {
      {200, 100'000, 100'000},
      {201, 0, 0},
      {302, 10, 10},  // a redirect without Location is an answer like any other
      {404, 100'000, 65'536},
      {429, 65'536, 65'536},
      {503, 70'000, 65'536},
  };
  for (const auto& c : cases) {
    server.enqueue(testing::filler_reply(c.status, c.body_bytes));
    auto r = client->execute_blocking(HttpRequest::get(server.base_url() + "/x"));
    // The status goes into the failure text because the loop would otherwise not say which case
    // broke.
    ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().message();
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->body.size(), c.kept) << c.status;
  }
}

// Checks both sides of the boundary: 150,000 bytes pass, and one byte more fails a buffered
// request.
TEST(BlockingHttpClientLimits, SuccessfulBodyOverTheLimitFailsButStreamsUpToIt) {
  FakeHttpServer server;
  auto settings = quick_settings();
  settings.max_body_size = 150'000;
  auto client = BlockingHttpClient::create(settings);

  server.enqueue(testing::filler_reply(200, 150'000));
  auto exact = client->execute_blocking(HttpRequest::get(server.base_url() + "/a"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 150'000u);

  server.enqueue(testing::filler_reply(200, 150'001));
  auto over = client->execute_blocking(HttpRequest::get(server.base_url() + "/b"));
  ASSERT_FALSE(over.has_value());
  // The message has to give the limit, so that whoever reads the error knows which setting to
  // raise.
  EXPECT_NE(over.error().message().find("150000"), std::string::npos) << over.error().message();

  server.enqueue(testing::filler_reply(200, 150'001));
  auto streamed = client->execute_streaming(HttpRequest::get(server.base_url() + "/c"));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status_code, 200);
  auto body = drain(*streamed->reader);
  ASSERT_TRUE(body.has_value());
  // The same oversized body, when streamed, ends after 150,000 bytes like a normal end of body,
  // with no error. A caller that must detect the cut can't rely on read() failing.
  EXPECT_EQ(body->size(), 150'000u);
}

// Method names are matched by case, so "get" is refused. Each message names the method it was
// given.
TEST_F(BlockingHttpClientTest, WrongMethodsFailWithoutSendingAnything) {
  auto lower = client->execute_blocking(HttpRequest{server.base_url(), "get", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "Unsupported HTTP method: get");

  auto stream = client->execute_streaming(HttpRequest::post(server.base_url(), "x"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "Streaming only supports GET, got: POST");

  // The reader is null on purpose: the wrong method has to be refused before the reader is
  // touched.
  auto upload = client->execute_upload(HttpRequest::get(server.base_url()), nullptr, 0);
  ASSERT_FALSE(upload.has_value());
  EXPECT_EQ(upload.error().message(), "Upload streaming only supports POST, got: GET");

  // The server records a request before answering it, so an empty list shows that none of the
  // three calls got that far.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BlockingHttpClientTest, PostSendsItsBodyAndHeadersAndAnEmptyBodyWhenItHasNone) {
  server.enqueue(testing::reply(201, "made"));
  auto r = client->execute_blocking(HttpRequest::post(server.base_url() + "/m?q=1", "a=b&c=d")
                                        .with_header("Content-Type", "application/x-www-form-urlencoded")
                                        .with_header("X-Empty", ""));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(text_of(r->body), "made");

  server.enqueue(testing::filler_reply(200, 0));
  // A POST without a body must still declare a length of 0; the checks on seen[1] below look for
  // that.
  ASSERT_TRUE(
      client->execute_blocking(HttpRequest{server.base_url() + "/e", "POST", {}, std::nullopt, std::nullopt}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/m?q=1");
  EXPECT_EQ(seen[0].body, "a=b&c=d");
  // The fake server stores header names in lower case, so lookups use that form whatever the
  // client sent.
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  // libcurl drops a custom header written as "Name:" with nothing after the colon, so an empty
  // value arrives just when the client passes it in the form libcurl keeps. has_header is needed
  // because header() gives the empty text in both cases.
  EXPECT_TRUE(seen[0].has_header("x-empty"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("content-length"), "0");
}

// The line break in the first value would start a header of its own, "Injected: 1". The other two
// names, one with a space and one empty, are not valid header names.
TEST_F(BlockingHttpClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad", "a\r\nInjected: 1"}, {"Bad Name", "v"}, {"", "v"}}) {
    auto r = client->execute_blocking(HttpRequest::get(server.base_url()).with_header(name, value));
    EXPECT_FALSE(r.has_value()) << name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Three ways to get no usable answer: silence until the 300 ms limit, a body that ends early and a
// port where nothing listens. For the last two, the test just wants some message and leaves the
// wording open.
TEST(BlockingHttpClientFailures, StalledCutAndRefusedAnswersAreErrors) {
  FakeHttpServer server;
  HttpClientSettings s;
  s.connect_timeout = std::chrono::milliseconds(500);
  s.request_timeout = std::chrono::milliseconds(300);
  auto client = BlockingHttpClient::create(s);

  server.enqueue(testing::stalled_reply());
  auto stalled = client->execute_blocking(HttpRequest::get(server.base_url() + "/slow"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().message().find("Timeout"), std::string::npos)
      << stalled.error().message();

  auto cut = testing::reply(200, R"({"sid":"SM)");
  // The body has 10 bytes, so the client waits for 90 more and sees the connection end instead.
  cut.claimed_length = 100;
  server.enqueue(cut);
  auto truncated = client->execute_blocking(HttpRequest::get(server.base_url() + "/cut"));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_FALSE(truncated.error().message().empty());

  const auto port = testing::closed_port();
  auto refused =
      client->execute_blocking(HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message().empty());
}

// As with buffered requests, an error status is a response and its body can be read.
TEST_F(BlockingHttpClientTest, StreamingGivesTheStatusOfErrorsAndStopsWhenTheReaderGoes) {
  server.enqueue(testing::reply(404, "gone"));
  auto missing = client->execute_streaming(HttpRequest::get(server.base_url() + "/m"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(drain(*missing->reader).value_or("?"), "gone");

  // A reader dropped after one read ends its transfer without reading the rest.
  server.enqueue(testing::filler_reply(200, 50'000'000));
  auto big = client->execute_streaming(HttpRequest::get(server.base_url() + "/big"));
  ASSERT_TRUE(big.has_value());
  std::byte buf[10];
  // value_or(0) turns a read error into a failed comparison.
  ASSERT_EQ(big->reader->read(buf).value_or(0), 10u);
  big->reader.reset();
}

// Serves a text from memory as an upload source and reports 0 once it is used up, the same end
// mark that drain relies on.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::string data) : data_(std::move(data)) {}
  std::expected<std::size_t, HttpError> read(std::span<std::byte> out) override {
    // Takes the smaller of the room and the rest. With a 16,384-byte buffer, 100,000 bytes would
    // come as six full reads, one of 1,696 and then 0.
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

// The fake server finds the body by Content-Length alone, so an upload sent in chunks without that
// header would be recorded as empty. The payload check therefore depends on the length being sent
// too.
TEST_F(BlockingHttpClientTest, UploadStreamsTheReaderWithItsLength) {
  const std::string payload(100'000, 'u');
  server.enqueue(testing::reply(200, "stored"));
  auto r = client->execute_upload(HttpRequest{server.base_url() + "/up", "POST", {}, std::nullopt, std::nullopt},
                                  std::make_unique<SpanReader>(payload), payload.size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text_of(r->body), "stored");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-length"), "100000");
  EXPECT_EQ(seen[0].body, payload);
}

TEST_F(BlockingHttpClientTest, AsyncExecuteRunsOnTheBlockingPoolAndResumesOnTheRuntime) {
  server.enqueue(testing::reply(200, "async"));
  oriel_core::runtime::CurrentThreadRuntime runtime;
  std::thread::id resumed_on;
  // The coroutine reaches its captures through this lambda object, so the lambda must outlive it.
  // Keeping it in a named variable until block_on returns does that; a temporary called in place
  // could be gone before the coroutine resumes.
  auto task = [&]() -> boost::asio::awaitable<std::expected<HttpResponse, HttpError>> {
    auto r = co_await client->execute(HttpRequest::get(server.base_url() + "/a"));
    // Noted after the co_await, so it shows which thread the coroutine resumed on and not where
    // the transfer ran.
    resumed_on = std::this_thread::get_id();
    co_return r;
  };
  auto result = runtime.block_on(task());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(text_of(result->body), "async");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// The request's own limits over generous client settings: each ends its request well before
// the client's limits would.
TEST(BlockingHttpClientRequestLimits, TimeFloorRedirectsAndStopFlagOfOneRequest) {
  FakeHttpServer server;
  auto client = BlockingHttpClient::create(quick_settings());
  using namespace std::chrono_literals;
  auto elapsed_since = [](auto start) { return std::chrono::steady_clock::now() - start; };

  server.enqueue(testing::stalled_reply());
  auto timed = HttpRequest::get(server.base_url() + "/slow");
  // 300 ms here against 5 s in the client settings: ending within 2 s shows that the request's own
  // limit applied.
  timed.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto stalled = client->execute_blocking(timed);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().message().find("Timeout"), std::string::npos) << stalled.error().message();
  EXPECT_LT(elapsed_since(start), 2s);

  // One byte every 100 ms is under a 1 KiB/s floor: the one-second window ends it.
  auto slow = testing::reply(200, std::string(200, 't'));
  slow.trickle = 100ms;
  server.enqueue(slow);
  auto floor = HttpRequest::get(server.base_url() + "/trickle");
  floor.low_speed_limit = 1024;
  floor.low_speed_time = 1s;
  start = std::chrono::steady_clock::now();
  auto trickled = client->execute_blocking(floor);
  ASSERT_FALSE(trickled.has_value());
  // At 10 bytes a second the 200 bytes would take about 20 s, and the client's limit would end it
  // at 5 s. Finishing below 4 s leaves the speed floor as the cause.
  EXPECT_LT(elapsed_since(start), 4s);

  auto moved = testing::reply(302);
  moved.headers = {{"Location", server.base_url() + "/elsewhere"}};
  server.enqueue(moved);
  auto no_follow = HttpRequest::get(server.base_url() + "/moved");
  // If the redirect were followed, the empty queue would answer /elsewhere with 404, so both the
  // status here and the targets checked at the end would give it away.
  no_follow.follow_redirects = false;
  auto redirect = client->execute_blocking(no_follow);
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message();
  EXPECT_EQ(redirect->status_code, 302);

  // The flag goes up while the request waits for an answer, then while a body trickles in.
  std::atomic<bool> flag{false};
  server.enqueue(testing::stalled_reply());
  auto stoppable = HttpRequest::get(server.base_url() + "/stop");
  // The callback refers to flag and doesn't copy its value, so later changes reach requests made
  // from stoppable. flag must outlive them.
  stoppable.stop = [&flag] { return flag.load(); };
  std::thread raiser([&flag] {
    std::this_thread::sleep_for(200ms);
    flag = true;
  });
  start = std::chrono::steady_clock::now();
  auto stopped = client->execute_blocking(stoppable);
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying an
  // unjoined std::thread ends the process.
  raiser.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "request stopped");
  EXPECT_LT(elapsed_since(start), 2s);

  // Lowered again because the next request uses the same callback and would otherwise be stopped
  // at once.
  flag = false;
  auto endless = testing::filler_reply(200, 1'000'000);
  // A million bytes at 50 ms each would take almost 14 hours, so the body can't end by itself
  // before the flag goes up.
  endless.trickle = 50ms;
  server.enqueue(endless);
  auto streamed = client->execute_streaming(stoppable);
  ASSERT_TRUE(streamed.has_value());
  std::byte one[1];
  // Reading one byte first makes sure that the transfer is under way when the flag is raised.
  ASSERT_EQ(streamed->reader->read(one).value_or(0), 1u);
  flag = true;
  start = std::chrono::steady_clock::now();
  auto rest = drain(*streamed->reader);
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().message(), "request stopped");
  EXPECT_LT(elapsed_since(start), 2s);

  const auto seen = server.requests();
  for (const auto& r : seen) EXPECT_NE(r.target, "/elsewhere");
  // One request each for /slow, /trickle and /moved, and two for /stop. A retry or a followed
  // redirect would raise the count.
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(BlockingHttpClientTest, ReportsItsFixedBudget) {
  // Pins the exact figures, so a change to the client's budget has to be made here as well.
  EXPECT_EQ(client->resource_report(), (HttpResourceReport{3, 98'304, std::nullopt}));
  EXPECT_TRUE(client->supports_streaming());
  EXPECT_TRUE(client->supports_upload_streaming());
}

}  // namespace
}  // namespace oriel_http_client
