/*
 * Runs a TLS websocket server on a loopback port, with controls for misbehaving on purpose:
 * refusing upgrades, pausing reads, sending raw bytes or cutting the connection. One thread runs
 * the io_context, where accept_loop() starts a serve() coroutine per socket, which then splits
 * into a reader and a writer. Other threads do not touch the stream; WsServerConnection posts
 * actions to that thread and the writer carries them out in order. Results flow back through
 * counters, records and end states that are guarded by a lock and announced by a condition
 * variable.
 */
#include "oriel_standin/ws_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace oriel_standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code inside a tuple instead of throwing, so the
// coroutines below can test it as a value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connection's socket as the TLS layer sees it. Once a write fails (the client is gone),
// this write and every later one report success and send nothing. A failed write would mark
// the websocket stream failed, and its reader would then drop what the client delivered
// before it went; this way the reader takes all of it in and ends at the socket's own read
// error, as a server with separate read and write sides does.
class ClientSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit ClientSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t size = asio::buffer_size(buffers);
          // The executor and the cancellation slot are read before the handler is moved into done.
          // They are bound again further down because the wrapping lambda does not carry them, and
          // without them a cancellation would not reach the write.
          auto executor = asio::get_associated_executor(handler, socket_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = [this, size, handler = std::move(handler)](boost::system::error_code ec,
                                                                  std::size_t n) mutable {
            // An aborted write comes from a cancel or close on this side, so it does not count as
            // the client being gone.
            if (ec && ec != asio::error::operation_aborted) write_failed_ = true;
            if (write_failed_) {
              // The full size is reported so that a composed write sees its buffers as sent: a
              // failed write of 500 bytes reports 500 and the caller moves on.
              ec = {};
              n = size;
            }
            std::move(handler)(ec, n);
          };
          auto bound = asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(done)));
          // A write of nothing completes at once, without touching the socket.
          if (write_failed_) {
            // Going through the socket keeps the completion asynchronous, so the handler is not
            // called from inside the initiating call.
            socket_.async_write_some(asio::const_buffer(), std::move(bound));
          } else {
            socket_.async_write_some(buffers, std::move(bound));
          }
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  bool write_failed_ = false;
};

// The websocket close ends the socket as it would a bare one.
template <typename Handler>
void async_teardown(beast::role_type role, ClientSocket& socket, Handler&& handler) {
  // Found by argument-dependent lookup, so the overload has to stay in the namespace of
  // ClientSocket.
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<asio::ssl::stream<ClientSocket>>;

websocket::ping_data ping_payload(const std::string& text) {
  websocket::ping_data out;
  // A control frame carries at most 125 bytes, so a text of 200 is cut to its first 125.
  out.assign(text.data(), std::min<std::size_t>(text.size(), out.max_size()));
  return out;
}
}  // namespace

// Header names are compared without regard to case, and the first match wins if a name occurs
// twice. nullopt means absent, as opposed to present but empty.
std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == wanted) return v;
  }
  return std::nullopt;
}

// One command for a connection. The kind decides which fields count: bytes for Binary and Raw,
// text for Text, Ping, Pong and the reason of Close, code for Close, and length for FrameHeader.
struct WsServerConnection::Action {
  enum class Kind { Binary, Text, Ping, Pong, Close, CloseEmpty, EndStream, DropTcp, Raw, FrameHeader, Stall, Resume };
  Kind kind;
  std::vector<std::uint8_t> bytes;
  std::string text;
  std::uint16_t code = 0;
  std::uint64_t length = 0;
};

// The server-thread side of one connection: the stream, the queue of actions and the two
// coroutines (reader and writer) that use them. Touched on the server's thread only.
class WsServerConnection::Impl {
 public:
  Impl(tcp::socket socket, asio::ssl::context& tls)
      : ws(std::move(socket), tls), wake(ws.get_executor()), resume_timer(ws.get_executor()) {}

