#pragma once

// A test-only sealer, the inverse of the add-on and bot-reply ciphers, checked against
// fixed answers in addon_cipher_test.cpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addon/addon_cipher.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel::addon::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> gcm_seal(const Key32& key, ByteSpan iv, ByteSpan aad, ByteSpan plain) {
  oriel_signal::crypto::Nonce12 nonce{};
  std::copy_n(iv.begin(), nonce.size(), nonce.begin());
  std::vector<std::uint8_t> out;
  (void)oriel_signal::crypto::provider().aes_256_gcm_encrypt(key, nonce, aad, plain, out);
  return out;
}

inline std::vector<std::uint8_t> seal_addon(ByteSpan secret, ByteSpan iv, const AddonContext& ctx, ByteSpan plain) {
  auto key = secret_enc_addon::derive_use_case_secret(secret, ctx);
  auto aad = secret_enc_addon::build_aad(ctx);
  return gcm_seal(*key, iv, aad, plain);
}

inline std::vector<std::uint8_t> seal_bot(ByteSpan secret, ByteSpan iv, const bot_message::BotMessageContext& ctx,
                                          ByteSpan plain) {
  Key32 first{};
  static constexpr std::string_view kLabel = "Bot Message";
  (void)oriel_signal::crypto::hkdf_sha256_into(
      secret, std::nullopt, std::span(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()), first);
  auto key = bot_message::derive_per_message_key(first, ctx);
  auto aad = bot_message::build_aad(ctx);
  return gcm_seal(key, iv, aad, plain);
}

inline std::vector<std::uint8_t> test_secret() {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}
inline std::vector<std::uint8_t> test_iv() {
  std::vector<std::uint8_t> v(12);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(0xA0 + i);
  return v;
}

}  // namespace oriel::addon::testing
