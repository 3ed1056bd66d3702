#pragma once

// ClientFields for tests: the device snapshot, the force-XX counter, the statistics and the
// socket slot as plain members, with the chain commands counted.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "oriel/socket/client_fields.hpp"
#include "oriel/socket/noise_socket.hpp"

namespace oriel::testing {

class FakeClientFields final : public socket::ClientFields {
 public:
  explicit FakeClientFields(socket::HandshakeDevice device) : device_(std::move(device)) {}

  boost::asio::awaitable<socket::HandshakeDevice> handshake_device() override;
  boost::asio::awaitable<void> set_server_cert_chain(oriel_noise::VerifiedCertChain chain) override;
  boost::asio::awaitable<void> clear_server_cert_chain() override;
  std::atomic<std::uint32_t>& force_xx_count() override { return force_xx_; }
  std::shared_ptr<oriel_core::stats::SessionStats> session_stats() override { return stats_; }
  boost::asio::awaitable<std::shared_ptr<socket::NoiseSocket>> noise_socket() override;

  void set_socket(std::shared_ptr<socket::NoiseSocket> socket);
  socket::HandshakeDevice& device() { return device_; }
  const std::shared_ptr<oriel_core::stats::SessionStats>& stats() const { return stats_; }
  std::size_t chain_sets() const { return sets_; }
  std::size_t chain_clears() const { return clears_; }

 private:
  socket::HandshakeDevice device_;
  std::atomic<std::uint32_t> force_xx_{0};
  std::shared_ptr<oriel_core::stats::SessionStats> stats_ = std::make_shared<oriel_core::stats::SessionStats>();
  std::mutex slot_mutex_;
  std::shared_ptr<socket::NoiseSocket> socket_;
  std::size_t sets_ = 0;
  std::size_t clears_ = 0;
};

}  // namespace oriel::testing
