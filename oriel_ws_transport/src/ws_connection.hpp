#pragma once
// One WebSocket connection over TLS over TCP, shared by the transport's writing side, its
// reader task and the operations in flight. Every operation on the stream runs on the
// connection's strand, so the reader, the writer and the stream's own control-frame
// replies never touch the stream at the same time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "oriel_core/sync/oneshot.hpp"
#include "oriel_core/types/shared_bytes.hpp"

namespace oriel_ws_transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using WsStream = websocket::stream<TlsStream>;
using Strand = asio::strand<asio::any_io_executor>;

// What one read of a whole message gave.
struct ReadResult {
  enum class Kind { Binary, Other, Close, Error, End };
  Kind kind = Kind::Error;
  std::vector<std::uint8_t> bytes;    // Binary: the payload
  std::optional<std::uint16_t> code;  // Close: the close code
  std::string text;                   // Close: the reason; Error: the error text
};

struct Connection {
  Connection(Strand s, std::shared_ptr<asio::ssl::context> context)
      : strand(std::move(s)), tls(std::move(context)), ws(asio::any_io_executor(strand), *tls) {}

  Strand strand;
  std::shared_ptr<asio::ssl::context> tls;  // declared before `ws`, which uses it
  WsStream ws;
  // The writing and the reading side still holding the connection open.
  std::atomic<int> open_sides{2};
};

// One side (writing or reading) of a connection. The TCP socket is closed, on the strand,
// when both sides are gone; an operation still in flight then completes with an error and
// releases the connection. Move-only.
class ConnectionSide {
 public:
  ConnectionSide() = default;
  explicit ConnectionSide(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  ConnectionSide(ConnectionSide&& o) noexcept = default;
  ConnectionSide& operator=(ConnectionSide&& o) noexcept {
    if (this != &o) {
      release();
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~ConnectionSide() { release(); }

  const std::shared_ptr<Connection>& connection() const { return conn_; }
  void release();

 private:
  std::shared_ptr<Connection> conn_;
};

// Runs `op` on `strand` and returns its result. The caller's cancellation reaches `op`
// through a signal emitted on the strand itself: the spawn's own forwarding would post the
// emission to the strand with a pointer into its handler, which the spawn's completion may
// free first.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(strand, std::move(op), token);
  co_return co_await std::move(spawned);
}

// Throws operation_aborted when the calling coroutine has been cancelled. Operations run on
// the strand report cancellation as an error code; this turns it back into cancellation.
asio::awaitable<void> rethrow_if_cancelled();

// Opens the connection: TCP to the first of `endpoints` that accepts, TLS with `host` as
// server name and verified name, then the WebSocket upgrade of `target` with `host_header`
// and the Origin header `origin`. Runs on the connection's strand. The error is the
// underlying error text.
asio::awaitable<std::optional<std::string>> open_connection(std::shared_ptr<Connection> conn,
                                                            std::vector<asio::ip::tcp::endpoint> endpoints,
                                                            std::string host, std::string host_header,
                                                            std::string target, std::string origin);

// Reads one whole message and sends what it got to `out`. Runs on the strand.
asio::awaitable<void> read_message(std::shared_ptr<Connection> conn, oriel_core::sync::oneshot::Sender<ReadResult> out);

// Writes `bytes` as one binary message; the error is the WebSocket layer's text. Runs on
// the strand.
asio::awaitable<std::optional<std::string>> write_message(std::shared_ptr<Connection> conn,
                                                          oriel_core::SharedBytes bytes);

// Sends a close frame with code 1000 and no reason and waits (bounded) for the closing
// handshake; failures are ignored. Runs on the strand.
asio::awaitable<void> close_connection(std::shared_ptr<Connection> conn);

}  // namespace oriel_ws_transport::detail
