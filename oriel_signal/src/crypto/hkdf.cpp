/*
 * Expands key material with HKDF over HMAC-SHA256, and yields a 24-bit hash for a phone string,
 * either computed through MD5 or parsed from base64. Both hash functions pack their three bytes in
 * the same order, so a computed value can be compared with a parsed one. The HKDF steps feed their
 * inputs to hmac_sha256_parts as separate views, which spares joining them in a buffer.
 */
#include "oriel_signal/crypto/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "evp.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto {

std::expected<void, CryptoError> hkdf_sha256_into(ByteView input_key_material,
                                                  std::optional<ByteView> salt, ByteView info,
                                                  MutableByteView out) {
  if (out.size() > 255 * 32) return std::unexpected(CryptoError::InvalidHkdfLength);
  if (out.empty()) return {};
  static constexpr std::uint8_t kZeroSalt[32] = {};
  const ByteView salt_bytes = salt ? *salt : ByteView(kZeroSalt);
  const ByteView extract_parts[] = {input_key_material};
  Mac32 prk = hmac_sha256_parts(salt_bytes, extract_parts);

  Mac32 t{};
  std::size_t written = 0;
  // The limit of 255 * 32 = 8160 bytes keeps this one-byte counter from repeating: block 255 fills
  // the last bytes, and the wrap to 0 comes just as the loop ends. A 40-byte output takes two
  // rounds, of 32 and 8 bytes.
  for (std::uint8_t i = 1; written < out.size(); ++i) {
    const std::uint8_t counter[1] = {i};
    const ByteView previous = i == 1 ? ByteView() : ByteView(t);
    const ByteView parts[] = {previous, info, counter};
    t = hmac_sha256_parts(prk, parts);
    const std::size_t take = std::min<std::size_t>(32, out.size() - written);
    std::memcpy(out.data() + written, t.data(), take);
    written += take;
  }
  secure_zero(prk);
  secure_zero(t);
  return {};
}

namespace {
constexpr std::uint8_t kContactHashSuffix[12] = {0x57, 0x41, 0x5F, 0x41, 0x44, 0x44,
                                                  0x5F, 0x4E, 0x4F, 0x54, 0x49, 0x46};
}

std::uint32_t contact_notification_hash(std::string_view phone) {
  Bytes input(phone.begin(), phone.end());
  input.insert(input.end(), std::begin(kContactHashSuffix), std::end(kContactHashSuffix));
  const auto d = md5(input);
  // The first digest byte is the lowest one: 01 02 03 gives 0x030201.
  return d[0] | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16);
}

std::optional<std::uint32_t> parse_contact_notification_hash(std::string_view text) {
  detail::ensure_sodium();
  std::uint8_t b[3];
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a character outside the alphabet without failing, so
  // end must also be compared with the end of the text.
  if (sodium_base642bin(b, sizeof b, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size() || len != 3) {
    return std::nullopt;
  }
  return b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16);
}

}  // namespace oriel_signal::crypto
