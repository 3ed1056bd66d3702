#pragma once
// The service stand-in: a TLS WebSocket server on 127.0.0.1 that speaks the service's side
// of the chat connection. Each connection gets a StandInConnection (connection header,
// Noise responder for XX, IK and the XX fallback, encrypted node frames). Its certificate
// chain is issued by a test PKI whose root it installs as the client's trusted root while
// it lives (process-wide, so one stand-in at a time). Test-only; never linked into the
// program.
//
// Typical use: construct it, point WebSocketTransportSettings at url() with
// ca_bundle_path = ca_file(), connect, then wait_for_connection() and script the answers
// through set_node_handler() or StandInConnection::push_node().

#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_standin/standin_connection.hpp"
#include "oriel_standin/ws_server.hpp"

namespace oriel_standin {

class ServiceStandIn {
 public:
  // With options.record_messages false, connections count the nodes they receive without
  // keeping them (for long runs).
  explicit ServiceStandIn(WsServerOptions options = {});
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // The answer to every node any connection receives (default: none). It may be set while
  // connections run: a node being answered keeps the parts it started with.
  void set_node_handler(StandInConnection::NodeHandler handler);

  // A part of the service (an iq namespace, a notification source): it answers the nodes
  // it handles and returns none for the rest. Services are asked in the order they were
  // added, before the node handler; the first that handles a node answers it. One added
  // while connections run answers the nodes that arrive after it.
  using Service =
      std::function<std::optional<std::vector<oriel_binary::Node>>(StandInConnection&, const oriel_binary::Node&)>;
  void add_service(Service service);

  // Connections opened from now on answer the client hello with `message` (see
  // StandInConnection::answer_hello_with); none restores the responder's answers.
  void set_hello_answer(std::optional<std::vector<std::uint8_t>> message);

  // Connections opened from now on send `answer` as soon as their handshake completes: the
  // login answer (see login_success / login_failure in service_nodes.hpp); none sends
  // nothing.
  void set_login_answer(std::optional<oriel_binary::Node> answer);

  // The WebSocket URL, the CA file for the client's bundle setting, the server below.
  std::string url() const { return server_.url(); }
  std::string ca_file() const { return server_.ca_file(); }
  WsServer& server() { return server_; }

  // The Noise identity: the server's static public key (the leaf key a client caches for
  // IK), the encoded chain it sends in a full hello (both certificates valid from an hour
  // ago for two days, so a client may use it for IK), and the PKI that signed it.
  const oriel_noise::Key32& server_static_public() const;
  const oriel_noise::Bytes& cert_chain() const { return chain_; }
  const oriel_noise::testing::TestPki& pki() const { return pki_; }

  // The stand-in side of connection `index` once its first message arrived; none after
  // kWaitLimit.
  std::shared_ptr<StandInConnection> wait_for_connection(std::size_t index = 0) const;

  // Stops the server below (WsServer::stop): no service or handler runs once it returns,
  // so what they use may go. A fixture whose services go before the stand-in (members of a
  // derived fixture) stops it in its TearDown. The destructor does the same.
  void stop() { server_.stop(); }

 private:
  oriel_noise::testing::TestPki pki_;
  oriel_signal::KeyPair static_keys_;
  oriel_noise::Bytes chain_;
  oriel_noise::testing::ScopedTrustedRoot trusted_root_;
  // What answers a node: the services in order, then the handler. Replaced whole under m_
  // (the server thread answers with the copy it took).
  struct Answerers {
    std::vector<Service> services;
    StandInConnection::NodeHandler handler;
  };
  std::shared_ptr<const Answerers> answerers() const;
  bool keep_nodes_;
  mutable std::mutex m_;
  std::shared_ptr<const Answerers> answerers_ = std::make_shared<const Answerers>();  // under m_
  std::optional<std::vector<std::uint8_t>> hello_answer_;
  std::optional<oriel_binary::Node> login_answer_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<StandInConnection>> connections_;  // by WebSocket index
  WsServer server_;  // last: its thread stops before the rest goes
};

}  // namespace oriel_standin
