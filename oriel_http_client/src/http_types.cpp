#include "oriel_http_client/http_types.hpp"

#include <cstring>

namespace oriel_http_client {
namespace {

// Well-formed UTF-8 as RFC 3629 defines it: no overlongs, no surrogates, at most U+10FFFF.
bool valid_utf8(std::span<const std::byte> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

HttpError::HttpError(std::string message, std::shared_ptr<const HttpError> cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

std::optional<std::uint16_t> HttpError::status() const {
  for (const HttpError* e = this; e != nullptr; e = e->cause()) {
    if (e->status_) return e->status_;
  }
  return std::nullopt;
}

std::string HttpStatusError::display() const { return "HTTP status " + std::to_string(status); }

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
  if (!body.empty()) std::memcpy(bytes->data(), body.data(), body.size());
  r.body = std::move(bytes);
  return r;
}

HttpRequest HttpRequest::with_header(std::string name, std::string value) && {
  headers.insert_or_assign(std::move(name), std::move(value));
  return std::move(*this);
}

std::expected<std::string, HttpError> HttpResponse::body_string() const {
  if (!valid_utf8(body)) return std::unexpected(HttpError("response body is not valid UTF-8"));
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace oriel_http_client
