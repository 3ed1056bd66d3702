/*
 * Implements Curve25519 keys that serve both key agreement and signatures. Keys are kept in
 * Montgomery form, while signing and verifying work on the matching Edwards points through
 * libsodium. A private key derives its Edwards scalar and public point once and caches them; a
 * prepared verifying key does the same for the two points a Montgomery key can stand for. The
 * signer puts the sign of its point in the top bit of the signature's last byte, and the verifier
 * reads it there to choose the point.
 */
#include "oriel_signal/core/curve.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "field25519.hpp"

namespace oriel_signal {

namespace {

// The static local makes the first caller initialise libsodium and concurrent callers wait for it.
void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

// Makes the scalar a multiple of 8 with bit 255 clear and bit 254 set: a last byte of 0xFF becomes
// 0x3F, then 0x7F. Clamping twice changes nothing.
void clamp(crypto::Key32& k) {
  k[0] &= 0xF8;
  k[31] &= 0x3F;
  k[31] |= 0x40;
}

// A 32-byte little-endian number reduced modulo the group order l.
crypto::Key32 reduce32(const std::uint8_t* bytes) {
  // libsodium's reduction reads 64 bytes, so the upper half must be zero to keep the value
  // unchanged.
  std::uint8_t wide[64] = {};
  std::memcpy(wide, bytes, 32);
  crypto::Key32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

crypto::Key32 reduce64(std::uint8_t digest[64]) {
  crypto::Key32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), digest);
  return out;
}

// The Edwards curve constant d = -121665/121666 mod p, little-endian.
constexpr std::uint8_t kEdwardsD[32] = {
    0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

// 2^256 - 2 in little-endian: FE then thirty-one FF bytes.
constexpr std::uint8_t kNoncePrefix[32] = {
    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// libsodium declares its pointers non-null even for empty inputs.
void sha512_update(crypto_hash_sha512_state* st, ByteView p) {
  if (!p.empty()) crypto_hash_sha512_update(st, p.data(), p.size());
}

// Gives libsodium a non-null pointer for an empty message; the length passed beside it is 0, so
// the byte is not read.
const std::uint8_t* data_or_dummy(ByteView p) {
  static constexpr std::uint8_t kNone[1] = {0};
  return p.empty() ? kNone : p.data();
}

}  // namespace

std::string_view key_type_name(KeyType) { return "Djb"; }

std::string CurveError::message() const {
  switch (kind_) {
    case Kind::NoKeyTypeIdentifier:
      return "no key type identifier";
    case Kind::BadKeyType: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "bad key type <0x%02x>", type_byte_);
      return buf;
    }
    case Kind::BadKeyLength:
      return "bad key length <" + std::to_string(length_) + "> for key with type <" +
             std::string(key_type_name(key_type_)) + ">";
    case Kind::AgreementFailed:
      return "the active crypto provider failed the key agreement";
  }
  return {};
}

// ---- PublicKey ----

CurveResult<PublicKey> PublicKey::deserialize(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(CurveError::no_key_type_identifier());
  if (bytes[0] != static_cast<std::uint8_t>(KeyType::Djb)) {
    return std::unexpected(CurveError::bad_key_type(bytes[0]));
  }
  // Only a lower bound: bytes after the first 33 are ignored. The reported length counts the type
  // byte.
  if (bytes.size() < 33) {
    return std::unexpected(CurveError::bad_key_length(KeyType::Djb, bytes.size()));
  }
  crypto::Key32 k;
  std::memcpy(k.data(), bytes.data() + 1, 32);
  return PublicKey(k);
}

CurveResult<PublicKey> PublicKey::from_key_bytes(ByteView bytes) {
  if (bytes.size() != 32) {
    return std::unexpected(CurveError::bad_key_length(KeyType::Djb, bytes.size()));
  }
  crypto::Key32 k;
  std::memcpy(k.data(), bytes.data(), 32);
  return PublicKey(k);
}

std::array<std::uint8_t, 33> PublicKey::serialize() const {
  std::array<std::uint8_t, 33> out;
  out[0] = static_cast<std::uint8_t>(KeyType::Djb);
  std::memcpy(out.data() + 1, key_.data(), 32);
  return out;
}

bool PublicKey::verify_signature(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  // A Montgomery key does not record the sign of the Edwards x coordinate, so the signature
  // carries it in its top bit.
  const unsigned sign_bit = signature[63] >> 7;
  const auto a = curve25519::montgomery_to_edwards(key_, sign_bit);
  if (!a) return false;
  const ByteView parts[] = {message};
  return curve25519::verify_signature_prepared(*a, parts, signature);
}

// ---- PrivateKey ----

PrivateKey::PrivateKey(const crypto::Key32& key_bytes) : key_(key_bytes) { clamp(key_); }

PrivateKey::PrivateKey(const PrivateKey& other) : key_(other.key_) { copy_cache_from(other); }

PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
  if (this != &other) {
    key_ = other.key_;
    // Assignment needs exclusive access to this key, since readers of the cache may hold a
    // reference into it. The flag drops first because the old cache belongs to the old key, and
    // stays down if the source has none.
    cache_ready_.store(false, std::memory_order_relaxed);
    sodium_memzero(&cache_, sizeof cache_);
    copy_cache_from(other);
  }
  return *this;
}

void PrivateKey::copy_cache_from(const PrivateKey& other) {
  // The acquire load pairs with the release store that follows filling the cache, so a set flag
  // means complete contents. Otherwise the copy derives its own cache on first use.
  if (other.cache_ready_.load(std::memory_order_acquire)) {
    cache_ = other.cache_;
    cache_ready_.store(true, std::memory_order_release);
  }
}

PrivateKey::~PrivateKey() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(&cache_, sizeof cache_);
}

CurveResult<PrivateKey> PrivateKey::deserialize(ByteView bytes) {
  if (bytes.size() != 32) {
    return std::unexpected(CurveError::bad_key_length(KeyType::Djb, bytes.size()));
  }
  crypto::Key32 k;
  std::memcpy(k.data(), bytes.data(), 32);
  PrivateKey key(k);
  sodium_memzero(k.data(), k.size());
  return key;
}

PublicKey PrivateKey::public_key() const {
  ensure_sodium();
  crypto::Key32 pub;
  crypto_scalarmult_base(pub.data(), key_.data());
  return PublicKey(pub);
}

CurveResult<crypto::Key32> PrivateKey::calculate_agreement(const crypto::Key32& their_key) const {
  auto shared = crypto::provider().x25519_agreement(key_, their_key);
  if (!shared) return std::unexpected(CurveError::agreement_failed(shared.error()));
  return *shared;
}

// Double-checked: the lock is taken only until the cache is published. The second look at the flag
// may be relaxed because the mutex already orders it after another thread's fill.
const EdwardsCacheData& PrivateKey::get_edwards_cache() const {
  if (cache_ready_.load(std::memory_order_acquire)) return cache_;
  std::lock_guard lock(cache_mutex_);
  if (!cache_ready_.load(std::memory_order_relaxed)) {
    ensure_sodium();
    crypto::Key32 k = key_;
    clamp(k);
    // Reducing modulo l leaves the public point unchanged, because the base point has order l.
    cache_.scalar = reduce32(k.data());
    if (crypto_scalarmult_ed25519_base_noclamp(cache_.public_key.data(), cache_.scalar.data()) !=
        0) {
      // Only a scalar of 0 mod l fails; a clamped key never reduces to it.
      std::abort();
    }
    cache_.sign_bit = cache_.public_key[31] & 0x80;
    sodium_memzero(k.data(), k.size());
    cache_ready_.store(true, std::memory_order_release);
  }
  return cache_;
}

// Produces R followed by s, where s = r + h*a, a is the cached Edwards scalar and h hashes R, the
// public point and the message. The parts are hashed in order as one message, so how it is split
// does not affect verification.
Signature PrivateKey::calculate_signature_for_multipart_message(std::span<const ByteView> parts,
                                                                RandomSource& random) const {
  const EdwardsCacheData& ed = get_edwards_cache();
  std::uint8_t z[64];
  random.fill_bytes(z);

  crypto_hash_sha512_state st;
  std::uint8_t digest[64];
  crypto_hash_sha512_init(&st);
  // No canonical point encoding equals this prefix, which keeps the nonce hash apart from the
  // second hash, whose input starts with R.
  crypto_hash_sha512_update(&st, kNoncePrefix, sizeof kNoncePrefix);
  crypto_hash_sha512_update(&st, key_.data(), key_.size());
  for (ByteView p : parts) sha512_update(&st, p);
  crypto_hash_sha512_update(&st, z, sizeof z);
  crypto_hash_sha512_final(&st, digest);
  crypto::Key32 r = reduce64(digest);

  Signature sig{};
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) != 0) std::abort();

  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  // The point goes in with its real sign bit, the same 32 bytes the verifier rebuilds from the key
  // and the signature's top bit.
  crypto_hash_sha512_update(&st, ed.public_key.data(), 32);
  for (ByteView p : parts) sha512_update(&st, p);
  crypto_hash_sha512_final(&st, digest);
  const crypto::Key32 h = reduce64(digest);

  crypto::Key32 ha, s;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), ed.scalar.data());
  crypto_core_ed25519_scalar_add(s.data(), ha.data(), r.data());
  std::memcpy(sig.data() + 32, s.data(), 32);
  // s is below l, hence below 2^253, so the top bit is free for the sign: 0x0A with sign 0x80 is
  // stored as 0x8A.
  sig[63] = static_cast<std::uint8_t>((s[31] & 0x7F) | ed.sign_bit);

  sodium_memzero(z, sizeof z);
  sodium_memzero(digest, sizeof digest);
  sodium_memzero(&st, sizeof st);
  // The nonce must not survive: whoever knows r can solve s = r + h*a for the private scalar.
  sodium_memzero(r.data(), r.size());
  sodium_memzero(ha.data(), ha.size());
  sodium_memzero(s.data(), s.size());
  return sig;
}

