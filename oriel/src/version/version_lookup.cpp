#include "oriel/version/version_lookup.hpp"

#include <fmt/format.h>

#include <utility>

#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/version/sw_js.hpp"

namespace oriel::version {
namespace {

using oriel_core::version::WebClientVersion;
using oriel_http_client::HttpError;

constexpr const char* kLogTarget = "oriel::version";
constexpr std::string_view kScriptPath = "/sw.js";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

// The HTTP layer's error chain as one line ("outer: inner").
std::string chain_text(const HttpError& error) {
  std::string text = error.message();
  for (const HttpError* e = error.cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

// Whether a version set at `fetched_ms` may still be used at `now_ms`. A time in the future
// means the clock was off when it was stored, so its age is unknown: fetch again.
bool is_fresh(std::int64_t fetched_ms, std::int64_t now_ms) {
  if (fetched_ms == 0 || !oriel_core::time::millis_representable(fetched_ms)) return false;
  if (fetched_ms > now_ms) return false;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, fetched_ms, &age)) return false;
  return age <= kFreshnessMillis;
}

boost::asio::awaitable<std::expected<WebClientVersion, VersionError>> fetch_latest_version(
    std::shared_ptr<oriel_http_client::HttpClient> http_client, std::string url) {
  using Kind = VersionError::Kind;
  auto request = oriel_http_client::HttpRequest::get(url)
                     .with_header("sec-fetch-site", "none")
                     .with_header("user-agent", kUserAgent)
                     .with_max_body_size(kMaxScriptBytes);
  auto pending = http_client->execute(std::move(request));
  auto response = co_await std::move(pending);
  if (!response) {
    co_return std::unexpected(VersionError(
        Kind::Request, oriel_core::Error(fmt::format("HTTP request to {} failed: {}", url, chain_text(response.error())))));
  }
  const std::uint16_t status = response->status_code;
  if (status >= 300) {
    const auto error = oriel_http_client::HttpStatusError::into_error(
        status, fmt::format("HTTP request to {} returned status {}", url, status));
    co_return std::unexpected(VersionError(Kind::Status, error.to_core_error(), status));
  }
  auto script = response->body_string();
  if (!script) {
    co_return std::unexpected(VersionError(
        Kind::BodyDecode, oriel_core::Error(fmt::format("Failed to decode response body: {}", chain_text(script.error())))));
  }
  auto version = oriel_core::version::parse_sw_js(*script);
  if (!version) {
    co_return std::unexpected(VersionError(
        Kind::RevisionNotFound, oriel_core::Error("Could not find 'client_revision' version in sw.js response")));
  }
  co_return *version;
}

}  // namespace

VersionError::VersionError(Kind kind, oriel_core::Error cause, std::optional<std::uint16_t> status)
    : oriel_core::Error("Failed to fetch latest DezuzUvu version", std::move(cause)), kind_(kind), status_(status) {}

boost::asio::awaitable<std::expected<void, VersionError>> resolve_and_update_version(
    std::shared_ptr<VersionRecord> record, std::shared_ptr<oriel_http_client::HttpClient> http_client,
    std::optional<WebClientVersion> override_version, VersionLookupSettings settings) {
  auto log = oriel_core::log::logger(kLogTarget);
  if (override_version) {
    const WebClientVersion v = *override_version;
    log->debug("Using user-provided override version: {}.{}.{}", v.primary, v.secondary, v.tertiary);
    co_await record->set_app_version(v);
    co_return std::expected<void, VersionError>();
  }

  const StoredVersion stored = record->stored_version();
  if (is_fresh(stored.last_fetched_ms, oriel_core::time::time_provider().now_millis())) {
    const WebClientVersion& v = stored.version;
    log->debug("Using cached version: {}.{}.{}", v.primary, v.secondary, v.tertiary);
    co_return std::expected<void, VersionError>();
  }

  log->debug("DezuzUvu version is stale or missing, fetching latest...");
  std::string url = settings.web_host + std::string(kScriptPath);
  auto pending = fetch_latest_version(std::move(http_client), std::move(url));
  auto fetched = co_await std::move(pending);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const WebClientVersion v = *fetched;
  log->debug("Fetched latest version: {}.{}.{}", v.primary, v.secondary, v.tertiary);
  co_await record->set_app_version(v);
  co_return std::expected<void, VersionError>();
}

}  // namespace oriel::version
