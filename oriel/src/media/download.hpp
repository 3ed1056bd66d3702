#pragma once

// One media download, request by request: the error kinds, the status check, the in-memory
// writer, the buffered and streaming transfers with their verification, and the retry loop
// that tries host after host with one refresh of the media connection after an
// authorisation-class failure. MAC, AES and SHA-256 work and every blocking read run on the
// runtime's blocking pool; the loop itself only awaits.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/download/download_utils.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel_http_client {
class HttpClient;
}  // namespace oriel_http_client

namespace oriel::media {

using oriel_core::download::DownloadRequest;
using Bytes = std::vector<std::uint8_t>;

// The most body one attempt reads: more ends it Failed "download exceeds 134217728 bytes".
inline constexpr std::uint64_t kMaxDownloadBody = std::uint64_t{128} << 20;
// The largest buffer a declared file length reserves.
inline constexpr std::uint64_t kMaxCapacityHint = std::uint64_t{64} << 20;

// The error of one download request and of a whole download. The four kinds with a cause
// turn into that cause; AllHostsFailed into "Failed to download from all available media
// hosts".
class DownloadRequestError {
 public:
  enum class Kind : std::uint8_t { Auth, NotFound, Failed, Setup, AllHostsFailed };

  static DownloadRequestError auth(oriel_core::Error cause) { return {Kind::Auth, std::move(cause)}; }
  static DownloadRequestError not_found(oriel_core::Error cause) { return {Kind::NotFound, std::move(cause)}; }
  static DownloadRequestError failed(oriel_core::Error cause) { return {Kind::Failed, std::move(cause)}; }
  static DownloadRequestError setup(oriel_core::Error cause) { return {Kind::Setup, std::move(cause)}; }
  static DownloadRequestError all_hosts_failed() { return {Kind::AllHostsFailed, std::nullopt}; }

  Kind kind() const { return kind_; }
  const std::optional<oriel_core::Error>& cause() const { return cause_; }
  oriel_core::Error into_error() const;

 private:
  DownloadRequestError(Kind kind, std::optional<oriel_core::Error> cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::optional<oriel_core::Error> cause_;
};

// Below 300 succeeds; 401 and 403 are Auth, 404 and 410 NotFound ("Download media not
// found/expired with status: {}"), anything else Failed ("Download failed with status: {}"),
// each with the "HTTP status {}" cause.
std::expected<void, DownloadRequestError> validate_download_status(std::uint16_t status);

// The in-memory destination: a byte buffer with a position. Writing at p overwrites from
// p and extends the buffer (a gap past the end is zero-filled); truncating to a length not
// above the current one sets it and leaves the position.
class DownloadWriter final : public oriel_core::download::MediaWriter {
 public:
  explicit DownloadWriter(std::size_t capacity_hint = 0) { bytes_.reserve(capacity_hint); }
  std::expected<void, oriel_core::Error> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, oriel_core::Error> truncate(std::size_t length);
  void rewind() { position_ = 0; }
  std::size_t position() const { return position_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() && { return std::move(bytes_); }

 private:
  Bytes bytes_;
  std::size_t position_ = 0;
};

// The limits of one attempt's transfer: the body it expects (for its time allowance) and the
// stop flag, asked at least once a second on the transfer's thread.
struct TransferLimits {
  std::uint64_t expected_body = kMaxDownloadBody;
  std::function<bool()> stop;