  WsStream ws;
  std::deque<Action> queue;
  // Serves as a wake-up signal and not as a clock: the writer waits on it with no real expiry, and
  // push() cancels that wait when there is work.
  asio::steady_timer wake;
  // The same kind of signal for a stalled reader, cancelled by Resume.
  asio::steady_timer resume_timer;
  bool stalled = false;
  bool finished = false;  // no more reads or writes
  bool ending = false;    // the writer takes the stream down; the reader stays quiet

  // Ends the TCP connection without a websocket close frame or a TLS shutdown. Errors are ignored,
  // so closing twice does no harm.
  void close_socket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
};

WsServerConnection::WsServerConnection(std::size_t index, UpgradeRequest request, std::shared_ptr<Impl> impl,
                                       bool record)
    : index_(index), request_(std::move(request)), impl_(std::move(impl)), record_(record) {}

WsServerConnection::~WsServerConnection() = default;

// Callable from any thread, the server's included. The action is posted to the server's thread,
// and the captured pointer keeps the stream alive until it has run there.
void WsServerConnection::push(Action action) {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(m_);
    impl = impl_;
  }
  // Once the server has stopped, impl_ is empty and further actions are dropped.
  if (!impl) return;
  asio::post(impl->ws.get_executor(), [impl, action = std::move(action)]() mutable {
    // Resume and Stall act here instead of joining the queue, so they take effect even while the
    // writer is busy with a long write.
    if (action.kind == Action::Kind::Resume) {
      impl->stalled = false;
      impl->resume_timer.cancel();
      return;
    }
    if (action.kind == Action::Kind::Stall) {
      impl->stalled = true;
      return;
    }
    impl->queue.push_back(std::move(action));
    // If the writer is not waiting, the cancel does nothing, and the writer finds the action when
    // it next checks the queue. Both run on one thread, so no wake-up gets lost in between.
    impl->wake.cancel();
  });
}

void WsServerConnection::send_binary(std::vector<std::uint8_t> bytes) {
  push(Action{Action::Kind::Binary, std::move(bytes), {}, 0, 0});
}
void WsServerConnection::send_text(std::string text) { push(Action{Action::Kind::Text, {}, std::move(text), 0, 0}); }
void WsServerConnection::send_ping(std::string payload) {
  push(Action{Action::Kind::Ping, {}, std::move(payload), 0, 0});
}
void WsServerConnection::send_pong(std::string payload) {
  push(Action{Action::Kind::Pong, {}, std::move(payload), 0, 0});
}
void WsServerConnection::close(std::uint16_t code, std::string reason) {
  push(Action{Action::Kind::Close, {}, std::move(reason), code, 0});
}
void WsServerConnection::close_without_payload() { push(Action{Action::Kind::CloseEmpty, {}, {}, 0, 0}); }
void WsServerConnection::end_stream() { push(Action{Action::Kind::EndStream, {}, {}, 0, 0}); }
void WsServerConnection::drop_tcp() { push(Action{Action::Kind::DropTcp, {}, {}, 0, 0}); }
void WsServerConnection::send_raw(std::vector<std::uint8_t> bytes) {
  push(Action{Action::Kind::Raw, std::move(bytes), {}, 0, 0});
}
void WsServerConnection::send_frame_header(std::uint64_t length) {
  push(Action{Action::Kind::FrameHeader, {}, {}, 0, length});
}
void WsServerConnection::stall() { push(Action{Action::Kind::Stall, {}, {}, 0, 0}); }
void WsServerConnection::resume() { push(Action{Action::Kind::Resume, {}, {}, 0, 0}); }

std::vector<std::vector<std::uint8_t>> WsServerConnection::received() const {
  std::lock_guard lk(m_);
  return received_;
}

std::size_t WsServerConnection::received_count() const {
  std::lock_guard lk(m_);
  return received_count_;
}

