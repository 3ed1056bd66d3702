/*
 * Builds requests and errors, and turns a response body into text. Errors form a chain of shared
 * causes, and an HTTP status is stored on one link of it, where status() looks for it from the
 * outside in.
 */
#include "oriel_http_client/http_types.hpp"

#include <cstring>

#include "oriel_core/text/utf8.hpp"

namespace oriel_http_client {
HttpError::HttpError(std::string message, std::shared_ptr<const HttpError> cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

std::optional<std::uint16_t> HttpError::status() const {
  for (const HttpError* e = this; e != nullptr; e = e->cause()) {
    if (e->status_) return e->status_;
  }
  return std::nullopt;
}

// Recurses to the innermost cause first, then wraps outwards, so the order of the messages is
// kept.
oriel_core::Error HttpError::to_core_error() const {
  if (cause_ == nullptr) return oriel_core::Error(message_);
  return oriel_core::Error(message_, cause_->to_core_error());
}

std::string HttpStatusError::display() const { return "HTTP status " + std::to_string(status); }

// The status goes on the cause and not on the returned error: into_error(404, "x") has the message
// "x" and a cause "HTTP status 404" that carries 404.
HttpError HttpStatusError::into_error(std::uint16_t status, std::string message) {
  auto cause = std::make_shared<HttpError>(HttpStatusError{status}.display());
  cause->status_ = status;
  return HttpError(std::move(message), std::move(cause));
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.method = "GET";
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body) {
  HttpRequest r;
  r.url = std::move(url);
  r.method = "POST";
  auto bytes = std::make_shared<std::vector<std::byte>>(body.size());
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(bytes->data(), body.data(), body.size());
  r.body = std::move(bytes);
  return r;
}

// Works on an expiring request and moves it out again, so calls chain without copying the body.
HttpRequest HttpRequest::with_header(std::string name, std::string value) && {
  headers.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

HttpRequest HttpRequest::with_max_body_size(std::uint64_t limit) && {
  max_body_size = limit;
  return std::move(*this);
}

std::expected<std::string, HttpError> HttpResponse::body_string() const {
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  if (!oriel_core::text::is_utf8(bytes)) {
    return std::unexpected(HttpError("response body is not valid UTF-8"));
  }
  return std::string(bytes);
}

}  // namespace oriel_http_client
