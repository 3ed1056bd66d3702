#pragma once
// The HTTP interface the client and the API channels use. Implementations are shared by
// reference counting and usable from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "oriel_http_client/http_types.hpp"

namespace oriel_http_client {

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Performs the request and yields the response whatever its status: 4xx and 5xx are
  // responses, not errors. Must be awaited inside an oriel_core runtime; the request
  // occupies one thread of that runtime's blocking pool until it is done. Cancelling the
  // awaiting task does not stop a request already handed to the pool.
  virtual boost::asio::awaitable<std::expected<HttpResponse, HttpError>> execute(
      HttpRequest request) = 0;

  virtual bool supports_streaming() const = 0;
  // Blocking: "GET" only. Returns once the status and headers have arrived; the body
  // comes through the reader. Never call it on an asynchronous worker thread.
  virtual std::expected<HttpStreamingResponse, HttpError> execute_streaming(
      HttpRequest request) = 0;

  virtual bool supports_upload_streaming() const = 0;
  // Blocking: "POST" only; sends `length` bytes of `reader` as the body. The reader is
  // released unread when the method is refused.
  virtual std::expected<HttpResponse, HttpError> execute_upload(
      HttpRequest request, std::unique_ptr<ByteReader> reader, std::uint64_t length) = 0;

  virtual HttpResourceReport resource_report() const = 0;
};

}  // namespace oriel_http_client
