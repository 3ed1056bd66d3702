#pragma once

// One-shot digests, PBKDF2, AES-256-CTR with a 128-bit counter, and the system's random
// generator. Stateless; any thread.

#include <cstdint>

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::crypto {

std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
std::array<std::uint8_t, 16> md5(ByteView data);

// PBKDF2 with HMAC-SHA256 (RFC 8018), filling all of `out`.
void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                        MutableByteView out);

// XORs `data` in place with the AES-256-CTR keystream that starts at `counter_block`, the
// whole block read as one 128-bit big-endian number, incremented per block.
void aes_256_ctr128_xor(const Key32& key, const Iv16& counter_block, MutableByteView data);

// Fills `out` from the operating system's cryptographic random generator.
void random_bytes(MutableByteView out);

// Overwrites `bytes` with zeros in a way the compiler keeps.
void secure_zero(MutableByteView bytes);

// Compares two equally long byte strings in constant time; false on different lengths.
bool constant_time_eq(ByteView a, ByteView b);

// A caller-chosen source of random bytes (for key generation and signing nonces).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill_bytes(MutableByteView out) = 0;
};

// RandomSource over random_bytes(); stateless, so one object may serve every thread.
class OsRandom final : public RandomSource {
 public:
  void fill_bytes(MutableByteView out) override { random_bytes(out); }
};

}  // namespace oriel_signal::crypto