// Counts binary messages, whether or not they are recorded. Returns false if the time limit passes
// first.
bool WsServerConnection::wait_for_messages(std::size_t n) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return received_count_ >= n; });
}

// nullopt means that no end was seen within the time limit, not that the connection ended without
// a reason.
std::optional<ClientEnd> WsServerConnection::wait_for_end() const {
  std::unique_lock lk(m_);
  if (!cv_.wait_for(lk, kWaitLimit, [&] { return end_.has_value(); })) return std::nullopt;
  return end_;
}

bool WsServerConnection::ended() const {
  std::lock_guard lk(m_);
  return end_.has_value();
}

std::uint64_t WsServerConnection::received_bytes() const {
  std::lock_guard lk(m_);
  return received_bytes_;
}

void WsServerConnection::on_message_counted(std::size_t size) {
  std::lock_guard lk(m_);
  ++received_count_;
  received_bytes_ += size;
  cv_.notify_all();
}

void WsServerConnection::on_message(std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(m_);
  ++received_count_;
  // The size has to be read before bytes is moved into the record.
  received_bytes_ += bytes.size();
  if (record_) received_.push_back(std::move(bytes));
  cv_.notify_all();
}

void WsServerConnection::on_end(ClientEnd end) {
  std::lock_guard lk(m_);
  // The first recorded end stays; later reports do not replace it.
  if (!end_) end_ = std::move(end);
  cv_.notify_all();
}

class WsServer::Impl {
 public:
  // Upgrades still to refuse, and with which status (WsServer::refuse_upgrades).
  std::atomic<std::size_t> refusals{0};
  std::atomic<unsigned> refusal_status{503};

  explicit Impl(WsServerOptions opts) : options(std::move(opts)), tls(asio::ssl::context::tls_server), acceptor(std::in_place, io) {
    const TestCa* issuer = options.ca;
    if (issuer == nullptr) {
      // The private CA is kept as a member because its destructor deletes the folder that ca_file
      // points into. A CA passed in through the options is borrowed, so its owner must keep it for
      // as long as clients read that file.
      own_ca = std::make_unique<TestCa>();
      issuer = own_ca.get();
    }
    ca_file = issuer->ca_file().string();
    ServerIdentity id = issuer->issue_server(options.certificate_names);
    tls.use_certificate_chain(asio::buffer(id.certificate_pem));
    tls.use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
    // Port 0 lets the system choose a free port, so several servers can run side by side; the
    // chosen number is read back below.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    // Listening starts here, before the thread runs, so an early client waits in the backlog
    // instead of being refused.
    acceptor->listen();
    port = acceptor->local_endpoint().port();
  }

  // Coroutine frames still parked in the io_context go with it, after everything they use
  // from here has been shut.
  ~Impl() {
    connections.clear();
    acceptor.reset();
  }

