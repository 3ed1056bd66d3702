/*
 * Maintains the additive hash that sums up a collection's values. A value MAC is stretched by
 * HKDF-SHA256 to the size of the hash, and the result is added to or subtracted from it in 16-bit
 * lanes. Since lane addition wraps and commutes, values may come in any order, and subtracting a
 * value cancels its earlier addition.
 */
#include "oriel_appstate/lthash.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace oriel_appstate::lthash {

namespace {

// The extract step's HMAC keyed with the 32 zero bytes of salt, its padded key blocks
// already compressed; every expansion starts from a copy.
const crypto_auth_hmacsha256_state& extract_hmac() {
  static const crypto_auth_hmacsha256_state EXTRACT_HMAC = [] {
    crypto_auth_hmacsha256_state st;
    const std::uint8_t zero[32] = {};
    crypto_auth_hmacsha256_init(&st, zero, sizeof zero);
    return st;
  }();
  return EXTRACT_HMAC;
}

constexpr std::string_view kInfo = "DezuzUvu Patch Integrity";

}  // namespace

void hkdf_sha256_into(std::span<const std::uint8_t> input, std::span<const std::uint8_t> info,
                      std::span<std::uint8_t> out) {
  // The block counter is one byte starting at 1, which caps the output at 255 blocks of 32 bytes,
  // or 8160 bytes.
  if (out.size() > 255 * 32) std::abort();
  crypto_auth_hmacsha256_state st = extract_hmac();
  std::uint8_t prk[32];
  crypto_auth_hmacsha256_update(&st, input.data(), input.size());
  crypto_auth_hmacsha256_final(&st, prk);
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, prk, sizeof prk);
  std::uint8_t block[32];
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    // Restoring the keyed state saves rehashing the key pads for each block. From the second block
    // on, the previous block is hashed in first, which chains the output.
    st = keyed;
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block);
    // The last block may be cut: 40 bytes of output take 32 and then 8.
    const std::size_t n = std::min(sizeof block, out.size() - done);
    std::copy_n(block, n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(&keyed, sizeof keyed);
  sodium_memzero(&st, sizeof st);
}

void perform_pointwise_with_overflow(std::span<std::uint8_t> target, std::span<const std::uint8_t> operand,
                                     bool subtract) {
  if (target.size() != operand.size() || target.size() % 2 != 0) std::abort();
  for (std::size_t i = 0; i < target.size(); i += 2) {
    // Lanes are little-endian and wrap modulo 65536: 0xFFFF plus 2 gives 1, and 1 minus 2 gives
    // 0xFFFF.
    const auto a = static_cast<std::uint16_t>(target[i] | target[i + 1] << 8);
    const auto b = static_cast<std::uint16_t>(operand[i] | operand[i + 1] << 8);
    const auto r = static_cast<std::uint16_t>(subtract ? a - b : a + b);
    target[i] = static_cast<std::uint8_t>(r);
    target[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

void apply_value_mac(Hash& hash, std::span<const std::uint8_t> value_mac, bool subtract) {
  Hash expansion;
  hkdf_sha256_into(value_mac, std::span(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()),
                   expansion);
  perform_pointwise_with_overflow(hash, expansion, subtract);
}

}  // namespace oriel_appstate::lthash
