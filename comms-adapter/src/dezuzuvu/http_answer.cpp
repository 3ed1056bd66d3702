/*
 * Hands back whatever status the server answered with, 404 and 500 included, as a value, so the
 * callers judge the status themselves and see an Error when no response came at all.
 */
#include "http_answer.hpp"

#include "oriel_http_client/blocking_http_client.hpp"
#include "text.hpp"

namespace comms_adapter::dezuzuvu {

boost::asio::awaitable<std::expected<HttpAnswer, Error>> exchange(
    oriel_http_client::HttpClient& http, oriel_http_client::HttpRequest request) {
  auto response = co_await http.execute(std::move(request));
  if (!response) {
    co_return std::unexpected(Error{ErrorKind::Transport, response.error().message()});
  }
  co_return HttpAnswer{response->status_code, text::lossy_utf8(response->body)};
}

std::shared_ptr<oriel_http_client::HttpClient> default_http_client() {
  return oriel_http_client::BlockingHttpClient::create();
}

}  // namespace comms_adapter::dezuzuvu
