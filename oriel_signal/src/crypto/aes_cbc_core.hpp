#pragma once

// AES-256-CBC with PKCS#7 padding, checked by hand so that a length failure and a padding
// failure stay apart.

#include <optional>

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::crypto::detail {

// (n/16 + 1) * 16.
constexpr std::size_t cbc_padded_size(std::size_t n) { return (n / 16 + 1) * 16; }

// Writes cbc_padded_size(plaintext.size()) ciphertext bytes to `out`.
void cbc_encrypt(const Key32& key, const Iv16& iv, ByteView plaintext, std::uint8_t* out);

// Decrypts `buffer` in place and returns the plaintext length. None for a length that is 0
// or not a multiple of 16 (buffer unchanged) or for bad padding (buffer decrypted).
std::optional<std::size_t> cbc_decrypt_in_place(const Key32& key, const Iv16& iv,
                                                MutableByteView buffer);

}  // namespace oriel_signal::crypto::detail
