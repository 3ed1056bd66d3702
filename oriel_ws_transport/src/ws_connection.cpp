#include "ws_connection.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_ws_transport::detail {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The write buffer of the WebSocket layer (masking happens there in pieces of this size).
constexpr std::size_t kWriteBufferBytes = 16'384;
// How long the closing handshake may take once our close frame is out; without a bound a
// peer that never answers would hold the disconnect forever.
constexpr auto kCloseHandshakeLimit = std::chrono::seconds(5);

void close_socket(Connection& c) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(c.ws).close(ignored);
}

}  // namespace

void ConnectionSide::release() {
  if (!conn_) return;
  auto conn = std::move(conn_);
  if (conn->open_sides.fetch_sub(1) == 1) {
    asio::post(conn->strand, [conn] { close_socket(*conn); });
  }
}

asio::awaitable<void> rethrow_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<std::optional<std::string>> open_connection(std::shared_ptr<Connection> conn,
                                                            std::vector<asio::ip::tcp::endpoint> endpoints,
                                                            std::string host, std::string host_header,
                                                            std::string target, std::string origin) {
  std::optional<std::string> failure;
  if (endpoints.empty()) failure = "could not resolve to any address";
  if (!failure) {
    auto connected = co_await asio::async_connect(beast::get_lowest_layer(conn->ws), endpoints, kTuple);
    if (std::get<0>(connected)) failure = std::get<0>(connected).message();
  }
  if (!failure) {
    // Frames are small and each waits for an answer: without this, Nagle's algorithm holds
    // a frame until the peer's delayed acknowledgement (about 40 ms each time).
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn->ws).set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  if (!failure) {
    auto& tls = conn->ws.next_layer();
    boost::system::error_code not_ip;
    (void)asio::ip::make_address(host, not_ip);
    // Server names in SNI are host names only; an IP literal is checked against the
    // certificate's addresses instead.
    if (not_ip && SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
      failure = "could not set the TLS server name";
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
  }
  if (!failure) {
    auto shaken = co_await conn->ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (std::get<0>(shaken)) failure = std::get<0>(shaken).message();
  }
  if (!failure) {
    auto& ws = conn->ws;
    // The upgrade request carries Host, Upgrade, Connection, the key and version, Origin,
    // and nothing else.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      req.set(beast::http::field::origin, origin);
    }));
    ws.read_message_max(kMaxIncomingMessageBytes);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.binary(true);
    auto upgraded = co_await ws.async_handshake(host_header, target, kTuple);
    if (std::get<0>(upgraded)) failure = std::get<0>(upgraded).message();
  }
  if (!failure) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseHandshakeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    conn->ws.set_option(limits);
  }
  co_return failure;
}

asio::awaitable<void> read_message(std::shared_ptr<Connection> conn, oriel_core::sync::oneshot::Sender<ReadResult> out) {
  ReadResult result;
  std::vector<std::uint8_t> bytes;
  auto buffer = asio::dynamic_buffer(bytes, kMaxIncomingMessageBytes);
  auto got = co_await conn->ws.async_read(buffer, kTuple);
  boost::system::error_code ec = std::get<0>(got);
  if (!ec) {
    if (conn->ws.got_binary()) {
      result.kind = ReadResult::Kind::Binary;
      bytes.resize(buffer.size());
      result.bytes = std::move(bytes);
    } else {
      result.kind = ReadResult::Kind::Other;
    }
  } else if (ec == websocket::error::closed) {
    result.kind = ReadResult::Kind::Close;
    const auto& reason = conn->ws.reason();
    // A close frame without payload carries no code; RFC 6455 reads that as 1005.
    result.code = reason.code == websocket::close_code::none ? std::uint16_t{1005}
                                                              : static_cast<std::uint16_t>(reason.code);
    result.text.assign(reason.reason.data(), reason.reason.size());
  } else if (ec == asio::error::eof) {
    result.kind = ReadResult::Kind::End;
  } else {
    result.kind = ReadResult::Kind::Error;
    result.text = ec.message();
  }
  (void)out.send(std::move(result));
}

asio::awaitable<std::optional<std::string>> write_message(std::shared_ptr<Connection> conn,
                                                          oriel_core::SharedBytes bytes) {
  std::optional<std::string> failure;
  auto& ws = conn->ws;
  if (bytes.size() <= kMaxOutgoingFrameBytes) {
    auto wrote = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (std::get<0>(wrote)) failure = std::get<0>(wrote).message();
  } else {
    // A long message goes out as a first frame and continuation frames of at most 4 MiB.
    std::size_t offset = 0;
    while (!failure && offset < bytes.size()) {
      std::size_t n = std::min<std::size_t>(kMaxOutgoingFrameBytes, bytes.size() - offset);
      bool last = offset + n == bytes.size();
      auto wrote = co_await ws.async_write_some(last, asio::buffer(bytes.data() + offset, n), kTuple);
      if (std::get<0>(wrote)) failure = std::get<0>(wrote).message();
      offset += n;
    }
  }
  co_return failure;
}

asio::awaitable<void> close_connection(std::shared_ptr<Connection> conn) {
  auto closed = co_await conn->ws.async_close(websocket::close_reason(websocket::close_code::normal), kTuple);
  (void)closed;
}

}  // namespace oriel_ws_transport::detail
