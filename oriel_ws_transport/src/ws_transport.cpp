/*
 * Implements the two halves of an open connection: the transport sends and disconnects, and a
 * separate reader task turns incoming messages into events. Writers take turns on the sink's lock,
 * and stream operations are handed to the connection's strand. Disconnecting, or destroying the
 * transport, changes the shutdown watch and so stops the reader. The socket is closed once both
 * halves have released their sides, and the reader finishes by queueing Disconnected.
 */
#include "ws_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel_ws_transport::detail {
namespace {

using oriel_core::net::DisconnectReason;
using oriel_core::net::TransportEvent;

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = oriel_core::log::logger("oriel_ws_transport");
  return logger;
}

}  // namespace

// conn_ is kept apart from the writer so that disconnect can inspect the stream without the lock,
// and even after the writer has been taken.
WsTransport::WsTransport(std::shared_ptr<Connection> conn, ConnectionSide writer, ShutdownWatchSender shutdown)
    : conn_(std::move(conn)), sink_(std::make_shared<Sink>()), shutdown_(std::move(shutdown)) {
  sink_->writer.emplace(std::move(writer));
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> WsTransport::send(oriel_core::SharedBytes bytes) {
  std::shared_ptr<Sink> sink = sink_;
  std::optional<std::expected<void, oriel_core::Error>> out;
  // Held across the whole write, because the stream allows one message write at a time and a long
  // message goes out in several frames.
  auto guard = co_await sink->mutex.lock();
  if (!sink->writer) {
    out.emplace(std::unexpected(oriel_core::Error("Socket is closed")));
  } else {
    log()->debug("--> Sending {} bytes", bytes.size());
    std::shared_ptr<Connection> conn = sink->writer->connection();
    auto write = write_message(conn, std::move(bytes));
    auto failure = co_await on_strand(conn->strand, std::move(write));
    // write_message reports a cancelled write as ordinary error text, so cancellation is rethrown
    // before that text can become a send error.
    co_await rethrow_if_cancelled();
    if (failure) {
      out.emplace(std::unexpected(oriel_core::Error(fmt::format("WebSocket send error: {}", *failure))));
    } else {
      out.emplace();
    }
  }
  guard.unlock();
  co_return std::move(*out);
}

boost::asio::awaitable<void> WsTransport::disconnect() {
  // When the peer's close frame has already arrived (a send failing on a closing connection
  // leads here), the reader is left to report that close instead of an unknown end.
  std::shared_ptr<Connection> conn = conn_;
  // The close reason belongs to the stream, so it is read on the strand, where the reader may be
  // updating it.
  auto peer_closing = [conn]() -> boost::asio::awaitable<bool> {
    co_return conn->ws.reason().code != boost::beast::websocket::close_code::none;
  };
  auto check = peer_closing();
  const bool peer_closed = co_await on_strand(conn->strand, std::move(check));
  // Else signal before taking the lock: the reader stops even while a send holds it.
  if (!peer_closed) shutdown_.set(true);
  std::shared_ptr<Sink> sink = sink_;
  auto guard = co_await sink->mutex.lock();
  // Emptying the slot under the lock makes later sends fail with "Socket is closed" and a second
  // disconnect skip the closing handshake.
  std::optional<ConnectionSide> writer = std::exchange(sink->writer, std::nullopt);
  if (writer) {
    std::shared_ptr<Connection> conn = writer->connection();
    auto close = close_connection(conn);
    co_await on_strand(conn->strand, std::move(close));
    // Released only after the handshake: if the reader's side is already gone, this is the last
    // one and closes the socket.
    writer.reset();
  }
  guard.unlock();
}

oriel_core::net::TransportResourceReport WsTransport::resource_report() const {
  return {16'384, 16'384, 32'768};
}

oriel_core::runtime::Task read_pump(ConnectionSide reader, oriel_core::net::TransportEventSender events,
                                    ShutdownWatchReceiver shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Kind = ReadResult::Kind;
  // Keeps its default value when the watch or a lost event receiver ends the loop; the other exits
  // fill it in.
  DisconnectReason reason;
  std::shared_ptr<Connection> conn = reader.connection();
  bool running = true;
  while (running) {
    if (shutdown.has_changed()) break;
    // Each read gets its own oneshot channel, so losing the race abandons only the wait for the
    // result and does not cancel the read on the stream.
    auto channel = oriel_core::sync::oneshot::channel<ReadResult>();
    auto read = read_message(conn, std::move(channel.first));
    boost::asio::co_spawn(conn->strand, std::move(read), boost::asio::detached);
    // A read left pending here when the watch fires completes once the connection closes.
    auto race = shutdown.changed() || channel.second.recv();
    auto raced = co_await std::move(race);
    // The second test covers a watch that fires just after the read has won: shutdown takes
    // precedence and the result is discarded, even a close frame.
    if (raced.index() == 0 || shutdown.has_changed()) break;
    auto& received = std::get<1>(raced);
    // No value means the read finished without sending a result.
    if (!received) {
      reason.value = DisconnectReason::ReadError{"read task ended"};
      break;
    }
    ReadResult result = std::move(*received);
    switch (result.kind) {
      case Kind::Binary: {
        log()->debug("<-- Received WebSocket data: {} bytes", result.bytes.size());
        TransportEvent event{TransportEvent::DataReceived{oriel_core::SharedBytes::from_vector(std::move(result.bytes))}};
        // On failure the event comes back inside the error, so a full queue can be retried below
        // with the same event.
        auto tried = events.try_send(std::move(event));
        // This break leaves the switch, not the loop, so reading goes on.
        if (tried) break;
        if (tried.error().kind == oriel_core::sync::mpsc::TrySendError<TransportEvent>::Kind::Closed) {
          log()->warn("Event receiver dropped");
          running = false;
          break;
        }
        // The queue is full: wait for room unless the watch fires first (the event is then
        // dropped).
        auto wait = shutdown.changed() || events.send(std::move(tried.error().value));
        // No new read starts during this wait, so a slow consumer holds back the peer instead of
        // growing memory.
        auto waited = co_await std::move(wait);
        if (waited.index() == 0) {
          running = false;
        } else if (!std::get<1>(waited)) {
          log()->warn("Event receiver dropped");
          running = false;
        }
        break;
      }
      // A non-binary message is dropped without an event, and the next read follows.
      case Kind::Other:
        break;
      case Kind::Close: {
        // A close frame that carried no code arrives here as 1005, set by read_message.
        reason.value = DisconnectReason::ServerClose{result.code, std::move(result.text)};
        log()->debug("Received close frame: {}", reason.to_string());
        running = false;
        break;
      }
      case Kind::End:
        reason.value = DisconnectReason::StreamEnded{};
        log()->debug("WebSocket stream ended");
        running = false;
        break;
      case Kind::Error:
        reason.value = DisconnectReason::ReadError{std::move(result.text)};
        // The text was moved into the reason, so it is logged from there.
        log()->warn("WebSocket read error: {}", std::get<DisconnectReason::ReadError>(reason.value).text);
        running = false;
        break;
    }
  }
  // The reading side goes first: the connection closes once the writer is gone too, even
  // while Disconnected waits for room.
  reader.release();
  TransportEvent last{TransportEvent::Disconnected{std::move(reason)}};
  // Waits for room, so a full queue delays Disconnected instead of losing it; if the receiver is
  // gone, nobody is left to tell.
  auto sent = co_await events.send(std::move(last));
  (void)sent;
}

}  // namespace oriel_ws_transport::detail
