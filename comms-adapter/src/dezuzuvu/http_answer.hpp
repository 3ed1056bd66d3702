#pragma once
// The one HTTP exchange of an API channel: run the request, turn a failure without a
// response into a Transport error, and read the body as text with replacement.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "comms_adapter/channel.hpp"
#include "oriel_http_client/http_client.hpp"

namespace comms_adapter::dezuzuvu {

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8
};

boost::asio::awaitable<std::expected<HttpAnswer, Error>> exchange(
    oriel_http_client::HttpClient& http, oriel_http_client::HttpRequest request);

// The HTTP client a channel uses when it is given none.
std::shared_ptr<oriel_http_client::HttpClient> default_http_client();

}  // namespace comms_adapter::dezuzuvu
