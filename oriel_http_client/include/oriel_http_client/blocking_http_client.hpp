#pragma once
// The one HTTP client of the program: libcurl easy transfers over a shared connection
// pool, with TLS peer and host-name verification and time limits on every request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oriel_http_client/http_client.hpp"

namespace oriel_http_client {

struct HttpClientSettings {
  // Time allowed to resolve the host and set up TCP and TLS.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Time allowed for a whole request, body included; zero means no overall limit.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  // A transfer slower than one byte per second for this long is abandoned.
  std::chrono::seconds low_speed_time{60};
  // The largest successful body read into memory; a streamed body ends there.
  std::uint64_t max_body_size = 2'147'483'648ULL;
  // A PEM bundle of trusted roots; none means the TLS library's default roots.
  std::optional<std::string> ca_bundle_path;
};

class BlockingHttpClient final : public HttpClient,
                                 public std::enable_shared_from_this<BlockingHttpClient> {
 public:
  // Errors responses keep at most this many bytes of their body.
  static constexpr std::uint64_t kErrorBodyCap = 65'536;

  // The client with default settings, shared.
  static std::shared_ptr<BlockingHttpClient> create();
  static std::shared_ptr<BlockingHttpClient> create(HttpClientSettings settings);
  ~BlockingHttpClient() override;

  // Runs the request on the calling runtime's blocking pool (see HttpClient::execute).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> execute(
      HttpRequest request) override;
  // The blocking form of `execute`, for callers that already are on a blocking thread.
  std::expected<HttpResponse, HttpError> execute_blocking(HttpRequest request);

  bool supports_streaming() const override { return true; }
  std::expected<HttpStreamingResponse, HttpError> execute_streaming(
      HttpRequest request) override;
  bool supports_upload_streaming() const override { return true; }
  std::expected<HttpResponse, HttpError> execute_upload(
      HttpRequest request, std::unique_ptr<ByteReader> reader, std::uint64_t length) override;
  HttpResourceReport resource_report() const override { return report_; }

  const HttpClientSettings& settings() const { return settings_; }

  struct Pool;  // the shared connection cache (private)

 private:
  explicit BlockingHttpClient(HttpClientSettings settings);

  HttpClientSettings settings_;
  HttpResourceReport report_{3, 98'304, std::nullopt};
  // The connection cache, made with the HTTP library's first load at the first request:
  // a client that never sends one never loads the library.
  std::shared_ptr<Pool> pool();
  std::once_flag pool_once_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace oriel_http_client
