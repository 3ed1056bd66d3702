#pragma once

// Test access to a NoiseSocket started at a chosen write counter (the counter's limit is
// reached without sending four billion frames first).

#include <cstdint>
#include <memory>
#include <utility>

#include "oriel/socket/noise_socket.hpp"

namespace oriel::testing {

class NoiseSocketPeer {
 public:
  // As NoiseSocket::with_stats, with the write counter starting at `write_counter`.
  static std::shared_ptr<socket::NoiseSocket> with_write_counter(
      std::shared_ptr<oriel_core::runtime::Runtime> runtime, std::shared_ptr<oriel_core::net::Transport> transport,
      oriel_noise::NoiseCipher write_cipher, oriel_noise::NoiseCipher read_cipher,
      std::shared_ptr<oriel_core::stats::SessionStats> stats, std::uint32_t write_counter) {
    return socket::NoiseSocket::start(std::move(runtime), std::move(transport), std::move(write_cipher),
                                      std::move(read_cipher), std::move(stats), write_counter);
  }
};

}  // namespace oriel::testing
