#pragma once

// What the pre-key routines need of the client: a request id, sending one prepared IQ and
// waiting for its answer, and the client's state flags. The client implements it over its
// own IQ machinery; `execute` runs one IqSpec through it the way the client's own execute
// does (prepare, send, read the answer's type, parse).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/request/iq_error.hpp"
#include "oriel/request/iq_spec.hpp"
#include "oriel/request/request_utils.hpp"
#include "oriel/request/response_waiter.hpp"

namespace oriel::prekeys {

class PreKeyIqChannel {
 public:
  virtual ~PreKeyIqChannel() = default;
  // A fresh request id.
  virtual std::string next_request_id() = 0;
  // Sends `iq` (a query to turn into an iq node under its id, or bytes that carry it) and
  // waits for the answer; the failures of the exchange as IqError. Cancelling the
  // awaiting task abandons the wait.
  virtual boost::asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send(request::PreparedIq iq) = 0;
  // The same, with the request id the bytes of a direct request carry (a channel that
  // registers its answer waiter by id needs it); by default `send`.
  virtual boost::asio::awaitable<std::expected<request::IqAnswer, request::IqError>> send_under(std::string id,
                                                                                               request::PreparedIq iq) {
    (void)id;
    return send(std::move(iq));
  }
  // Whether the client is connected now.
  virtual bool is_connected() const = 0;
  // Whether generic failures are worth a log line: logged in and not shutting down.
  virtual bool reports_failures() const = 0;
};

// Runs `spec` through `channel`. `channel` must outlive the awaitable.
template <request::IqSpec S>
boost::asio::awaitable<std::expected<typename S::Response, request::IqError>> execute(PreKeyIqChannel& channel, S spec) {
  std::string id = channel.next_request_id();
  auto prepared = request::prepare_iq(spec, id);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  if (auto* q = prepared->as_query()) q->id = id;
  auto answer = co_await channel.send_under(id, std::move(*prepared));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  const request::IqAnswer held = std::move(*answer);
  if (auto ok = request::RequestUtils::parse_iq_response(held->root()); !ok) co_return std::unexpected(std::move(ok).error());
  co_return request::parse_spec_response(spec, held->root());
}

}  // namespace oriel::prekeys
