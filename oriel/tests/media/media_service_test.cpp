// Media download end to end on loopback hosts: the service on a small context of this file
// whose "w:m" answers the test scripts, hosts played by FakeHttpServer (plain HTTP: the
// client's HTTP client here sends the service's https URLs to them over http), real curl
// transfers. Then the retry loop's treatment table with scripted attempts, and the
// per-request paths (statuses, writer, buffered path, limits).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/download.hpp"
#include "media/media_service.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_core/download/download_utils.hpp"
#include "oriel_core/download/testing/media_sealer.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/time/manual_clock.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_http_client/testing/fake_http_server.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_standin/media_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/socket/client_fields.hpp"

namespace oriel::media::media_service_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::download::DownloadUtils;
using oriel_core::download::MediaType;
using oriel_http_client::HttpClient;
using oriel_http_client::testing::FakeHttpServer;
using oriel_http_client::testing::FakeResponse;
using oriel_http_client::testing::RecordedRequest;

// The client's HTTP client with the scheme of every URL turned to http (the loopback hosts
// here speak plain HTTP); optionally refusing streaming, so downloads take the buffered path.
class LoopbackHttp final : public HttpClient {
 public:
  // The flag picks the download path through supports_streaming(): true leads to
  // execute_streaming(), false to execute() with a buffered body.
  explicit LoopbackHttp(bool streams) : streams_(streams) {}
  asio::awaitable<std::expected<oriel_http_client::HttpResponse, oriel_http_client::HttpError>> execute(
      oriel_http_client::HttpRequest request) override {
    co_return co_await inner_->execute(plain(std::move(request)));
  }
  bool supports_streaming() const override { return streams_; }
  std::expected<oriel_http_client::HttpStreamingResponse, oriel_http_client::HttpError> execute_streaming(
      oriel_http_client::HttpRequest request) override {
    return inner_->execute_streaming(plain(std::move(request)));
  }
  bool supports_upload_streaming() const override { return false; }
  std::expected<oriel_http_client::HttpResponse, oriel_http_client::HttpError> execute_upload(
      oriel_http_client::HttpRequest, std::unique_ptr<oriel_http_client::ByteReader>, std::uint64_t) override {
    // Uploads are refused outright, so a download that strayed into this call would fail visibly.
    return std::unexpected(oriel_http_client::HttpError("no uploads"));
  }
  oriel_http_client::HttpResourceReport resource_report() const override { return inner_->resource_report(); }

 private:
  static oriel_http_client::HttpRequest plain(oriel_http_client::HttpRequest r) {
    if (r.url.starts_with("https://")) r.url.replace(0, 5, "http");
    return r;
  }
  bool streams_;
  std::shared_ptr<oriel_http_client::BlockingHttpClient> inner_ = oriel_http_client::BlockingHttpClient::create();
};

// The context a MediaService needs: a runtime, the shutdown signal, the generation, and a
// "w:m" exchange answered by `answer_wm`.
// The connection core's calls, none of which the media service makes.
class IdleConnection final : public client::ConnectionPort {
 public:
  // Both overloads and shared_state() refer to the same cells, so a caller sees one consistent
  // connection state however it asks.
  client::ConnectionState& state() override { return *cells_; }
  const client::ConnectionState& state() const override { return *cells_; }
  std::shared_ptr<client::ConnectionState> shared_state() override { return cells_; }
  std::shared_ptr<socket::ClientFields> frame_writer() override { return nullptr; }
  bool is_terminal() const override { return false; }
  // This signal belongs to a notifier of its own, separate from MediaContext::shutdown, and
  // nothing in this class fires it.
  oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const override { return shutdown_.signal(); }
  asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_processing_permit() override {
    co_return oriel_core::sync::Semaphore::Permit();
  }
  void swap_message_semaphore(std::size_t) override {}
  asio::awaitable<std::expected<void, client::ClientError>> send_raw_bytes(std::vector<std::uint8_t>) override {
    co_return std::unexpected(client::ClientError::not_connected());
  }
  asio::awaitable<IqResult> send_iq_then(request::InfoQuery, std::move_only_function<void()>) override {
    co_return std::unexpected(request::IqError::not_connected());
  }
  void update_server_time_offset(const oriel_binary::NodeRef&) override {}
  void publish_connected() override {}
  void end_connection(bool) override {}
  asio::awaitable<void> reconnect_immediately() override { co_return; }
  asio::awaitable<void> disconnect() override { co_return; }
  asio::awaitable<void> finish_offline_delivery(std::int32_t) override { co_return; }
  void on_offline_stanza_arrived(std::uint64_t) override {}

 private:
  std::shared_ptr<client::ConnectionState> cells_ = std::make_shared<client::ConnectionState>();
  oriel_core::runtime::ShutdownNotifier shutdown_;
};

// Gives a MediaService its surroundings and lets the test steer them: answer_wm scripts the
// exchange, queries counts it, generation plays a change of connection, and shutdown ends running
// work. The other ways of sending report that there is no connection, so execute_prepared() is the
// one route to an answer.
class MediaContext final : public client::ClientContext {
 public:
  std::shared_ptr<oriel_core::runtime::CurrentThreadRuntime> rt = std::make_shared<oriel_core::runtime::CurrentThreadRuntime>();
  // Has to be set before a download that needs a connection, because calling an empty
  // std::function throws.
  std::function<IqResult(int)> answer_wm;  // given the query's number, from 1
  std::atomic<int> queries{0};
  // Raising this number makes a connection cached under the earlier one stale, so the next
  // download queries again.
  std::atomic<std::uint64_t> generation{1};
  oriel_core::runtime::ShutdownNotifier shutdown;

