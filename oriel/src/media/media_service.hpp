#pragma once

// Media download on the client: the media connection fetched by the "w:m" exchange and
// cached with its lifetime, one request per media host, and host after host with one
// refresh of the connection after a 401, 403, 404 or 410.
//
// Owns:      the media-connection cache (an optional MediaConn under a reader-writer lock
//            held only to copy, replace or empty it; never across the exchange or a
//            transfer), tagged with the connection generation it was fetched on, so a
//            connection's end empties it for the next download.
// Needs:     ClientContext (the exchange, the runtime and its blocking pool, the shutdown
//            signal, the connection generation) and the client's HTTP client.
// Provides:  MediaPort (download), ConnectionScopedPort (the cache emptied at every
//            connection's end).
// Tasks:     none of its own; each transfer runs on one blocking-pool thread for its
//            attempt and stops within a second of shutdown or of its download's end.
// Threads:   every call may come from any task; downloads run concurrently and share the
//            cache (no coordination between refreshes: the last store stays). It handles no
//            stanza. Log target "oriel::download".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "media/media_conn.hpp"
#include "media/media_port.hpp"
#include "oriel/service/connection_scoped_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_core/download/download_request.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel_http_client {
class HttpClient;
}  // namespace oriel_http_client

namespace oriel::media {

class MediaService final : public MediaPort, public client::ConnectionScopedPort {
 public:
  using Provides = client::Provides<MediaPort>;

  // `ctx` outlives the service; `http_client` is shared by every download.
  MediaService(client::ClientContext& ctx, std::shared_ptr<oriel_http_client::HttpClient> http_client);
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  // See MediaPort. At most two attempts; a blocking-pool failure ends it unretried.
  boost::asio::awaitable<Result> download(const oriel_core::download::Downloadable& reference) override;

  // The requests of `reference` on the current media connection (none consulted for a
  // static URL). `reference` must stay alive until the awaitable completes.
  boost::asio::awaitable<std::expected<std::vector<oriel_core::download::DownloadRequest>, oriel_core::Error>>
  prepare_requests(const oriel_core::download::Downloadable& reference, bool force_refresh);
  // The cached connection while valid (unless `force`), else a new one fetched and stored.
  boost::asio::awaitable<std::expected<MediaConn, request::IqError>> refresh_media_conn(bool force);
  // Empties the cache.
  void invalidate_media_conn();
  // ---- ConnectionScopedPort: the cache goes with the connection ----
  boost::asio::awaitable<void> drop_connection_scoped() override;

 private:
  struct Cached {
    MediaConn conn;
    std::uint64_t generation;
  };

  client::ClientContext& ctx_;
  std::shared_ptr<oriel_http_client::HttpClient> http_client_;
  mutable std::shared_mutex cache_mutex_;
  std::optional<Cached> cache_;
};

}  // namespace oriel::media