  void start() {
    // Spawned before the thread starts, because io.run() returns at once when there is no work.
    asio::co_spawn(io, accept_loop(this), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    // A second call does nothing, so an explicit stop() followed by the destructor is fine. It
    // must not run on the server's own thread, for instance from a handler, because it joins that
    // thread.
    if (stopped) return;
    stopped = true;
    io.stop();
    if (thread.joinable()) thread.join();
    // The thread is gone, so its sockets are shut from here; the coroutine frames parked on
    // them go with the io_context.
    boost::system::error_code ignored;
    acceptor->close(ignored);
    std::vector<std::shared_ptr<WsServerConnection>> all;
    {
      std::lock_guard lk(m);
      // The list is copied so that the server's lock is not held while the locks of the
      // connections are taken.
      all = connections;
    }
    for (auto& c : all) {
      std::lock_guard lk(c->m_);
      if (c->impl_) c->impl_->close_socket();
      // From here on push() finds no stream and drops its actions, while recorded messages and
      // ends stay readable.
      c->impl_.reset();
    }
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto accepted = co_await self->acceptor->async_accept(kTuple);
      // An accept error, such as the acceptor being closed, ends the loop.
      if (std::get<0>(accepted)) break;
      asio::co_spawn(self->io, serve(self, std::move(std::get<1>(accepted))), asio::detached);
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket) {
    // Small frames go out at once, as the service's would (no wait for a delayed ack).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn_impl = std::make_shared<WsServerConnection::Impl>(std::move(socket), self->tls);
    auto& ws = conn_impl->ws;
    auto shaken = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    // A client that fails the TLS handshake, or leaves before its request is read, gets no entry,
    // so connection indexes count the requests that were read in full.
    if (std::get<0>(shaken)) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto read = co_await http::async_read(ws.next_layer(), buffer, req, kTuple);
    if (std::get<0>(read)) co_return;
    // Plain requests are answered here only if a handler is set, and they are not listed as
    // connections. Without one they go on below, where the websocket accept turns them down.
    if (self->options.http_handler && !websocket::is_upgrade(req)) {
      auto [status, body] = self->options.http_handler(std::string(req.target()));
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "application/javascript");
      res.set(http::field::connection, "close");
      res.body() = std::move(body);
      res.prepare_payload();
      auto wrote = co_await http::async_write(ws.next_layer(), res, kTuple);
      if (!std::get<0>(wrote)) {
        // Sends the TLS closing alert, which lets the client tell a complete response from one
        // that was cut off.
        auto shut = co_await ws.next_layer().async_shutdown(kTuple);
        (void)shut;
      }
      conn_impl->close_socket();
      co_return;
    }

    UpgradeRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::shared_ptr<WsServerConnection> conn;
    // The handlers as they stand when the connection arrives, read under the lock their
    // setters write under (a test may set them while the server thread already runs).
    ConnectionHandler on_connection;
    MessageHandler on_message;
    {
      std::lock_guard lk(self->m);
      // The index is the list size, taken under the same lock as the insertion, so it equals the
      // connection's position.
      conn.reset(new WsServerConnection(self->connections.size(), std::move(record), conn_impl,
                                        self->options.record_messages));
      self->connections.push_back(conn);
      on_connection = self->on_connection;
      on_message = self->on_message;
    }
    self->cv.notify_all();
    // Runs without the lock and before the upgrade is answered, so it also sees connections that
    // are then refused. Messages it sends stay queued until the writer starts, and whatever it
    // registers is in place before the first message is read.
    if (on_connection) on_connection(conn);

    unsigned status = self->options.upgrade_status;
    for (std::size_t left = self->refusals.load(); left > 0;) {
      // Takes one refusal without letting the count fall below zero. If the count changed
      // meanwhile, the exchange fails and reloads left, and the loop tries again until it succeeds
      // or finds 0. With a count of 2, two upgrades are refused and the next gets the configured
      // status.
      if (self->refusals.compare_exchange_weak(left, left - 1)) {
        status = self->refusal_status.load();
        break;
      }
    }
    // 101 is the HTTP status for switching protocols; any other value is sent as a plain response
    // and recorded as the end.
    if (status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::connection, "close");
      res.body() = "upgrade refused";
      res.prepare_payload();
      auto wrote = co_await http::async_write(ws.next_layer(), res, kTuple);
      (void)wrote;
      conn_impl->close_socket();
      conn->on_end(ClientEnd{false, 0, {}, "upgrade refused"});
      co_return;
    }
    // Allows messages up to 128 MiB, which is 134217728 bytes.
    ws.read_message_max(128ull << 20);
    auto accepted = co_await ws.async_accept(req, kTuple);
    if (std::get<0>(accepted)) {
      conn->on_end(ClientEnd{false, 0, {}, std::get<0>(accepted).message()});
      co_return;
    }
    ws.binary(true);
    // The writer runs as its own coroutine so that sending goes on while the reader waits. Both
    // hold the shared stream, so it lasts until the later of them ends.
    asio::co_spawn(self->io, writer(conn_impl), asio::detached);
    co_await reader(conn, conn_impl, std::move(on_message));
  }

  static asio::awaitable<void> reader(std::shared_ptr<WsServerConnection> conn,
                                      std::shared_ptr<WsServerConnection::Impl> c, MessageHandler on_message) {
    for (;;) {
      // Stalling is tested between messages: a read already under way still delivers its message.
      // The loop tests the flag again after waking, since it may have been set anew.
      while (c->stalled) {
        c->resume_timer.expires_at(asio::steady_timer::time_point::max());
        auto waited = co_await c->resume_timer.async_wait(kTuple);
        (void)waited;
      }
      beast::flat_buffer buffer;
      auto got = co_await c->ws.async_read(buffer, kTuple);
      auto ec = std::get<0>(got);
      if (ec && c->ending) break;  // the writer is taking the stream down
      if (ec) {
        // There are three ways to end: a close frame gives code and reason, a plain end of file
        // gives no error text, and anything else gives the error's message.
        ClientEnd end;
        if (ec == websocket::error::closed) {
          end.close_frame = true;
          end.code = static_cast<std::uint16_t>(c->ws.reason().code);
          end.reason = std::string(c->ws.reason().reason.data(), c->ws.reason().reason.size());
        } else if (ec != asio::error::eof) {
          end.error = ec.message();
        }
        conn->on_end(std::move(end));
        // The flag is set before the wake-up, so the writer sees it when it runs and leaves its
        // loop.
        c->finished = true;
        c->wake.cancel();
        break;
      }
      // Text messages are dropped here without being counted, recorded or passed on.
      if (!c->ws.got_binary()) continue;
      auto data = buffer.cdata();
      // With no handler and no recording the size is enough, so large messages are not copied.
      if (!on_message && !conn->record_) {
        conn->on_message_counted(data.size());
        continue;
      }
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                      static_cast<const std::uint8_t*>(data.data()) + data.size());
      if (on_message) {
        // Counting comes before the handler, so wait_for_messages() may return while the handler
        // for that message is still running.
        if (conn->record_) {
          conn->on_message(bytes);
        } else {
          conn->on_message_counted(bytes.size());
        }
        // Runs on the server's single thread, so a slow handler holds up the other connections
        // too.
        on_message(*conn, std::move(bytes));
      } else {
        conn->on_message(std::move(bytes));
      }
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<WsServerConnection::Impl> c) {
    using Kind = WsServerConnection::Action::Kind;
    while (!c->finished) {
      if (c->queue.empty()) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        auto waited = co_await c->wake.async_wait(kTuple);
        (void)waited;
        continue;
      }
      // The action is moved out of the queue so that its buffers live in this coroutine while a
      // write is pending; push() may change the queue in the meantime.
      WsServerConnection::Action a = std::move(c->queue.front());
      c->queue.pop_front();
      auto& ws = c->ws;
      boost::system::error_code ec;
      switch (a.kind) {
        case Kind::Binary:
          ws.binary(true);
          ec = std::get<0>(co_await ws.async_write(asio::buffer(a.bytes), kTuple));
          break;
        case Kind::Text:
          ws.text(true);
          ec = std::get<0>(co_await ws.async_write(asio::buffer(a.text), kTuple));
          // Binary is the resting mode, so it is restored after a text message.
          ws.binary(true);
          break;
        case Kind::Ping:
          ec = std::get<0>(co_await ws.async_ping(ping_payload(a.text), kTuple));
          break;
        case Kind::Pong:
          ec = std::get<0>(co_await ws.async_pong(ping_payload(a.text), kTuple));
          break;
        case Kind::Close:
          ec = std::get<0>(co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(a.code), a.text), kTuple));
          break;
        case Kind::CloseEmpty:
          ec = std::get<0>(co_await ws.async_close(websocket::close_reason(), kTuple));
          break;
        case Kind::EndStream: {
          // Set before the cancel, so that the reader, whose pending read now fails, knows the
          // cause and leaves without recording an end.
          c->ending = true;
          beast::get_lowest_layer(ws).cancel();
          // The client sees a TLS closing alert but no websocket close frame.
          auto shut = co_await ws.next_layer().async_shutdown(kTuple);
          (void)shut;
          c->close_socket();
          c->finished = true;
          break;
        }
        case Kind::DropTcp:
          // Here ending stays unset, so the reader's failed read is recorded as the connection's
          // end.
          c->close_socket();
          c->finished = true;
          break;
        case Kind::Raw:
          // Written below the websocket layer but inside TLS, so the client decrypts these bytes
          // and has to parse them as frames itself.
          ec = std::get<0>(co_await asio::async_write(ws.next_layer(), asio::buffer(a.bytes), kTuple));
          break;
        case Kind::FrameHeader: {
          // A header for one final binary frame, unmasked as server frames are, where 127
          // announces a 64-bit length. The length follows highest byte first: 258 becomes six zero
          // bytes, then 01 02. No payload is sent with it.
          std::vector<std::uint8_t> header{0x82, 127};
          for (int i = 7; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(a.length >> (8 * i)));
          ec = std::get<0>(co_await asio::async_write(ws.next_layer(), asio::buffer(header), kTuple));
          break;
        }
        // push() handles these two itself, so they do not reach the queue; they are listed to
        // complete the switch.
        case Kind::Stall:
        case Kind::Resume:
          break;
      }
      // After a failed write the writer stops, and what is left in the queue is not sent.
      if (ec) c->finished = true;
    }
  }

  WsServerOptions options;
  std::unique_ptr<TestCa> own_ca;
  std::string ca_file;
  // Declared ahead of the acceptor and therefore destroyed after it, since the acceptor depends on
  // it.
  asio::io_context io;
  asio::ssl::context tls;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;             // stop() ran (it is called from one thread at a time)
  MessageHandler on_message;        // under m
  ConnectionHandler on_connection;  // under m
  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Grows while the server runs and is not trimmed when clients leave, so an index stays valid.
  std::vector<std::shared_ptr<WsServerConnection>> connections;
};

