#pragma once

// Curve25519 keys of the whole client: X25519 agreement and XEd25519 signatures (made
// with a Montgomery-form key, checked against its Montgomery public key, with the Edwards
// sign bit carried in bit 7 of the signature's last byte).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal {

using crypto::ByteView;
using crypto::Bytes;
using crypto::CryptoProviderError;
using crypto::RandomSource;

using Signature = std::array<std::uint8_t, 64>;

// The type of a public key: one kind, type byte 5, text "Djb".
enum class KeyType : std::uint8_t { Djb = 5 };
std::string_view key_type_name(KeyType type);

// Parse and agreement error of curve keys.
class CurveError {
 public:
  enum class Kind : std::uint8_t { NoKeyTypeIdentifier, BadKeyType, BadKeyLength, AgreementFailed };

  static CurveError no_key_type_identifier() { return CurveError(Kind::NoKeyTypeIdentifier); }
  static CurveError bad_key_type(std::uint8_t byte) {
    CurveError e(Kind::BadKeyType);
    e.type_byte_ = byte;
    return e;
  }
  static CurveError bad_key_length(KeyType type, std::size_t length) {
    CurveError e(Kind::BadKeyLength);
    e.key_type_ = type;
    e.length_ = length;
    return e;
  }
  static CurveError agreement_failed(CryptoProviderError source) {
    CurveError e(Kind::AgreementFailed);
    e.provider_error_ = source;
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint8_t type_byte() const { return type_byte_; }
  KeyType key_type() const { return key_type_; }
  std::size_t length() const { return length_; }
  // AgreementFailed: the provider's error, which is also the source error.
  std::optional<CryptoProviderError> source() const {
    if (kind_ == Kind::AgreementFailed) return provider_error_;
    return std::nullopt;
  }

  // "no key type identifier", "bad key type <0x07>", "bad key length <32> for key with
  // type <Djb>", "the active crypto provider failed the key agreement".
  std::string message() const;

  friend bool operator==(const CurveError&, const CurveError&) = default;

 private:
  explicit CurveError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint8_t type_byte_ = 0;
  KeyType key_type_ = KeyType::Djb;
  std::size_t length_ = 0;
  CryptoProviderError provider_error_ = CryptoProviderError::BadInput;
};

template <class T>
using CurveResult = std::expected<T, CurveError>;

// The 32-byte Montgomery u-coordinate of an X25519 public key. Its serialised form is 33
// bytes: 0x05 then the key. Equality compares in constant time.
class PublicKey {
 public:
  // An empty input is NoKeyTypeIdentifier, a first byte other than 5 BadKeyType, fewer than
  // 33 bytes BadKeyLength(Djb, total); bytes after the 33rd are ignored.
  static CurveResult<PublicKey> deserialize(ByteView bytes);
  // Exactly 32 raw key bytes, else BadKeyLength(Djb, length).
  static CurveResult<PublicKey> from_key_bytes(ByteView bytes);
  explicit PublicKey(const crypto::Key32& key_bytes) : key_(key_bytes) {}

  std::array<std::uint8_t, 33> serialize() const;
  const crypto::Key32& public_key_bytes() const { return key_; }
  KeyType key_type() const { return KeyType::Djb; }

  // XEd25519 check of `signature` over `message`; never an error: every rejection is false.
  bool verify_signature(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return crypto::constant_time_eq(a.key_, b.key_);
  }

 private:
  crypto::Key32 key_;
};

// The Edwards form of a private key, computed once on its first signature.
struct EdwardsCacheData {
  crypto::Key32 scalar{};              // clamped key mod l, little-endian
  crypto::Key32 public_key{};          // compressed A = a*B
  std::uint8_t sign_bit = 0;           // A[31] & 0x80
};

// 32 clamped key bytes and the lazily filled Edwards cache. Copies carry a filled cache
// along; the key bytes and cache are wiped when the key is destroyed. Usable from several
// threads at once.
class PrivateKey {
 public:
  // Exactly 32 bytes give a clamped key; other lengths are BadKeyLength(Djb, length).
  static CurveResult<PrivateKey> deserialize(ByteView bytes);
  // Clamps `key_bytes`.
  explicit PrivateKey(const crypto::Key32& key_bytes);
  PrivateKey(const PrivateKey& other);
  PrivateKey& operator=(const PrivateKey& other);
  ~PrivateKey();

  // The 32 (clamped) key bytes, the stored form.
  const crypto::Key32& serialize() const { return key_; }
  PublicKey public_key() const;
  // X25519 through the active provider; AgreementFailed with the provider's error.
  CurveResult<crypto::Key32> calculate_agreement(const PublicKey& their_key) const {
    return calculate_agreement(their_key.public_key_bytes());
  }
  // The same with the peer's 32 raw key bytes.
  CurveResult<crypto::Key32> calculate_agreement(const crypto::Key32& their_key) const;
  // The XEd25519 signature of the parts joined in order; 64 fresh random bytes are drawn
  // from `random` (which the caller must not share between threads unlocked).
  Signature calculate_signature_for_multipart_message(std::span<const ByteView> parts,
                                                      RandomSource& random) const;
  Signature calculate_signature(ByteView message, RandomSource& random) const;
  // The Edwards form, computed on first use under a once-only guard.
  const EdwardsCacheData& get_edwards_cache() const;

 private:
  void copy_cache_from(const PrivateKey& other);

  crypto::Key32 key_{};
  mutable std::mutex cache_mutex_;  // taken only by the first signers
  mutable std::atomic<bool> cache_ready_{false};
  mutable EdwardsCacheData cache_;
};

// A public key and the private key it belongs to.
struct KeyPair {
  PublicKey public_key;
  PrivateKey private_key;

  // 32 random bytes clamped into the private key; the public key is X25519 with u = 9.
  static KeyPair generate(RandomSource& random);
};

// The Edwards point that a Montgomery key maps to for one sign bit, in the form the
// platform's verifier takes (compressed A; the verifier negates it itself).
struct PreparedEdwardsKey {
  crypto::Key32 compressed{};
};

// A public key with a shared cache of its Edwards form for each sign bit, each slot filled
// once on first use. Copies share the cache.
class PreparedVerifyingKey {
 public:
  explicit PreparedVerifyingKey(const PublicKey& key);

  const PublicKey& public_key() const { return key_; }
  // The prepared key for `sign_bit` (0 or 1); none when the map fails, and then every
  // signature with that sign bit is rejected.
  const std::optional<PreparedEdwardsKey>& slot(unsigned sign_bit) const;
  // Fills both slots now.
  void prepare_both() const;
  // XEd25519 check over the parts joined; the signature's sign bit picks the slot.
  bool verify(std::span<const ByteView> parts, ByteView signature) const;

 private:
  struct Slots {
    std::once_flag once[2];
    std::optional<PreparedEdwardsKey> value[2];
  };
  PublicKey key_;
  std::shared_ptr<Slots> slots_;
};

namespace curve25519 {

// The Edwards point of the Montgomery u-coordinate `u` (its bit 255 ignored) with the given
// sign bit, compressed; none for u = -1 (mod p) and for a y that no curve point has.
std::optional<PreparedEdwardsKey> montgomery_to_edwards(const crypto::Key32& u, unsigned sign_bit);

// The check behind verify_signature for callers that hold a prepared key: false for a
// signature that is not 64 bytes or has s >= 2^253, else whether
// h*(-A) + s*B encodes to R (compared in constant time).
bool verify_signature_prepared(const PreparedEdwardsKey& key, std::span<const ByteView> parts,
                               ByteView signature);

}  // namespace curve25519

}  // namespace oriel_signal