  const std::shared_ptr<oriel_core::runtime::Runtime>& runtime() const override { return runtime_; }
  // The pointer stays null, as does the flush scope below, so code run on this context must not
  // dereference either.
  const std::shared_ptr<store::PersistenceManager>& persistence_manager() const override { return pm_; }
  events::CoreEventBus event_bus() const override { return bus_; }
  std::shared_ptr<const void> keep_alive() const override { return nullptr; }
  std::optional<oriel_binary::Jid> pn() const override { return std::nullopt; }
  std::optional<oriel_binary::Jid> lid() const override { return std::nullopt; }
  // The media service asks nothing of the connection core; a fake one stands in.
  client::ConnectionPort& connection() override { return core_; }
  std::uint64_t current_generation() const override { return generation; }
  oriel_core::runtime::ShutdownSignal shutdown_signal() const override { return shutdown.signal(); }
  const std::shared_ptr<client::FlushScope>& flush_scope() const override { return flush_; }
  void spawn_tracked(oriel_core::runtime::Task task) override { runtime_->spawn_detached(std::move(task)); }
  asio::awaitable<std::expected<void, client::ClientError>> send_node(Node) override {
    co_return std::unexpected(client::ClientError::not_connected());
  }
  asio::awaitable<IqResult> send_iq(request::InfoQuery) override {
    co_return std::unexpected(request::IqError::not_connected());
  }
  std::string generate_request_id() const override { return "m1"; }
  asio::awaitable<IqResult> execute_prepared(std::string, request::PreparedIq prepared) override {
    const auto* q = prepared.as_query();
    // A non-fatal expectation, since ASSERT macros return a plain value and cannot be used inside
    // a coroutine.
    EXPECT_TRUE(q != nullptr && q->namespace_ == "w:m");
    // The count is raised before the call, so the first query is number 1 and queries already
    // includes the one being answered.
    co_return answer_wm(++queries);
  }

 private:
  // Taken from rt, which is declared earlier and is therefore already built when this initialiser
  // runs.
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_ = rt->handle();
  std::shared_ptr<store::PersistenceManager> pm_;
  events::CoreEventBus bus_;
  std::shared_ptr<client::FlushScope> flush_;
  IdleConnection core_;
};

// A "w:m" result naming `hosts` under `auth`.
client::ClientContext::IqResult wm_answer(const std::string& auth, const std::vector<std::string>& hosts,
                                          std::vector<std::pair<std::string, std::string>> lifetimes = {{"ttl", "3600"}}) {
  std::vector<Node> children;
  for (const auto& h : hosts) children.push_back(NodeBuilder("host").attr("hostname", h).build());
  NodeBuilder conn = NodeBuilder("media_conn").attr("auth", auth);
  for (auto& [k, v] : lifetimes) conn = std::move(conn).attr(k, v);
  Node root = NodeBuilder("iq").attr("type", "result").children({std::move(conn).children(std::move(children)).build()}).build();
  // The node goes through its wire form and back, so the result owns the decoded buffer that its
  // references point into. The shared pointer then keeps that buffer alive for the service.
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(root));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

using Bytes = std::vector<std::uint8_t>;