// The thread starts once Impl is fully built, because the coroutines use its members at once.
WsServer::WsServer(WsServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->start(); }

WsServer::~WsServer() { impl_->stop(); }

void WsServer::stop() { impl_->stop(); }

void WsServer::set_message_handler(MessageHandler handler) {
  std::lock_guard lk(impl_->m);
  impl_->on_message = std::move(handler);
}

void WsServer::set_connection_handler(ConnectionHandler handler) {
  std::lock_guard lk(impl_->m);
  impl_->on_connection = std::move(handler);
}

void WsServer::refuse_upgrades(std::size_t count, unsigned status) {
  // The status is stored before the count, so an upgrade that takes one of the new refusals also
  // sees the new status. A new call replaces what was left of the old count.
  impl_->refusal_status.store(status);
  impl_->refusals.store(count);
}

std::uint16_t WsServer::port() const { return impl_->port; }

// The path is appended as it is, so it should begin with a slash.
std::string WsServer::url(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string WsServer::ca_file() const { return impl_->ca_file; }

// Returns as soon as the client's request has been read and listed, which can be before the
// upgrade is accepted or refused. nullptr means that the time limit passed.
std::shared_ptr<WsServerConnection> WsServer::wait_for_connection(std::size_t index) const {
  std::unique_lock lk(impl_->m);
  if (!impl_->cv.wait_for(lk, kWaitLimit, [&] { return impl_->connections.size() > index; })) return nullptr;
  return impl_->connections[index];
}

std::size_t WsServer::connection_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->connections.size();
}

}  // namespace oriel_standin