Signature PrivateKey::calculate_signature(ByteView message, RandomSource& random) const {
  const ByteView parts[] = {message};
  return calculate_signature_for_multipart_message(parts, random);
}

KeyPair KeyPair::generate(RandomSource& random) {
  crypto::Key32 k;
  random.fill_bytes(k);
  PrivateKey priv(k);
  sodium_memzero(k.data(), k.size());
  // Derived before the private key is moved into the pair.
  PublicKey pub = priv.public_key();
  return KeyPair{pub, std::move(priv)};
}

// ---- PreparedVerifyingKey ----

PreparedVerifyingKey::PreparedVerifyingKey(const PublicKey& key)
    : key_(key), slots_(std::make_shared<Slots>()) {}

// Converts the key at most once per sign, even under concurrent calls. A failed conversion is
// remembered too, as an empty optional. The reference points into the shared slots.
const std::optional<PreparedEdwardsKey>& PreparedVerifyingKey::slot(unsigned sign_bit) const {
  const unsigned i = sign_bit & 1;
  std::call_once(slots_->once[i], [&] {
    slots_->value[i] = curve25519::montgomery_to_edwards(key_.public_key_bytes(), i);
  });
  return slots_->value[i];
}

// Does both conversions ahead of time, so later verifications only look them up.
void PreparedVerifyingKey::prepare_both() const {
  slot(0);
  slot(1);
}

bool PreparedVerifyingKey::verify(std::span<const ByteView> parts, ByteView signature) const {
  // The length check must come first, as the next line reads byte 63.
  if (signature.size() != 64) return false;
  const auto& a = slot(signature[63] >> 7);
  return a && curve25519::verify_signature_prepared(*a, parts, signature);
}

// ---- curve25519 ----

namespace curve25519 {

std::optional<PreparedEdwardsKey> montgomery_to_edwards(const crypto::Key32& u, unsigned sign_bit) {
  using namespace field25519;
  const Fe fu = from_bytes(u.data());
  const Fe den = add(fu, one());
  if (is_zero(den)) return std::nullopt;  // u = -1 has no Edwards point
  // The birational map y = (u - 1) / (u + 1): u = 9 gives 8/10 = 4/5, the y of the Ed25519 base
  // point.
  const Fe y = mul(sub(fu, one()), invert(den));
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root; its quadratic character is that of
  // (y^2 - 1)(d y^2 + 1).
  static const Fe d = from_bytes(kEdwardsD);
  const Fe y2 = square(y);
  if (!is_square(mul(sub(y2, one()), add(mul(d, y2), one())))) return std::nullopt;
  PreparedEdwardsKey out;
  const auto bytes = to_bytes(y);
  std::memcpy(out.compressed.data(), bytes.data(), 32);
  // y needs only 255 bits, leaving the top bit for the sign of x.
  out.compressed[31] |= static_cast<std::uint8_t>((sign_bit & 1) << 7);
  return out;
}

bool verify_signature_prepared(const PreparedEdwardsKey& key, std::span<const ByteView> parts,
                               ByteView signature) {
  if (signature.size() != 64) return false;
  // The sign bit is masked out before the range test: 0x9F leaves 31 and passes, 0xA0 leaves 32
  // and is refused.
  if ((signature[63] & 0x7F) > 31) return false;  // s >= 2^253
  ensure_sodium();
  // R, then s without the sign bit and reduced modulo l: the platform verifier then checks
  // the same equation R == s*B - h*A.
  std::uint8_t sig[64];
  std::memcpy(sig, signature.data(), 32);
  std::uint8_t s[32];
  std::memcpy(s, signature.data() + 32, 32);
  // The sign bit is no part of the number s; left in, it would add 2^255 before the reduction.
  s[31] &= 0x7F;
  const crypto::Key32 s_reduced = reduce32(s);
  std::memcpy(sig + 32, s_reduced.data(), 32);

  if (parts.size() == 1) {
    return crypto_sign_verify_detached(sig, data_or_dummy(parts[0]), parts[0].size(),
                                       key.compressed.data()) == 0;
  }
  // The platform verifier takes one contiguous message, so several parts are copied together,
  // while a single part is passed without a copy.
  Bytes joined;
  for (ByteView p : parts) joined.insert(joined.end(), p.begin(), p.end());
  return crypto_sign_verify_detached(sig, data_or_dummy(joined), joined.size(),
                                     key.compressed.data()) == 0;
}

}  // namespace curve25519

}  // namespace oriel_signal