// A download reference whose fields a test can change at will. The getters return views into these
// members, so the object has to outlive the download that uses it.
struct Ref final : oriel_core::download::Downloadable {
  std::string path = "/v/blob";
  std::optional<Bytes> key;
  Bytes enc_sha;
  Bytes sha;
  std::optional<std::uint64_t> length;
  std::optional<std::string> url;
  std::optional<std::string_view> direct_path() const override { return path; }
  std::optional<std::span<const std::uint8_t>> media_key() const override {
    // The type has to be spelled out because the two branches of the conditional differ; without a
    // key the reference counts as plain, as is_encrypted() reads the same field.
    return key ? std::optional<std::span<const std::uint8_t>>(*key) : std::nullopt;
  }
  // The optional is engaged even when the hash is empty, so a plain reference reports an empty
  // span here and not an absent one.
  std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override { return std::span<const std::uint8_t>(enc_sha); }
  std::optional<std::span<const std::uint8_t>> file_sha256() const override { return std::span<const std::uint8_t>(sha); }
  std::optional<std::uint64_t> file_length() const override { return length; }
  MediaType app_info() const override { return MediaType::History; }
  std::optional<std::string_view> static_url() const override {
    return url ? std::optional<std::string_view>(*url) : std::nullopt;
  }
  bool is_encrypted() const override { return key.has_value(); }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The factor 13 is odd, so the bytes run through all 256 values before they repeat, and lost or
  // shifted data shows up in a comparison. The sequence begins 1, 14, 27, and index 20 gives 261,
  // which is stored as 5.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

Bytes sha_of(const Bytes& b) {
  auto d = oriel_signal::crypto::sha256(b);
  return {d.begin(), d.end()};
}

// A sealed history blob and a plain file, as a sender would store them.
struct Files {
  Bytes plain_blob = pattern(70'000);
  Bytes key = Bytes(32, 9);
  // Computed from the two members above it, so plain_blob and key have to stay declared before it.
  Bytes sealed = oriel_core::download::testing::seal(plain_blob, key, oriel_core::download::media_key_info(MediaType::History));
  Bytes plain_file = pattern(12'345);

  Ref sealed_ref() const {
    Ref r;
    r.key = key;
    // Two hashes are needed: this one covers the sealed bytes as they travel, the next one the
    // plaintext after decryption. The length is that of the plaintext too.
    r.enc_sha = sha_of(sealed);
    r.sha = sha_of(plain_blob);
    r.length = plain_blob.size();
    return r;
  }
  // Leaves key, enc_sha and length unset, so the download is checked against the plaintext hash
  // without any decryption.
  Ref plain_ref() const {
    Ref r;
    r.path = "/v/plain";
    r.sha = sha_of(plain_file);
    return r;
  }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A media host serving `files` to requests with a live auth ("a1" revoked when `revoked`).
FakeHttpServer::Handler serve(const Files& files, std::function<bool(const std::string&)> auth_ok) {
  // Files are captured by reference, so they must outlive the server that holds this handler. The
  // auth check is copied and may itself refer to the test's variables.
  return [&files, auth_ok](const RecordedRequest& r) {
    const auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    const auto a = query.find("auth=");
    // For the query "auth=a1&x=1" the value starts at 5 and the ampersand is at 7, so the length
    // is 7 - 0 - 5 = 2 and the result is "a1". With no ampersand the length becomes huge and
    // substr stops at the end of the string.
    const std::string auth = a == std::string::npos ? "" : query.substr(a + 5, query.find('&', a) - a - 5);
    // Checked before the path, so a dead token yields 403 even for a path that does not exist.
    if (!auth_ok(auth)) return oriel_http_client::testing::reply(403);
    if (path == "/v/blob") return oriel_http_client::testing::reply(200, text(files.sealed));
    if (path == "/v/plain") return oriel_http_client::testing::reply(200, text(files.plain_file));
    return oriel_http_client::testing::reply(404);
  };
}

std::string host_of(const FakeHttpServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// Runs every test of the suite twice, once per value of the streaming flag. The declaration order
// matters: files outlives the servers whose handlers refer to it, and ctx is built before the
// service that works on it.
class MediaServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  Files files;
  FakeHttpServer failing;
  FakeHttpServer good;
  MediaContext ctx;
  std::shared_ptr<MediaService> service = std::make_shared<MediaService>(ctx, std::make_shared<LoopbackHttp>(GetParam()));

  MediaPort::Result download(const Ref& ref) { return ctx.rt->block_on(service->download(ref)); }
};

TEST_P(MediaServiceTest, SealedBlobAndPlainFilePastAFailingHostThenFromTheCache) {
  failing.set_handler([](const RecordedRequest&) { return oriel_http_client::testing::reply(500); });
  good.set_handler(serve(files, [](const std::string& a) { return a == "a1"; }));
  // The failing host is listed first, so each download on this connection has to get past it.
  ctx.answer_wm = [&](int) { return wm_answer("a1", {host_of(failing), host_of(good)}); };
  oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");

  auto blob = download(files.sealed_ref());
  ASSERT_TRUE(blob.has_value()) << blob.error().chain_text();
  EXPECT_EQ(*blob, files.plain_blob);
  auto file = download(files.plain_ref());
  ASSERT_TRUE(file.has_value()) << file.error().chain_text();
  EXPECT_EQ(*file, files.plain_file);
  // The second download reused the connection that the first one fetched.
  EXPECT_EQ(ctx.queries, 1);

  // Two failures of the first host, one warning each, naming it without the query.
  const auto lines = log.lines();
  // The failing host is not remembered between downloads: each of the two tried it again and
  // logged its own warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Failed to download from URL https://" + host_of(failing) +
                          "/v/blob: Download failed with status: 500: HTTP status 500. Trying next host.");
  // The auth value travels in the query string, so finding "a1" in a line would mean that the
  // token had leaked into the log.
  for (const auto& l : lines) EXPECT_EQ(l.find("a1"), std::string::npos);

  // Four at once all complete on the cached connection.
  std::vector<MediaPort::Result> results(4);
  const Ref ref = files.sealed_ref();
  // Captureless, so each task's frame holds its own references to what outlives it.
  auto one = [](MediaService& s, const Ref& r, MediaPort::Result& out, std::atomic<int>& done) -> asio::awaitable<void> {
    // The result is stored before the counter goes up, so once done reaches 4 all four slots have
    // been written.
    out = co_await s.download(r);
    ++done;
  };
  std::atomic<int> done{0};
  ctx.rt->block_on([&]() -> asio::awaitable<void> {
    std::vector<oriel_core::runtime::AbortHandle> tasks;
    // Each task writes to its own element of results, which was sized up front, so these
    // references stay valid while the tasks run.
    for (auto& r : results) tasks.push_back(ctx.runtime()->spawn(one(*service, ref, r, done)));
    while (done < 4) co_await ctx.runtime()->sleep(oriel_core::Duration::from_millis(5));
  }());
  for (const auto& r : results) EXPECT_EQ(r.value_or(Bytes{}), files.plain_blob);
  EXPECT_EQ(ctx.queries, 1);

  // A new connection asks again.
  ++ctx.generation;
  // The raised generation makes the cached connection unusable although its ttl of 3600 s has not
  // run out.
  ASSERT_TRUE(download(files.plain_ref()).has_value());
  EXPECT_EQ(ctx.queries, 2);
}

TEST_P(MediaServiceTest, RevokedTokenCostsOneRefreshAndNotFoundTwiceEndsTheDownload) {
  std::atomic<bool> revoked{false};
  good.set_handler(serve(files, [&](const std::string& a) { return a == "a2" || (a == "a1" && !revoked); }));
  // The token carries the query's number: the first connection uses "a1" and the refreshed one
  // "a2", which the handler accepts even after the revocation.
  ctx.answer_wm = [&](int n) { return wm_answer("a" + std::to_string(n), {host_of(good)}); };
  ASSERT_TRUE(download(files.plain_ref()).has_value());
  revoked = true;
  oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");
  auto again = download(files.sealed_ref());
  ASSERT_TRUE(again.has_value()) << again.error().chain_text();
  EXPECT_EQ(*again, files.plain_blob);
  // The rejected "a1" led to exactly one more query, and the same download then finished with
  // "a2".
  EXPECT_EQ(ctx.queries, 2);
  // A refused token is handled by the refresh and is not reported as a failing host.
  EXPECT_TRUE(log.lines().empty());

  Ref missing = files.plain_ref();
  missing.path = "/v/none";
  // Replaces the earlier handler, so the answer is 410 whatever the token or path.
  good.set_handler([](const RecordedRequest&) { return oriel_http_client::testing::reply(410); });
  auto gone = download(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Download media not found/expired with status: 410");
  // The first attempt still used the cached second connection, so only the retry added a query.
  EXPECT_EQ(ctx.queries, 3);  // the forced refresh of the second attempt
}

TEST_P(MediaServiceTest, SetupFailuresRedirectsAndStaticUrls) {
  ctx.answer_wm = [](int) { return std::unexpected(request::IqError::timeout()); };
  auto timed_out = download(files.plain_ref());
  ASSERT_FALSE(timed_out.has_value());
  // The error of the exchange reaches the caller with its own message, and the query is not
  // repeated.
  EXPECT_EQ(timed_out.error().message(), request::IqError::timeout().message());
  EXPECT_EQ(ctx.queries, 1);

  // A 302 is a failure; its target is never contacted.
  auto moved = oriel_http_client::testing::reply(302);
  moved.headers = {{"Location", good.base_url() + "/elsewhere"}};
  // One queued reply is enough, because a plain failure on the only host ends the download without
  // a second attempt.
  failing.enqueue(moved);
  ctx.answer_wm = [&](int) { return wm_answer("a", {host_of(failing)}); };
  auto redirected = download(files.plain_ref());
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().message(), "Download failed with status: 302");
  // The good server is the redirect's target, so an empty request list proves that the Location
  // header was not followed.
  EXPECT_TRUE(good.requests().empty());

  // A static URL asks no connection; tokens reach only the named hosts.
  Ref fixed = files.plain_ref();
  fixed.url = "https://" + host_of(good) + "/v/plain";
  // Accepts requests without a token and answers 403 to others, so the download below fails if a
  // token is attached to the static URL.
  good.set_handler(serve(files, [](const std::string& a) { return a.empty(); }));
  const int before = ctx.queries;
  EXPECT_EQ(download(fixed).value_or(Bytes{}), files.plain_file);
  EXPECT_EQ(ctx.queries, before);
  ASSERT_EQ(good.requests().size(), 1u);
  EXPECT_EQ(good.requests()[0].target, "/v/plain");

  // Hosts the answer names badly are left out: nothing is prepared.
  ctx.answer_wm = [](int) { return wm_answer("a", {"evil.example/x", "a@b"}); };
  // Without this the connection cached above, which names the failing host, would be reused and
  // the new answer would not be asked for.
  ++ctx.generation;
  auto none = download(files.plain_ref());
  // With both hosts left out the request list is empty, which gives the same error as an answer
  // that names no host.
  EXPECT_EQ(none.error().message(), "Failed to download from all available media hosts");
}

TEST_P(MediaServiceTest, ShutdownEndsAStalledTransferWithinASecond) {
  failing.set_handler([](const RecordedRequest&) { return oriel_http_client::testing::stalled_reply(); });
  ctx.answer_wm = [&](int) { return wm_answer("a", {host_of(failing)}); };
  // The download blocks the test's own thread, so the signal has to come from another one. The 300
  // ms give the transfer time to start and stall.
  std::thread firer([&] {
    std::this_thread::sleep_for(300ms);
    ctx.shutdown.notify();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = download(files.plain_ref());
  // Joined before the first ASSERT, because a failing one returns from the test and destroying a
  // joinable thread ends the process.
  firer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().chain_text().find("request stopped"), std::string::npos) << r.error().chain_text();
  // The limit includes the 300 ms before the signal, so the transfer has about two seconds to
  // notice it and stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

INSTANTIATE_TEST_SUITE_P(StreamingAndBuffered, MediaServiceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Streaming" : "Buffered"; });

// Follows one service through four queries under a clock that the test moves by hand. The shorter
// auth_ttl decides first; then an answer without lifetimes shows that a missing ttl counts as 0.
TEST(MediaServiceLifetime, AuthLifetimeBoundsReuseAndNoTtlAsksEveryTime) {
  oriel_core::time::ManualClock clock;
  // Declared after the clock, so the override is lifted before the clock it points to is
  // destroyed.
  oriel_core::time::ScopedClockOverride use(nullptr, &clock);
  Files files;
  FakeHttpServer host;
  host.set_handler(serve(files, [](const std::string&) { return true; }));
  MediaContext ctx;
  MediaService service(ctx, std::make_shared<LoopbackHttp>(false));
  std::vector<std::pair<std::string, std::string>> lifetimes = {{"ttl", "3600"}, {"auth_ttl", "30"}};
  // The lifetimes are captured by reference, so clearing the vector further down changes what
  // later queries answer.
  ctx.answer_wm = [&](int) { return wm_answer("a", {host_of(host)}, lifetimes); };
  auto get = [&] { return ctx.rt->block_on(service.download(files.plain_ref())).has_value(); };
  ASSERT_TRUE(get());
  // Exactly 30 s is still within the lifetime, since a connection expires when its age is strictly
  // greater. The extra nanosecond below makes the difference.
  clock.advance(oriel_core::Duration::from_secs(30));
  ASSERT_TRUE(get());
  EXPECT_EQ(ctx.queries, 1);
  clock.advance(oriel_core::Duration::from_nanos(1));
  ASSERT_TRUE(get());
  EXPECT_EQ(ctx.queries, 2);

  lifetimes.clear();
  // Drops the cached connection, so the next download fetches one that carries no lifetimes.
  service.invalidate_media_conn();
  ASSERT_TRUE(get());
  clock.advance(oriel_core::Duration::from_nanos(1));
  ASSERT_TRUE(get());
  // One query followed the invalidation, and another followed a single nanosecond later because a
  // lifetime of 0 was already exceeded.
  EXPECT_EQ(ctx.queries, 4);
}

// ---- The retry loop, with scripted attempts ----

using Outcome = std::expected<Bytes, DownloadRequestError>;

// Failures are built by the real status check, so the retry loop sees the same error kinds as in a
// transfer. Scripts may use 200 or a status that the check refuses; another accepted status has no
// error to return.
Outcome status_outcome(int status) {
  if (status == 200) return Bytes{1, 2, 3};
  return std::unexpected(validate_download_status(static_cast<std::uint16_t>(status)).error());
}

TEST(DownloadRetry, TreatmentOfEachKindOverTwoAttempts) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> attempts;  // statuses per host, per attempt
    std::optional<std::string> error;        // none: the bytes
    int refreshes;
    std::size_t warnings;
  };
  // A plain failure moves on to the next host and logs one warning, the last host included. 401,
  // 403 and 410 end the attempt at once and lead to one refresh, which is why the 500 after the
  // 403 is not reached. In the sixth case one warning comes from the first attempt and two from
  // the second, 3 in all.
  const std::vector<Case> cases = {
      {"500 then 200", {{500, 200, 500}}, std::nullopt, 0, 1},
      {"all 500", {{500, 500, 500}}, "Download failed with status: 500", 0, 3},
      {"403 then fresh hosts", {{403, 500}, {200}}, std::nullopt, 1, 0},
      {"403 twice", {{403}, {403}}, "Download failed with status: 403", 1, 0},
      {"410 twice", {{410}, {410}}, "Download media not found/expired with status: 410", 1, 0},
      {"500, 401, then all 500", {{500, 401}, {500, 500}}, "Download failed with status: 500", 1, 3},
      {"no hosts", {{}}, "Failed to download from all available media hosts", 0, 0},
  };
  oriel_core::runtime::CurrentThreadRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");
    // Starts at -1 because prepare raises it before anything reads it, so it is the index of the
    // current attempt while the hosts are tried.
    int attempt = -1;
    int refreshes = 0;
    std::vector<bool> forced;
    auto prepare = [&](bool force) -> asio::awaitable<std::expected<std::vector<DownloadRequest>, oriel_core::Error>> {
      forced.push_back(force);
      ++attempt;
      std::vector<DownloadRequest> requests;
      for (std::size_t i = 0; i < c.attempts[attempt].size(); ++i) {
        // The host's index goes into its name so that the request function can find its scripted
        // status again. The word SECRET stands in the query, where a token would be, for the log
        // check at the end.
        requests.push_back({"https://h" + std::to_string(i) + "/p?auth=SECRET&token=" + std::to_string(attempt),
                            {oriel_core::download::MediaDecryption::Plain{}}});
      }
      co_return requests;
    };
    auto one = [&](DownloadRequest r) -> asio::awaitable<Outcome> {
      co_return status_outcome(c.attempts[attempt][static_cast<std::size_t>(r.url[9] - '0')]);
    };
    auto on_auth = [&]() -> asio::awaitable<void> {
      ++refreshes;
      co_return;
    };
    // The last argument allows one retry after the first attempt, so no case scripts more than
    // two.
    auto r = rt.block_on(download_media_with_retry(prepare, one, on_auth, 1));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().into_error().message(), *c.error);
    } else {
      EXPECT_EQ(r.value_or(Bytes{}), (Bytes{1, 2, 3}));
    }
    EXPECT_EQ(refreshes, c.refreshes);
    // One prepare call per scripted attempt: the loop neither stops early nor starts an attempt
    // beyond the script.
    EXPECT_EQ(forced.size(), c.attempts.size());
    if (forced.size() == 2) {
      // The second attempt has to ask for a forced refresh, or it would be given the same rejected
      // token again.
      EXPECT_TRUE(forced[1]);
    }
    EXPECT_EQ(log.lines().size(), c.warnings);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
  auto failing_prepare = [](bool) -> asio::awaitable<std::expected<std::vector<DownloadRequest>, oriel_core::Error>> {
    co_return std::unexpected(oriel_core::Error("Missing direct_path"));
  };
  auto never = [](DownloadRequest) -> asio::awaitable<Outcome> { co_return Bytes{}; };
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto setup = rt.block_on(download_media_with_retry(failing_prepare, never, nothing, 1));
  // An error from prepare is passed on under a kind of its own, with its message unchanged and
  // without a retry.
  EXPECT_EQ(setup.error().kind(), DownloadRequestError::Kind::Setup);
  EXPECT_EQ(setup.error().into_error().message(), "Missing direct_path");
}

// Checks the stop condition between hosts. The failure is an ordinary one that would otherwise
// lead to h1, so what ends the loop is the predicate.
TEST(DownloadRetry, AStoppedDownloadTriesNoOtherHost) {
  oriel_core::runtime::CurrentThreadRuntime rt;
  oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");
  int calls = 0;
  bool stop = false;
  auto prepare = [](bool) -> asio::awaitable<std::expected<std::vector<DownloadRequest>, oriel_core::Error>> {
    co_return std::vector<DownloadRequest>{{"https://h0/p", {oriel_core::download::MediaDecryption::Plain{}}},
                                           {"https://h1/p", {oriel_core::download::MediaDecryption::Plain{}}}};
  };
  auto one = [&](DownloadRequest) -> asio::awaitable<Outcome> {
    ++calls;
    // Raised during the first transfer, so the predicate turns true between that failure and the
    // choice of the next host.
    stop = true;
    co_return std::unexpected(DownloadRequestError::failed(oriel_core::Error("request stopped")));
  };
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto r = rt.block_on(download_media_with_retry(prepare, one, nothing, 1, [&] { return stop; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().into_error().message(), "request stopped");
  EXPECT_EQ(calls, 1);
  // The warning announces a move to the next host, so it must not appear when no move follows.
  EXPECT_TRUE(log.lines().empty());
}

// ---- One request ----

TEST(DownloadStatus, ClassesOfEveryStatus) {
  using K = DownloadRequestError::Kind;
  struct Case {
    std::uint16_t status;
    std::optional<K> kind;
  };
  // An empty kind means that the status is accepted. 401 and 403 ask for a new token, 404 and 410
  // report missing media, and the other statuses from 300 up are plain failures. The pairs 299 and
  // 300, and 404 and 405, mark the edges of the classes.
  for (const auto& c : std::vector<Case>{{100, {}}, {200, {}}, {299, {}}, {300, K::Failed}, {302, K::Failed},
                                         {400, K::Failed}, {401, K::Auth}, {403, K::Auth}, {404, K::NotFound},
                                         {405, K::Failed}, {410, K::NotFound}, {429, K::Failed}, {500, K::Failed}}) {
    auto r = validate_download_status(c.status);
    ASSERT_EQ(r.has_value(), !c.kind) << c.status;
    if (!c.kind) continue;
    EXPECT_EQ(r.error().kind(), *c.kind);
    const auto e = r.error().into_error();
    const char* form = *c.kind == K::NotFound ? "Download media not found/expired with status: {}" : "Download failed with status: {}";
    EXPECT_EQ(e.message(), fmt::format(fmt::runtime(form), c.status));
    // The cause carries the bare status line, which is what follows the message in the logged
    // chain.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), fmt::format("HTTP status {}", c.status));
  }
}

TEST(DownloadWriterTest, WritesAtItsPositionAndTruncatesOnlyDownwards) {
  DownloadWriter w;
  ASSERT_TRUE(w.write(Bytes(10, 7)));
  // Asking for 20 bytes when 10 are held succeeds and changes nothing: the writer does not grow
  // this way.
  ASSERT_TRUE(w.truncate(20));
  EXPECT_EQ(w.bytes().size(), 10u);
  ASSERT_TRUE(w.truncate(4));
  EXPECT_EQ(w.position(), 10u);
  ASSERT_TRUE(w.write(Bytes{1}));
  // Truncating to 4 left the position at 10, so the next byte lands there. The gap from 4 to 9 is
  // filled with zeros, which gives 11 bytes in all.
  EXPECT_EQ(w.bytes(), (Bytes{7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 1}));
  w.rewind();
  ASSERT_TRUE(w.write(Bytes{2}));
  // After the rewind a write replaces bytes from the start and does not insert before them.
  EXPECT_EQ(w.bytes()[0], 2);
}

TEST(DownloadOneRequest, BadBodiesFailOnBothPathsAndAWriterKeepsOnlyThePlaintext) {
  FakeHttpServer server;
  oriel_core::runtime::CurrentThreadRuntime rt_owner;
  std::shared_ptr<oriel_core::runtime::Runtime> rt = rt_owner.handle();
  Files files;
  Bytes tampered = files.sealed;
  // Flips one bit inside the sealed body; its length stays the same, so it takes the MAC check to
  // notice.
  tampered[100] ^= 1;
  const oriel_core::download::MediaDecryption enc{oriel_core::download::MediaDecryption::Encrypted{files.key, MediaType::History}};
  const oriel_core::download::MediaDecryption plain{oriel_core::download::MediaDecryption::Plain{sha_of(files.plain_file)}};
  struct Case {
    const char* name;
    FakeResponse response;
    const oriel_core::download::MediaDecryption* decryption;
    // An empty text is found in any chain, so such a case checks the kind of the error and leaves
    // its wording open.
    std::optional<std::string> error;  // in the chain of the Failed error
  };
  auto cut = oriel_http_client::testing::reply(200, text(files.sealed).substr(0, 5000));
  // The reply announces the full length but carries 5000 bytes, so the client sees the connection
  // end too early.
  cut.claimed_length = files.sealed.size();
  // The wrong-hash case serves the sealed bytes to a plain request, so the body arrives whole and
  // fails on its hash alone.
  const std::vector<Case> cases = {
      {"sealed", oriel_http_client::testing::reply(200, text(files.sealed)), &enc, std::nullopt},
      {"plain", oriel_http_client::testing::reply(200, text(files.plain_file)), &plain, std::nullopt},
      {"tampered", oriel_http_client::testing::reply(200, text(tampered)), &enc, "MAC"},
      {"wrong hash", oriel_http_client::testing::reply(200, text(files.sealed)), &plain, "SHA-256 mismatch"},
      {"cut body", cut, &enc, ""},
      {"500", oriel_http_client::testing::reply(500, "oops"), &plain, "Download failed with status: 500"},
  };
  // Both paths get the same table, because streaming and buffering must agree on what they accept
  // and on the kind of error they report.
  for (bool streams : {true, false}) {
    auto http = std::make_shared<LoopbackHttp>(streams);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streams ? " streamed" : " buffered"));
      server.enqueue(c.response);
      auto r = rt_owner.block_on(
          execute_request_into_memory(http, rt, DownloadRequest{server.base_url() + "/x", *c.decryption}, 1000));
      if (!c.error) {
        ASSERT_TRUE(r.has_value()) << r.error().into_error().chain_text();
        // The address of the decryption tells which of the two files the case asked for.
        EXPECT_EQ(*r, c.decryption == &enc ? files.plain_blob : files.plain_file);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), DownloadRequestError::Kind::Failed);
        EXPECT_NE(r.error().into_error().chain_text().find(*c.error), std::string::npos) << r.error().into_error().chain_text();
      }
    }
    // Nothing listens on this port, so the connection is refused before there is any HTTP status.
    // The error is still of the Failed kind, but its message must not speak of a status.
    auto refused = rt_owner.block_on(execute_request_into_memory(
        http, rt, DownloadRequest{"http://127.0.0.1:" + std::to_string(oriel_http_client::testing::closed_port()) + "/x", plain}, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DownloadRequestError::Kind::Failed);
    EXPECT_EQ(refused.error().into_error().message().find("status"), std::string::npos);
  }

