// A 64 MiB sealed file through Client::download from a loopback HTTPS media host, the media
// connection cached, beside a bare streaming GET of the same body by the same HTTP client.
// The decryption and MAC it adds are measured on their own by oriel_core_download_bench.
// Each benchmark links its own client to a fresh stand-in and runs a fixed count.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "../tests/standin_party_support.hpp"
#include "bench_run.hpp"
#include "oriel_core/download/download_utils.hpp"
#include "oriel_core/messages/history_sync_downloadable.hpp"
#include "oriel_standin/media_service.hpp"
#include "oriel_standin/service_nodes.hpp"

namespace {

// 64 MiB; 1 MiB in the smoke run.
const std::size_t kBody = oriel_bench::sized(std::size_t{64} << 20, std::size_t{1} << 20);

struct LinkedMedia {
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::EncryptService encrypt;
  oriel_standin::ServiceStandIn standin;
  oriel_standin::TestCa ca;
  std::shared_ptr<oriel_standin::MediaStandIn> media = std::make_shared<oriel_standin::MediaStandIn>();
  oriel_standin::MediaHost host{ca, *media};
  std::shared_ptr<oriel_http_client::HttpClient> http;
  oriel_proto::HistorySyncNotification note;
  oriel::testing::StandInParties parties{rt, standin, encrypt, "media-bench"};
  std::shared_ptr<oriel::testing::StandInParty> party;

  LinkedMedia() {
    standin.add_service(encrypt.as_service());
    standin.add_service(oriel_standin::MediaStandIn::as_service(media));
    standin.set_login_answer(oriel_standin::login_success(std::nullopt, 1'700'000'000));
    media->set_hosts({host.host()});
    oriel_http_client::HttpClientSettings settings;
    settings.ca_bundle_path = ca.ca_file().string();
    http = oriel_http_client::BlockingHttpClient::create(settings);
    std::vector<std::uint8_t> plain(kBody);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto up = media->upload_sealed(plain, oriel_core::download::MediaType::History);
    note.direct_path = up.direct_path;
    note.media_key = up.media_key;
    note.file_enc_sha256 = up.file_enc_sha256;
    note.file_sha256 = up.file_sha256;
    note.file_length = up.file_length;
    oriel::testing::StandInPartyOptions options{.pn = "15550004444", .lid = "800000004"};
    options.customize = [this](oriel::client::ClientParts& parts) { parts.http_client = http; };
    party = parties.connect(std::move(options));
  }

  bool download() {
    const oriel_core::messages::HistorySyncDownloadable ref(note);
    auto got = rt.block_on(party->client->download(ref));
    return got && got->size() == kBody;
  }
};

void BM_ClientDownload64MiB(benchmark::State& state) {
  LinkedMedia m;
  if (!m.download()) state.SkipWithError("the first download failed");  // fetches the media connection
  for (auto _ : state) {
    if (!m.download()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ClientDownload64MiB)->Iterations(oriel_bench::iterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();

// The same host and body read by the HTTP client alone, 8 KiB at a time.
void BM_BareStreamingGet64MiB(benchmark::State& state) {
  LinkedMedia m;
  if (!m.download()) state.SkipWithError("the first download failed");  // grants an auth
  const oriel_core::messages::HistorySyncDownloadable ref(m.note);
  oriel_core::download::MediaRoute route{{{m.host.host()}}, m.media->granted().back()};
  auto requests = oriel_core::download::DownloadUtils::prepare_download_requests(ref, route);
  if (!requests || requests->empty()) {
    state.SkipWithError("no request");
    return;
  }
  const std::string url = requests->front().url;
  std::array<std::byte, 8192> chunk;
  for (auto _ : state) {
    auto response = m.http->execute_streaming(oriel_http_client::HttpRequest::get(url));
    if (!response || response->status_code != 200) {
      state.SkipWithError("GET failed");
      break;
    }
    std::size_t total = 0;
    for (;;) {
      auto got = response->reader->read(chunk);
      if (!got || *got == 0) break;
      total += *got;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_BareStreamingGet64MiB)->Iterations(oriel_bench::iterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
