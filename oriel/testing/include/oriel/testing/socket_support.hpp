#pragma once

// Helpers for socket tests: transport ciphers from fixed keys, a runtime wrapper that counts
// (or refuses) blocking work, and the server's reading of the client's frames.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "oriel/testing/memory_transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_noise/noise_state.hpp"

namespace oriel::testing {

// A transport cipher whose key is 32 bytes of `seed`; equal seeds give matching ciphers.
oriel_noise::NoiseCipher cipher_for_seed(std::uint8_t seed);

// Forwards to `inner`, counting spawn_blocking calls; with refuse_blocking set, drops the
// closure unrun instead (as a runtime shutting down does).
class CountingRuntime final : public oriel_core::runtime::Runtime {
 public:
  explicit CountingRuntime(std::shared_ptr<oriel_core::runtime::Runtime> inner) : inner_(std::move(inner)) {}
  oriel_core::runtime::AbortHandle spawn(oriel_core::runtime::Task f) override { return inner_->spawn(std::move(f)); }
  void spawn_detached(oriel_core::runtime::Task f) override { inner_->spawn_detached(std::move(f)); }
  oriel_core::runtime::Task sleep(oriel_core::Duration d) override { return inner_->sleep(d); }
  oriel_core::runtime::Task spawn_blocking(oriel_core::runtime::BlockingClosure c) override;
  std::optional<oriel_core::runtime::Task> yield_now() override { return inner_->yield_now(); }

  std::atomic<int> blocking_calls{0};
  std::atomic<bool> refuse_blocking{false};

 private:
  std::shared_ptr<oriel_core::runtime::Runtime> inner_;
};

// Decrypts the frames of client writes in order with one cipher and a running counter.
class FrameReader {
 public:
  explicit FrameReader(oriel_noise::NoiseCipher cipher, std::uint32_t counter = 0)
      : cipher_(std::move(cipher)), counter_(counter) {}
  // Every complete frame of `write`, decrypted; an error names the first that failed.
  std::expected<std::vector<oriel_noise::Bytes>, std::string> read(const oriel_noise::Bytes& write);
  // All writes the server end holds now.
  std::expected<std::vector<oriel_noise::Bytes>, std::string> read_all(MemoryServerEnd& end);
  std::uint32_t counter() const { return counter_; }

 private:
  oriel_noise::NoiseCipher cipher_;
  std::uint32_t counter_;
  oriel_noise::framing::FrameDecoder decoder_;
};

}  // namespace oriel::testing
