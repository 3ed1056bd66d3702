// Media download on a linked client: the "w:m" exchange answered by the stand-in over the
// chat connection, the files served by its HTTPS media hosts, which the client's HTTP
// client trusts through the test CA.

#include <gtest/gtest.h>

#include <future>

#include "oriel/testing/log_capture.hpp"
#include "oriel_core/messages/history_sync_downloadable.hpp"
#include "oriel_standin/media_service.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "../standin_party_support.hpp"

namespace oriel::client::media_client_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using oriel_core::download::MediaType;
using oriel_standin::MediaHost;
using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<Bytes, oriel_core::Error>;
using Kind = MediaHost::Script::Kind;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// The history-sync notification naming an uploaded file: sealed when it has a key, else plain.
oriel_proto::HistorySyncNotification notification_of(const oriel_standin::UploadedMedia& m) {
  oriel_proto::HistorySyncNotification n;
  n.direct_path = m.direct_path;
  n.media_key = m.media_key;
  n.file_enc_sha256 = m.file_enc_sha256;
  n.file_sha256 = m.file_sha256;
  n.file_length = m.file_length;
  return n;
}

class MediaClientTest : public ::testing::Test {
 protected:
  MediaClientTest() {
    standin.add_service(encrypt.as_service());
    standin.add_service(oriel_standin::MediaStandIn::as_service(media));
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
    media->set_hosts({h1.host(), h2.host()});
    testing::StandInPartyOptions options{.pn = "15550003333", .lid = "800000003"};
    options.customize = [this](ClientParts& parts) {
      oriel_http_client::HttpClientSettings settings;
      settings.ca_bundle_path = ca.ca_file().string();
      parts.http_client = oriel_http_client::BlockingHttpClient::create(settings);
    };
    party = parties.connect(std::move(options));
  }

  Result download(const oriel_core::download::Downloadable& ref) { return rt.block_on(party->client->download(ref)); }

  // The download of `ref` started on the runtime; `ref` outlives it.
  std::future<Result> start_download(const oriel_core::download::Downloadable& ref) {
    auto out = std::make_shared<std::promise<Result>>();
    auto task = [](std::shared_ptr<Client> c, const oriel_core::download::Downloadable& r,
                   std::shared_ptr<std::promise<Result>> p) -> asio::awaitable<void> {
      p->set_value(co_await c->download(r));
    }(party->client, ref, out);
    auto inside = rt.enter();
    rt.handle()->spawn_detached(std::move(task));
    return out->get_future();
  }

  // The stand-in closes the connection; the client's pass ends and a new one logs in.
  void reconnect() {
    party->peer->ws().close(1000, "bye");
    ASSERT_EQ(party->pass.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
    auto done = std::make_shared<std::promise<void>>();
    party->pass = done->get_future();
    auto task = [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
      (void)co_await c->run_connection_pass();
      p->set_value();
    }(party->client, done);
    {
      auto inside = rt.enter();
      rt.handle()->spawn_detached(std::move(task));
    }
    party->peer = standin.wait_for_connection(1);
    ASSERT_TRUE(party->peer && party->peer->wait_for_handshake());
    ASSERT_TRUE(oriel_standin::eventually([&] { return party->client->state().logged_in.load(); }));
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::EncryptService encrypt;
  oriel_standin::ServiceStandIn standin;
  oriel_standin::TestCa ca;
  std::shared_ptr<oriel_standin::MediaStandIn> media = std::make_shared<oriel_standin::MediaStandIn>();
  MediaHost h1{ca, *media};
  MediaHost h2{ca, *media};
  MediaHost unnamed{ca, *media};
  testing::StandInParties parties{rt, standin, encrypt, "media"};
  std::shared_ptr<testing::StandInParty> party;
};

TEST_F(MediaClientTest, HistoryBlobAndPlainFileByteExactPastAFailingHostARevokedTokenAndAReconnect) {
  const Bytes blob = pattern(300'000, 3);
  const Bytes file = pattern(5'000, 7);
  const auto blob_note = notification_of(media->upload_sealed(blob, MediaType::History));
  const auto file_note = notification_of(media->upload_plain(file));
  const oriel_core::messages::HistorySyncDownloadable sealed(blob_note);
  const oriel_core::messages::HistorySyncDownloadable plain(file_note);
  h1.set_script({Kind::Status, 500, {}});

  {
    // A 500 costs one warning (no secret in it); the next host serves.
    oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");
    auto got = download(sealed);
    ASSERT_TRUE(got.has_value()) << got.error().chain_text();
    EXPECT_EQ(*got, blob);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "Failed to download from URL https://" + h1.host() + blob_note.direct_path.value() +
                                  ": Download failed with status: 500: HTTP status 500. Trying next host.");
  }
  EXPECT_EQ(download(plain).value_or(Bytes{}), file);
  EXPECT_EQ(media->queries(), 1u);

  // A revoked token costs one refresh.
  media->revoke(media->granted().back());
  EXPECT_EQ(download(plain).value_or(Bytes{}), file);
  EXPECT_EQ(media->queries(), 2u);

  // Four at once all complete on the cached connection.
  std::vector<std::future<Result>> four;
  for (int i = 0; i < 4; ++i) four.push_back(start_download(sealed));
  for (auto& f : four) {
    ASSERT_EQ(f.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(f.get().value_or(Bytes{}), blob);
  }
  EXPECT_EQ(media->queries(), 2u);

  // The connection's end empties the cache: the next connection asks again.
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_EQ(download(sealed).value_or(Bytes{}), blob);
  EXPECT_EQ(media->queries(), 3u);
}

TEST_F(MediaClientTest, NotFoundTwiceEndsItAndARedirectTargetIsNeverContacted) {
  const Bytes file = pattern(2'000, 5);
  const auto note = notification_of(media->upload_plain(file));
  const oriel_core::messages::HistorySyncDownloadable plain(note);

  // A 410 refreshes the connection at once, without the second host; a second 410 ends it.
  h1.set_script({Kind::Status, 410, {}});
  auto gone = download(plain);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Download media not found/expired with status: 410");
  EXPECT_EQ(media->queries(), 2u);
  EXPECT_EQ(h1.requests().size(), 2u);
  EXPECT_TRUE(h2.requests().empty());

  // A 302 to a host the connection does not name fails that host only; the token reaches
  // only the named hosts.
  h1.set_script({Kind::Redirect, 0, "https://" + unnamed.host() + "/elsewhere"});
  EXPECT_EQ(download(plain).value_or(Bytes{}), file);
  EXPECT_TRUE(unnamed.requests().empty());
  EXPECT_EQ(h2.requests().size(), 1u);
}

TEST_F(MediaClientTest, ADisconnectEndsAStalledTransferUnretried) {
  const auto note = notification_of(media->upload_plain(pattern(1'000, 9)));
  const oriel_core::messages::HistorySyncDownloadable plain(note);
  h1.set_script({Kind::Stall, 0, {}});
  oriel::testing::LogCapture log("oriel::download", spdlog::level::warn, "%v");
  auto pending = start_download(plain);
  ASSERT_TRUE(oriel_standin::eventually([&] { return h1.requests().size() == 1; }));
  rt.block_on(party->client->disconnect());
  // Stalled, the transfer would run into its 60 s low-speed limit; the stop ends it first.
  ASSERT_EQ(pending.wait_for(oriel_standin::kWaitLimit), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().chain_text().find("request stopped"), std::string::npos) << stopped.error().chain_text();
  EXPECT_TRUE(h2.requests().empty());
  EXPECT_TRUE(log.lines().empty());  // no host was given up for the next
}

}  // namespace
}  // namespace oriel::client::media_client_test
