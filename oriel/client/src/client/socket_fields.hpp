#pragma once

// SocketFields: the current connection's slots (the transport, its events, the Noise
// socket) and what the socket layer and the version lookup read of the client. As
// ClientFields it gives the handshake the device record's fields, the force-XX counter and
// the session stats, and encodes every sent node (logged, offered to the sent-node
// waiters); as VersionRecord it reads and stores the app version of the device record.
//
// Owns:      the slots, the sent-node waiters, the session stats.
// Needs:     the persistence manager and the core's force-XX counter, both outliving it.
// Threads:   every call may come from any task of the runtime. The slots are under one
//            mutex: filled together by the connect step, emptied one at a time by the
//            teardown, each taken without any other lock held.
// Lifetime:  a member of the core, made and destroyed with it; handed out as a shared
//            pointer that holds the core.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/node_waiters.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/noise_socket.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/version/version_record.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel_core/stats/session_stats.hpp"

namespace oriel::client {

// A node the client sent, as sent-node waiters receive it.
using SharedSentNode = std::shared_ptr<const oriel_binary::Node>;

class SocketFields final : public socket::ClientFields, public version::VersionRecord {
 public:
  // No I/O.
  SocketFields(std::shared_ptr<store::PersistenceManager> persistence, std::atomic<std::uint32_t>& force_xx);
  SocketFields(const SocketFields&) = delete;
  SocketFields& operator=(const SocketFields&) = delete;

  // ---- ClientFields (the handshake exchange and the frame send) ----
  boost::asio::awaitable<socket::HandshakeDevice> handshake_device() override;
  boost::asio::awaitable<void> set_server_cert_chain(oriel_noise::VerifiedCertChain chain) override;
  boost::asio::awaitable<void> clear_server_cert_chain() override;
  std::atomic<std::uint32_t>& force_xx_count() override { return force_xx_; }
  std::shared_ptr<oriel_core::stats::SessionStats> session_stats() override { return stats_; }
  boost::asio::awaitable<std::shared_ptr<socket::NoiseSocket>> noise_socket() override;
  // Logs the node (target "Client/Send"), offers it to the sent-node waiters, then encodes it.
  oriel_binary::BinaryResult<std::vector<std::uint8_t>> marshal_node_for_send(const oriel_binary::Node& node) override;

  // ---- VersionRecord (the version lookup) ----
  version::StoredVersion stored_version() const override;
  boost::asio::awaitable<void> set_app_version(oriel_core::version::WebClientVersion version) override;

  // ---- The slots ----
  // Fills the three slots at once (the connect step, before the socket is ready).
  void fill(std::shared_ptr<oriel_core::net::Transport> transport, oriel_core::net::TransportEventReceiver events,
            std::shared_ptr<socket::NoiseSocket> socket);
  // New references to the current transport and socket, or null.
  std::shared_ptr<oriel_core::net::Transport> transport() const;
  std::shared_ptr<socket::NoiseSocket> socket() const;
  // The message loop's start: the transport's events taken out of their slot (or none),
  // and the socket, read together.
  std::pair<std::optional<oriel_core::net::TransportEventReceiver>, std::shared_ptr<socket::NoiseSocket>> take_events();
  // The teardown's steps: each empties one slot and hands back what it held.
  std::shared_ptr<oriel_core::net::Transport> take_transport();
  void drop_events();
  std::shared_ptr<socket::NoiseSocket> take_socket();

  NodeWaiterList<SharedSentNode>& sent_node_waiters() { return sent_node_waiters_; }

 private:
  // Set at construction, read only afterwards.
  std::shared_ptr<store::PersistenceManager> persistence_;
  std::atomic<std::uint32_t>& force_xx_;
  std::shared_ptr<oriel_core::stats::SessionStats> stats_ = std::make_shared<oriel_core::stats::SessionStats>();  // atomics

  mutable std::mutex slots_m_;
  std::shared_ptr<oriel_core::net::Transport> transport_;               // under slots_m_
  std::optional<oriel_core::net::TransportEventReceiver> transport_events_;  // under slots_m_
  std::shared_ptr<socket::NoiseSocket> socket_;                         // under slots_m_

  NodeWaiterList<SharedSentNode> sent_node_waiters_;  // guards itself
};

}  // namespace oriel::client
