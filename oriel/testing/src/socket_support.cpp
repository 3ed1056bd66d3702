#include "oriel/testing/socket_support.hpp"

#include <cstdlib>

#include "oriel_signal/crypto/provider.hpp"

namespace oriel::testing {

namespace {

oriel_core::runtime::Task drop_unrun(oriel_core::runtime::BlockingClosure c) {
  c = nullptr;
  co_return;
}

}  // namespace

oriel_noise::NoiseCipher cipher_for_seed(std::uint8_t seed) {
  oriel_noise::Key32 key;
  key.fill(seed);
  auto aead = oriel_signal::crypto::provider().transport_aead(key);
  if (!aead) std::abort();
  return oriel_noise::NoiseCipher(std::move(*aead));
}

oriel_core::runtime::Task CountingRuntime::spawn_blocking(oriel_core::runtime::BlockingClosure c) {
  ++blocking_calls;
  if (refuse_blocking) return drop_unrun(std::move(c));
  return inner_->spawn_blocking(std::move(c));
}

std::expected<std::vector<oriel_noise::Bytes>, std::string> FrameReader::read(const oriel_noise::Bytes& write) {
  decoder_.feed(write);
  std::vector<oriel_noise::Bytes> out;
  while (auto frame = decoder_.decode_frame()) {
    oriel_noise::Bytes body = frame->to_vec();
    oriel_signal::crypto::VectorGcmBuffer buffer(body);
    auto opened = cipher_.decrypt_in_place(counter_, buffer);
    if (!opened) return std::unexpected("frame with counter " + std::to_string(counter_) + " does not decrypt");
    ++counter_;
    out.push_back(std::move(body));
  }
  return out;
}

std::expected<std::vector<oriel_noise::Bytes>, std::string> FrameReader::read_all(MemoryServerEnd& end) {
  std::vector<oriel_noise::Bytes> out;
  while (auto write = end.try_recv()) {
    auto frames = read(*write);
    if (!frames) return frames;
    for (auto& f : *frames) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace oriel::testing