  // A writer holding 10 bytes that receives 4 holds exactly those 4, at its start.
  const Bytes four = {4, 3, 2, 1};
  server.enqueue(oriel_http_client::testing::reply(200, text(four)));
  DownloadWriter w;
  // Leaves the position at 10 with old bytes in place, as an earlier failed attempt might. The
  // download therefore has to rewind before it writes and cut off the six leftover bytes
  // afterwards.
  ASSERT_TRUE(w.write(Bytes(10, 0xEE)));
  // The writer is moved in and comes back beside the result, so the caller regains it whatever the
  // outcome.
  auto [back, ok] = rt_owner.block_on(buffered_download_and_decrypt(
      std::make_shared<LoopbackHttp>(false), rt,
      DownloadRequest{server.base_url() + "/four", {oriel_core::download::MediaDecryption::Plain{sha_of(four)}}}, std::move(w)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(back.bytes(), four);
  EXPECT_EQ(back.position(), 0u);
}

TEST(DownloadOneRequest, ABodyOverTheCapEndsTheAttempt) {
  FakeHttpServer server;
  oriel_core::runtime::CurrentThreadRuntime rt_owner;
  std::shared_ptr<oriel_core::runtime::Runtime> rt = rt_owner.handle();
  // The body runs 5000 bytes past the limit of 134217728 bytes, which is 128 MiB. The expected
  // message names the limit, so the transfer ends for its size and not for its hash.
  server.enqueue(oriel_http_client::testing::filler_reply(200, kMaxDownloadBody + 5000));
  auto r = rt_owner.block_on(execute_request_into_memory(
      std::make_shared<LoopbackHttp>(true), rt,
      DownloadRequest{server.base_url() + "/big", {oriel_core::download::MediaDecryption::Plain{Bytes(32)}}}, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().into_error().message(), "download exceeds 134217728 bytes");
}

// ---- The stand-in's HTTPS media hosts and "w:m" service ----

class StandInMedia : public ::testing::Test {
 protected:
  oriel_standin::TestCa ca;
  std::shared_ptr<oriel_standin::MediaStandIn> standin = std::make_shared<oriel_standin::MediaStandIn>();
  oriel_standin::MediaHost h1{ca, *standin};
  oriel_standin::MediaHost h2{ca, *standin};
  MediaContext ctx;
  std::shared_ptr<HttpClient> http = trusting(ca.ca_file().string());
  MediaService service{ctx, http};

  StandInMedia() {
    standin->set_hosts({h1.host(), h2.host()});
    ctx.answer_wm = [this](int) -> client::ClientContext::IqResult {
      request::RequestUtils utils("t", request::RequestUtils::new_counter());
      Node query = utils.build_iq_node(MediaConnSpec{}.build_iq(), "m1");
      auto answers = standin->answer(query);
      if (!answers || answers->empty()) return std::unexpected(request::IqError::timeout());
      auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(answers->front()));
      auto owned = std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
      // Turns an error stanza into the matching IqError before the service sees it, so a refusal
      // does not reach the media_conn parser.
      if (auto ok = request::RequestUtils::parse_iq_response(owned->root()); !ok) return std::unexpected(ok.error());
      return owned;
    };
  }

  static std::shared_ptr<HttpClient> trusting(std::optional<std::string> ca_file) {
    oriel_http_client::HttpClientSettings s;
    s.ca_bundle_path = std::move(ca_file);
    s.connect_timeout = 2s;
    return oriel_http_client::BlockingHttpClient::create(s);
  }

  static Ref ref_of(const oriel_standin::UploadedMedia& m) {
    Ref r;
    r.path = m.direct_path;
    // Whether the upload was sealed decides this: without a media key the reference is treated as
    // plain.
    r.key = m.media_key;
    r.enc_sha = m.file_enc_sha256;
    r.sha = m.file_sha256;
    r.length = m.file_length;
    return r;
  }

  MediaPort::Result download(const Ref& ref) { return ctx.rt->block_on(service.download(ref)); }
};

TEST_F(StandInMedia, SealedBlobAndPlainFileByteExactPastAFailingHostAndARevokedToken) {
  const Bytes blob = pattern(200'000);
  const Bytes file = pattern(3'000);
  const Ref sealed = ref_of(standin->upload_sealed(blob, MediaType::History));
  const Ref plain = ref_of(standin->upload_plain(file));
  // This script stays in force until it is replaced, so the downloads that follow pass the 500 of
  // the first host and are served by the second.
  h1.set_script({oriel_standin::MediaHost::Script::Kind::Status, 500, {}});
  EXPECT_EQ(download(sealed).value_or(Bytes{}), blob);
  EXPECT_EQ(download(plain).value_or(Bytes{}), file);
  EXPECT_EQ(standin->queries(), 1u);

  standin->revoke(standin->granted().back());
  auto again = download(plain);
  ASSERT_TRUE(again.has_value()) << again.error().chain_text();
  EXPECT_EQ(*again, file);
  // The token is refused by the second host, since the first still answers 500. The refreshed
  // connection then serves the file, at the cost of one more query.
  EXPECT_EQ(standin->queries(), 2u);

  // A wrong token is not found, twice.
  Ref wrong = plain;
  wrong.sha[0] ^= 1;
  // Back to normal service, so that the first host now answers with a real 404. Two of these, one
  // per attempt, end the download.
  h1.set_script({});
  auto missing = download(wrong);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Download media not found/expired with status: 404");
}

// Runs through a connection cut in mid-body, a changed byte and a redirect. In each case the first
// host's attempt has to be thrown away completely, so that the second host's bytes alone make up
// the result.
TEST_F(StandInMedia, ScriptedHostFailuresMoveOnToTheNextHost) {
  const Bytes blob = pattern(100'000);
  const Ref sealed = ref_of(standin->upload_sealed(blob, MediaType::AppState));
  Ref as_appstate = sealed;
  using K = oriel_standin::MediaHost::Script::Kind;
  for (K kind : {K::ResetMidBody, K::FlipByte, K::Redirect}) {
    SCOPED_TRACE(static_cast<int>(kind));
    h1.set_script({kind, 500, "https://" + h2.host() + "/elsewhere"});
    oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");
    // Ref reports MediaType::History, but this blob was sealed for AppState, and the type goes
    // into the derived keys. The wrapper changes the reported type and forwards the rest. It holds
    // a reference, so the wrapped Ref must outlive it.
    struct AppStateRef final : oriel_core::download::Downloadable {
      const Ref& r;
      explicit AppStateRef(const Ref& ref) : r(ref) {}
      std::optional<std::string_view> direct_path() const override { return r.direct_path(); }
      std::optional<std::span<const std::uint8_t>> media_key() const override { return r.media_key(); }
      std::optional<std::span<const std::uint8_t>> file_enc_sha256() const override { return r.file_enc_sha256(); }
      std::optional<std::span<const std::uint8_t>> file_sha256() const override { return r.file_sha256(); }
      std::optional<std::uint64_t> file_length() const override { return r.file_length(); }
      MediaType app_info() const override { return MediaType::AppState; }
      std::optional<std::string_view> static_url() const override { return std::nullopt; }
      bool is_encrypted() const override { return true; }
    } ref(as_appstate);
    auto got = ctx.rt->block_on(service.download(ref));
    ASSERT_TRUE(got.has_value()) << got.error().chain_text();
    EXPECT_EQ(*got, blob);
    EXPECT_EQ(log.lines().size(), 1u);
  }
  // The redirect pointed at the second host, which is also a named one, so its request list would
  // show the target if the redirect had been followed.
  for (const auto& target : h2.requests()) EXPECT_NE(target, "/elsewhere");
}

TEST_F(StandInMedia, UntrustedCertificateQueryErrorsSilenceAndAStalledHost) {
  const Ref plain = ref_of(standin->upload_plain(pattern(500)));
  MediaService untrusting(ctx, trusting(std::nullopt));
  auto refused = ctx.rt->block_on(untrusting.download(plain));
  ASSERT_FALSE(refused.has_value());
  // The handshake fails before any request is sent, so neither host may have recorded one.
  EXPECT_EQ(h1.requests().size() + h2.requests().size(), 0u);

  oriel_standin::MediaStandIn::Settings refusing;
  refusing.refuse_code = 500;
  standin->set_settings(refusing);
  // Asks for a new connection under the refusing settings and leaves nothing cached to fall back
  // on.
  ++ctx.generation;
  auto error = download(plain);
  ASSERT_FALSE(error.has_value());
  oriel_standin::MediaStandIn::Settings silence;
  silence.silent = true;
  standin->set_settings(silence);
  auto silent = download(plain);
  // The refusal before it was not kept as an answer: this download queried again and met the
  // silence.
  EXPECT_EQ(silent.error().message(), request::IqError::timeout().message());

  standin->set_settings(oriel_standin::MediaStandIn::Settings());
  h1.set_script({oriel_standin::MediaHost::Script::Kind::Stall, 0, {}});
  // Both hosts stall, so moving on after the stop would hang again instead of ending the download.
  h2.set_script({oriel_standin::MediaHost::Script::Kind::Stall, 0, {}});
  std::thread firer([&] {
    std::this_thread::sleep_for(300ms);
    ctx.shutdown.notify();
  });
  const auto start = std::chrono::steady_clock::now();
  auto stalled = download(plain);
  // Joined ahead of the ASSERT for the same reason as in the loopback test: an early return must
  // not destroy a running thread object.
  firer.join();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace oriel::media::media_service_test
