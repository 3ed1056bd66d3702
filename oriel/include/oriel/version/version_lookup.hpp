#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oriel/version/version_record.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/version/web_client_version.hpp"
#include "oriel_http_client/http_client.hpp"

namespace oriel::version {

inline constexpr std::string_view kDefaultWebHost = "https://web.dezuzuvu.com";

// A stored version is used without asking the web host for this long after it was set.
inline constexpr std::int64_t kFreshnessMillis = 86'400'000;

// The largest script the lookup reads; a longer answer fails the lookup.
inline constexpr std::uint64_t kMaxScriptBytes = 4 * 1024 * 1024;

struct VersionLookupSettings {
  // Scheme and host of the web client; the script is fetched from "{web_host}/sw.js".
  std::string web_host{kDefaultWebHost};
};

// A failed lookup: "Failed to fetch latest DezuzUvu version", with the reason as its cause.
class VersionError : public oriel_core::Error {
 public:
  enum class Kind {
    Request,           // "HTTP request to {url} failed: {error}"
    Status,            // "HTTP request to {url} returned status {status}" (status 300 or more)
    BodyDecode,        // "Failed to decode response body: {error}"
    RevisionNotFound,  // "Could not find 'client_revision' version in sw.js response"
  };

  VersionError(Kind kind, oriel_core::Error cause, std::optional<std::uint16_t> status = std::nullopt);

  Kind kind() const { return kind_; }
  // The unwanted response status (Kind::Status only). The cause chain ends in the
  // "HTTP status {status}" line as well.
  std::optional<std::uint16_t> status() const { return status_; }

 private:
  Kind kind_;
  std::optional<std::uint16_t> status_;
};

// Keeps the device record's web client version current, then succeeds:
//  - with `override_version`, stores it (no request);
//  - else keeps the stored version when it was set at most 24 hours ago (a fetch time of 0,
//    one in the future or one off the calendar counts as stale);
//  - else fetches the web client's service-worker script with one GET and stores the
//    version read from it. A failure leaves the record unchanged.
// Must run inside an oriel_core runtime: the request occupies a thread of its blocking pool.
// The awaitable owns `record` and `http_client`; cancelling it abandons the request (the
// blocking transfer still runs to its end) and stores nothing unless storing had begun.
// Logs at debug level under "oriel::version".
boost::asio::awaitable<std::expected<void, VersionError>> resolve_and_update_version(
    std::shared_ptr<VersionRecord> record, std::shared_ptr<oriel_http_client::HttpClient> http_client,
    std::optional<oriel_core::version::WebClientVersion> override_version, VersionLookupSettings settings = {});

}  // namespace oriel::version
