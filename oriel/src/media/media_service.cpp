#include "media/media_service.hpp"

#include <atomic>

#include "media/download.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel_core/download/download_utils.hpp"

namespace oriel::media {

using oriel_core::download::Downloadable;
using oriel_core::download::DownloadUtils;
using oriel_core::download::MediaRoute;

namespace {

// Raises the download's stop flag when its frame goes, finished or dropped.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

}  // namespace

MediaService::MediaService(client::ClientContext& ctx, std::shared_ptr<oriel_http_client::HttpClient> http_client)
    : ctx_(ctx), http_client_(std::move(http_client)) {}

boost::asio::awaitable<MediaPort::Result> MediaService::download(const Downloadable& reference) {
  auto alive = ctx_.keep_alive();
  const auto length = reference.file_length();
  const std::size_t capacity_hint = length ? static_cast<std::size_t>(std::min(*length, kMaxCapacityHint)) : 0;
  StopOnExit dropped{std::make_shared<std::atomic<bool>>(false)};
  TransferLimits limits;
  limits.expected_body = TransferLimits::expected_for(length);
  limits.stop = [flag = dropped.flag, shutdown = ctx_.shutdown_signal()] { return flag->load() || shutdown.is_fired(); };

  auto prepare = [this, &reference](bool force_refresh) { return prepare_requests(reference, force_refresh); };
  auto download_one = [this, capacity_hint, &limits](DownloadRequest request) {
    return execute_request_into_memory(http_client_, ctx_.runtime(), std::move(request), capacity_hint, limits);
  };
  auto on_auth_failure = [this]() -> boost::asio::awaitable<void> {
    invalidate_media_conn();
    co_return;
  };
  std::optional<std::expected<Bytes, DownloadRequestError>> result;
  try {
    result.emplace(co_await download_media_with_retry(prepare, download_one, on_auth_failure, 1, limits.stop));
  } catch (const oriel_core::runtime::BlockingTaskFailed& e) {
    co_return std::unexpected(oriel_core::Error(e.what()));
  }
  if (!*result) co_return std::unexpected(result->error().into_error());
  co_return std::move(**result);
}

boost::asio::awaitable<std::expected<std::vector<DownloadRequest>, oriel_core::Error>> MediaService::prepare_requests(
    const Downloadable& reference, bool force_refresh) {
  MediaRoute route;
  if (!reference.static_url()) {
    auto conn = co_await refresh_media_conn(force_refresh);
    if (!conn) co_return std::unexpected(static_cast<const oriel_core::Error&>(conn.error()));
    for (auto& host : conn->hosts) route.hosts.push_back({std::move(host.hostname)});
    route.auth = std::move(conn->auth);
  }
  co_return DownloadUtils::prepare_download_requests(reference, route);
}

boost::asio::awaitable<std::expected<MediaConn, request::IqError>> MediaService::refresh_media_conn(bool force) {
  if (!force) {
    std::shared_lock lock(cache_mutex_);
    if (cache_ && cache_->generation == ctx_.current_generation() && !cache_->conn.is_expired(oriel_core::time::Instant::now())) {
      co_return cache_->conn;
    }
  }
  // The generation the exchange runs on: a connection that ends meanwhile leaves its answer
  // stale for the next download.
  const std::uint64_t generation = ctx_.current_generation();
  auto answer = co_await client::execute(ctx_, MediaConnSpec{});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  MediaConn conn = MediaConn::from_response(std::move(*answer), oriel_core::time::Instant::now());
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = Cached{conn, generation};
  }
  co_return conn;
}

void MediaService::invalidate_media_conn() {
  std::unique_lock lock(cache_mutex_);
  cache_.reset();
}

boost::asio::awaitable<void> MediaService::drop_connection_scoped() {
  invalidate_media_conn();
  co_return;
}

}  // namespace oriel::media
