#pragma once
// Plain request and response records of the HTTP layer, its error type and the
// blocking byte reader used for streamed bodies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_core/error.hpp"

namespace oriel_http_client {

// An error of the HTTP layer: a one-line message and an optional cause. A status carried
// by a `HttpStatusError` cause is found with `status()`, which walks the chain.
class HttpError {
 public:
  explicit HttpError(std::string message, std::shared_ptr<const HttpError> cause = nullptr);

  const std::string& message() const { return message_; }
  const HttpError* cause() const { return cause_.get(); }
  // The status of the first `HttpStatusError` in the chain (this error included).
  std::optional<std::uint16_t> status() const;
  // The same chain as errors of the shared base, link by link.
  oriel_core::Error to_core_error() const;

 private:
  friend struct HttpStatusError;
  std::string message_;
  std::shared_ptr<const HttpError> cause_;
  std::optional<std::uint16_t> status_;  // set only on a HttpStatusError link
};

// The cause that carries an unwanted response status. Display: "HTTP status {status}".
struct HttpStatusError {
  std::uint16_t status = 0;

  std::string display() const;
  // An error whose message is `message` and whose cause carries `status`.
  static HttpError into_error(std::uint16_t status, std::string message);
};

struct HttpRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<std::shared_ptr<const std::vector<std::byte>>> body;
  // The largest successful body this request reads; none: the client's own limit. The
  // smaller of the two holds.
  std::optional<std::uint64_t> max_body_size;
  // Limits of this request over the client's settings; none: the client's own.
  // The whole request, body included (at least 1 ms).
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` (whole
  // seconds, at least 1) is abandoned; either alone replaces that half of the client's rule.
  std::optional<std::uint32_t> low_speed_limit = std::nullopt;
  std::optional<std::chrono::seconds> low_speed_time = std::nullopt;
  // Whether a redirect is followed (to https only); when not, a 3xx is the response.
  std::optional<bool> follow_redirects = std::nullopt;
  // Asked at least once a second while the request runs, on the transfer's thread; true
  // ends it with the error "request stopped".
  std::function<bool()> stop = nullptr;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url, std::string body);
  // Sets `name` to `value`, replacing a header of the same name (same bytes).
  HttpRequest with_header(std::string name, std::string value) &&;
  HttpRequest with_max_body_size(std::uint64_t limit) &&;
};

struct HttpResponse {
  std::uint16_t status_code = 0;
  std::vector<std::byte> body;

  // A copy of the body as text; an error when it is not valid UTF-8.
  std::expected<std::string, HttpError> body_string() const;
};

// A blocking source of bytes. `read` fills at most `buffer.size()` bytes and answers how
// many it wrote; 0 means the end. It may block; it may be moved to any thread but is used
// by one thread at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::expected<std::size_t, HttpError> read(std::span<std::byte> buffer) = 0;
};

struct HttpStreamingResponse {
  std::uint16_t status_code = 0;
  std::unique_ptr<ByteReader> reader;
};

struct HttpResourceReport {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> second;
  std::optional<std::uint64_t> third;
  bool operator==(const HttpResourceReport&) const = default;
};

}  // namespace oriel_http_client