  // The expected body of a file whose declared length is `file_length`: length + 26, at
  // least 8 MiB, at most the cap; the cap when undeclared.
  static std::uint64_t expected_for(std::optional<std::uint64_t> file_length);
};

using HttpClientPtr = std::shared_ptr<oriel_http_client::HttpClient>;
using WriterOutcome = std::pair<DownloadWriter, std::expected<void, DownloadRequestError>>;

// The GET of `url` with the attempt's limits, its status checked; the body discarded on a
// failing status. A transport failure is Failed with it as cause.
boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> buffered_download_body(HttpClientPtr http_client,
                                                                                         std::string url,
                                                                                         TransferLimits limits = {});
// The body verified and decrypted in place (or its hash checked), on the blocking pool.
boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> buffered_download_to_vec(
    HttpClientPtr http_client, std::shared_ptr<oriel_core::runtime::Runtime> runtime, DownloadRequest request,
    TransferLimits limits = {});
// As buffered_download_to_vec, then the plaintext written over the writer's content.
boost::asio::awaitable<WriterOutcome> buffered_download_and_decrypt(HttpClientPtr http_client,
                                                                    std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                                    DownloadRequest request, DownloadWriter writer,
                                                                    TransferLimits limits = {});
// One blocking-pool step: the writer emptied, the streamed GET, its status, then the body
// decrypted (or copied and hashed) straight into the writer.
boost::asio::awaitable<WriterOutcome> streaming_download_and_decrypt(HttpClientPtr http_client,
                                                                     std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                                     DownloadRequest request, DownloadWriter writer,
                                                                     TransferLimits limits = {});
// The retry loop's `download_one`: streaming when the client streams (into a writer with
// `capacity_hint` reserved), else buffered. No byte of a failed attempt comes back. Throws
// BlockingTaskFailed when the blocking pool loses the work (never to be retried).
boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> execute_request_into_memory(
    HttpClientPtr http_client, std::shared_ptr<oriel_core::runtime::Runtime> runtime, DownloadRequest request,
    std::size_t capacity_hint, TransferLimits limits = {});

// The warning after a failed host: the URL without its query, then the error's chain.
void warn_host_failed(const DownloadRequest& request, const oriel_core::Error& error);

// Tries the prepared requests in order for attempt 0..retry_count. `prepare(force_refresh)`
// gives the requests (its failure ends the download: Setup); `download_one(request)` one
// request's bytes; after Auth or NotFound before the last attempt, `on_auth_failure()` is
// awaited and the next attempt prepares with a forced refresh. Failed moves on to the next
// host with a warning; the download then ends with the last host's error, or
// AllHostsFailed when none was recorded. Once `stopped()` holds (shutdown, or the download
// dropped), a failed request ends the download with its error: no other host is tried.
template <class Prepare, class DownloadOne, class OnAuthFailure, class Stopped>
boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> download_media_with_retry(
    Prepare prepare, DownloadOne download_one, OnAuthFailure on_auth_failure, std::uint32_t retry_count,
    Stopped stopped) {
  bool force_refresh = false;
  std::optional<oriel_core::Error> last_error;
  for (std::uint32_t attempt = 0; attempt <= retry_count; ++attempt) {
    bool retry = false;
    auto requests = co_await prepare(force_refresh);
    if (!requests) co_return std::unexpected(DownloadRequestError::setup(std::move(requests.error())));
    for (auto& request : *requests) {
      auto got = co_await download_one(DownloadRequest(request));
      if (got) co_return std::move(*got);
      if (stopped()) co_return std::unexpected(std::move(got.error()));
      const auto kind = got.error().kind();
      if (kind == DownloadRequestError::Kind::Auth || kind == DownloadRequestError::Kind::NotFound) {
        if (attempt >= retry_count) co_return std::unexpected(std::move(got.error()));
        co_await on_auth_failure();
        force_refresh = true;
        retry = true;
        break;
      }
      oriel_core::Error error = got.error().into_error();
      warn_host_failed(request, error);
      last_error = std::move(error);
    }
    if (!retry) break;
  }
  if (last_error) co_return std::unexpected(DownloadRequestError::failed(std::move(*last_error)));
  co_return std::unexpected(DownloadRequestError::all_hosts_failed());
}

template <class Prepare, class DownloadOne, class OnAuthFailure>
boost::asio::awaitable<std::expected<Bytes, DownloadRequestError>> download_media_with_retry(
    Prepare prepare, DownloadOne download_one, OnAuthFailure on_auth_failure, std::uint32_t retry_count) {
  return download_media_with_retry(std::move(prepare), std::move(download_one), std::move(on_auth_failure), retry_count,
                                   [] { return false; });
}

}  // namespace oriel::media
