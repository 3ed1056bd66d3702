#pragma once
// A TLS WebSocket server on 127.0.0.1 for tests, on a thread of its own: it accepts
// connections on an ephemeral port, records each upgrade request, answers it (101, or the
// status a test asks for), and hands every binary message to an optional handler. The
// service stand-in runs on it; transport tests use it directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <utility>
#include <vector>

#include "oriel_standin/test_ca.hpp"
#include "oriel_standin/ws_server_connection.hpp"

namespace oriel_standin {

struct WsServerOptions {
  // Names the server certificate is issued for.
  std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
  // The CA that issues it; none means the server makes its own. Must outlive the server.
  const TestCa* ca = nullptr;
  // The status of the answer to an upgrade; anything but 101 refuses it (then closes).
  unsigned upgrade_status = 101;
  // Whether connections keep the messages they receive (received()); a handler still sees
  // every message either way.
  bool record_messages = true;
  // Answers a plain HTTPS request (one that asks for no WebSocket upgrade) with a status and
  // a body, given its target; the connection then closes. Such requests are not recorded as
  // connections. Unset, every request is taken as an upgrade. Runs on the server's thread.
  std::function<std::pair<unsigned, std::string>(const std::string& target)> http_handler;
};

class WsServer {
 public:
  // Called on the server's thread with each binary message, after it was recorded.
  using MessageHandler = std::function<void(WsServerConnection&, std::vector<std::uint8_t>)>;
  // Called on the server's thread with each new connection, before its first message.
  using ConnectionHandler = std::function<void(const std::shared_ptr<WsServerConnection>&)>;

  explicit WsServer(WsServerOptions options = {});
  // Stops the server (stop()).
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Any thread; a connection keeps the handlers set when it arrived.
  void set_message_handler(MessageHandler handler);
  void set_connection_handler(ConnectionHandler handler);

  // The next `count` upgrade requests are answered with `status` and closed (a refused
  // connect); later ones follow the options again. Any thread.
  void refuse_upgrades(std::size_t count, unsigned status = 503);

  std::uint16_t port() const;
  // "wss://127.0.0.1:{port}{path}".
  std::string url(const std::string& path = "/ws/chat") const;
  // The PEM file of the CA behind the server's certificate.
  std::string ca_file() const;

  // The connection with this index once its upgrade request has been read; none after
  // kWaitLimit.
  std::shared_ptr<WsServerConnection> wait_for_connection(std::size_t index = 0) const;
  std::size_t connection_count() const;

  // Joins the server's thread, then closes the listening socket and every connection: no
  // handler runs once it returns. What the connections recorded stays readable; what is
  // sent through them later goes nowhere. Call it from a thread other than the server's;
  // a second call does nothing.
  void stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace oriel_standin
