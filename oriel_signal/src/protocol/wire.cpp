/*
 * Builds and parses the wire form of two-party and group messages. Each starts with a version byte
 * followed by protobuf fields written by hand in ascending order; a SignalMessage then ends in an
 * 8-byte MAC and a SenderKeyMessage in a 64-byte signature, both outside the protobuf body.
 * Parsing checks length and version first, scans the body, then requires the needed fields. It
 * does not authenticate: callers do that with verify_mac or verify_signature_prepared, which work
 * on the kept serialized bytes.
 */
#include "oriel_signal/protocol/wire.hpp"

#include <cstring>
#include <limits>

#include "body_scan.hpp"
#include "log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::protocol {
namespace {

using detail::BodyScan;
using detail::FieldKind;
using detail::put_varint;
using detail::varint_len;
// Short names for the scan tables below. The position in a table is the protobuf field number, so
// entry 0 is unused and {U, B, V, V, B} describes fields 1 to 4.
constexpr auto V = FieldKind::Varint;
constexpr auto B = FieldKind::Bytes;
constexpr auto U = FieldKind::Unused;

constexpr std::size_t kMacLength = 8;
constexpr std::size_t kSignatureLength = 64;

std::unexpected<SignalProtocolError> bad_encoding() {
  return std::unexpected(SignalProtocolError::invalid_protobuf_encoding());
}

// The message version goes in the high four bits and the current version in the low four. Version
// 4 gives a byte from 0x40 to 0x4F, and the parsers read the 4 back with a shift.
std::uint8_t version_byte(std::uint8_t message_version) {
  return static_cast<std::uint8_t>((message_version << 4) | kCiphertextMessageCurrentVersion);
}

// Writes 35 bytes: tag, length 33 and the key with its type byte. The size sums in the create
// methods count on that 35.
void put_key_field(Bytes& out, std::uint8_t tag, const PublicKey& key) {
  out.push_back(tag);
  out.push_back(33);
  const auto serialized = key.serialize();
  out.insert(out.end(), serialized.begin(), serialized.end());
}

Result<PublicKey> parse_key_field(ByteView field) {
  auto key = PublicKey::deserialize(field);
  if (!key) return std::unexpected(SignalProtocolError::from(key.error()));
  return *key;
}

// Version checks of the two group messages: only version 3.
std::optional<SignalProtocolError> check_group_version(std::uint8_t first) {
  // The limits compare the whole byte but test its high four bits: 0x2F is version 2 and legacy,
  // 0x30 to 0x3F pass, and 0x40 is version 4 and not recognized here.
  if (first < 0x30) return SignalProtocolError::legacy_ciphertext_version(first >> 4);
  if (first >= 0x40) return SignalProtocolError::unrecognized_ciphertext_version(first >> 4);
  return std::nullopt;
}

std::optional<SignalProtocolError> check_whisper_version(std::uint8_t first) {
  const std::uint8_t v = first >> 4;
  if (v != 3 && v != 4) return SignalProtocolError::unrecognized_ciphertext_version(v);
  return std::nullopt;
}

}  // namespace

// --- SignalMessage -----------------------------------------------------------------------

Result<Mac8> SignalMessage::compute_mac(const PublicKey& sender_identity_key,
                                        const PublicKey& receiver_identity_key, ByteView mac_key,
                                        ByteView message) {
  // The MAC is the first 8 bytes of an HMAC-SHA256 over the sender identity, the receiver identity
  // and the message. The order of the identities counts, so a receiver must pass the peer's key as
  // sender and its own as receiver, or the result will not match.
  if (mac_key.size() != 32) {
    return std::unexpected(SignalProtocolError::invalid_mac_key_length(mac_key.size()));
  }
  const auto sender = sender_identity_key.serialize();
  const auto receiver = receiver_identity_key.serialize();
  const ByteView parts[] = {sender, receiver, message};
  const crypto::Mac32 full = crypto::hmac_sha256_parts(mac_key, parts);
  Mac8 mac;
  std::memcpy(mac.data(), full.data(), mac.size());
  return mac;
}

// Turns a view into the serialized bytes into start and end offsets, which stay valid when the
// buffer object is moved. With a field at byte 40 that is 20 long, the result is {40, 60}. The
// view must point into the same buffer.
Result<std::pair<std::size_t, std::size_t>> SignalMessage::ciphertext_range_from(
    ByteView serialized, std::optional<ByteView> ciphertext) {
  if (!ciphertext) return bad_encoding();
  const auto base = reinterpret_cast<std::uintptr_t>(serialized.data());
  const auto start = reinterpret_cast<std::uintptr_t>(ciphertext->data());
  if (ciphertext->empty() && ciphertext->data() == nullptr) {
    // An empty field at the end of the input has no address of its own.
    return bad_encoding();
  }
  // The lower bound is tested first, since start - base would wrap around for an address before
  // the buffer. The size is compared with what remains after the offset, which avoids an
  // overflowing addition.
  if (start < base || start - base > serialized.size()) return bad_encoding();
  const std::size_t offset = start - base;
  if (ciphertext->size() > serialized.size() - offset) return bad_encoding();
  return std::pair{offset, offset + ciphertext->size()};
}

Result<SignalMessage> SignalMessage::create(std::uint8_t message_version, ByteView mac_key,
                                            const PublicKey& sender_ratchet_key,
                                            std::uint32_t counter,
                                            std::uint32_t previous_counter, ByteView ciphertext,
                                            const PublicKey& sender_identity_key,
                                            const PublicKey& receiver_identity_key) {
  if (mac_key.size() != 32) {
    return std::unexpected(SignalProtocolError::invalid_mac_key_length(mac_key.size()));
  }
  // Version byte, key field, two counters with their tags, ciphertext with tag and length, then
  // the MAC. For counter 5, previous counter 0 and 16 ciphertext bytes that is 1 + 35 + 2 + 2 + 18
  // + 8 = 66, with the ciphertext at 42 to 58.
  const std::size_t total = 1 + 35 + 1 + varint_len(counter) + 1 + varint_len(previous_counter) +
                            1 + varint_len(ciphertext.size()) + ciphertext.size() + kMacLength;
  Bytes out;
  out.reserve(total);
  out.push_back(version_byte(message_version));
  put_key_field(out, 0x0A, sender_ratchet_key);
  out.push_back(0x10);
  put_varint(out, counter);
  out.push_back(0x18);
  put_varint(out, previous_counter);
  out.push_back(0x22);
  put_varint(out, ciphertext.size());
  const std::size_t start = out.size();
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  const std::size_t end = out.size();
  // Must run while out ends with the ciphertext: the MAC covers the version byte and all fields
  // but not itself, and verify_mac cuts the last 8 bytes off to get the same input.
  auto mac = compute_mac(sender_identity_key, receiver_identity_key, mac_key, out);
  if (!mac) return std::unexpected(mac.error());
  out.insert(out.end(), mac->begin(), mac->end());
  return SignalMessage(SharedBytes(out), {start, end}, sender_ratchet_key, counter,
                       message_version);
}

// Parses a message whose version the caller has already checked. The input must be longer than
// kMacLength, because the body length is size - 1 - 8 and would wrap below 9. The ratchet key,
// counter and ciphertext are required; the previous counter in field 3 is scanned but neither
// required nor kept.
Result<SignalMessage> SignalMessage::parse_checked(SharedBytes bytes, std::uint8_t version) {
  const ByteView all = bytes.span();
  BodyScan<5> scan;
  if (!scan.scan(all.subspan(1, all.size() - 1 - kMacLength), {U, B, V, V, B})) {
    return bad_encoding();
  }
  if (!scan.bytes[1]) return bad_encoding();
  auto ratchet_key = parse_key_field(*scan.bytes[1]);
  if (!ratchet_key) return std::unexpected(ratchet_key.error());
  if (!scan.varints[2]) return bad_encoding();
  auto range = ciphertext_range_from(all, scan.bytes[4]);
  if (!range) return std::unexpected(range.error());
  return SignalMessage(std::move(bytes), *range, *ratchet_key, *scan.u32(2), version);
}

Result<SignalMessage> SignalMessage::try_from(SharedBytes serialized) {
  if (serialized.size() <= kMacLength) {
    return std::unexpected(SignalProtocolError::ciphertext_message_too_short(serialized.size()));
  }
  if (auto error = check_whisper_version(serialized[0])) return std::unexpected(*error);
  // Read before the call below, which moves the buffer away.
  const std::uint8_t version = serialized[0] >> 4;
  return parse_checked(std::move(serialized), version);
}

// Recomputes the MAC over everything but the last 8 bytes and compares in constant time, so timing
// does not tell how many bytes matched. A mismatch is a normal false; an error means the MAC key
// had the wrong length.
Result<bool> SignalMessage::verify_mac(const PublicKey& sender_identity_key,
                                       const PublicKey& receiver_identity_key,
                                       ByteView mac_key) const {
  const ByteView all = serialized_.span();
  const ByteView signed_part = all.first(all.size() - kMacLength);
  const ByteView their_mac = all.last(kMacLength);
  auto our_mac = compute_mac(sender_identity_key, receiver_identity_key, mac_key, signed_part);
  if (!our_mac) return std::unexpected(our_mac.error());
  if (crypto::constant_time_eq(*our_mac, their_mac)) return true;
  // The computed MAC is a function of the secret MAC key: it stays out of the log.
  ::oriel_signal::detail::logger("oriel_signal::protocol::protocol")
      ->warn("Bad Mac! Their Mac: {}", oriel_core::text::hex_lower(their_mac));
  return false;
}

// --- PreKeySignalMessage -----------------------------------------------------------------

PreKeySignalMessage PreKeySignalMessage::create(std::uint8_t message_version,
                                                std::uint32_t registration_id,
                                                std::optional<std::uint32_t> pre_key_id,
                                                std::uint32_t signed_pre_key_id,
                                                const PublicKey& base_key,
                                                const PublicKey& identity_key,
                                                const SignalMessage& message) {
  const ByteView inner = message.serialized().span();
  const std::size_t total = 1 + (pre_key_id ? 1 + varint_len(*pre_key_id) : 0) + 35 + 35 + 1 +
                            varint_len(inner.size()) + inner.size() + 1 +
                            varint_len(registration_id) + 1 + varint_len(signed_pre_key_id);
  Bytes out;
  out.reserve(total);
  out.push_back(version_byte(message_version));
  // The one-time pre-key id is optional, and leaving the field out is different from sending 0.
  // try_from likewise returns an empty optional when the field is absent.
  if (pre_key_id) {
    out.push_back(0x08);
    put_varint(out, *pre_key_id);
  }
  put_key_field(out, 0x12, base_key);
  put_key_field(out, 0x1A, identity_key);
  out.push_back(0x22);
  put_varint(out, inner.size());
  const std::size_t inner_start = out.size();
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back(0x28);
  put_varint(out, registration_id);
  out.push_back(0x30);
  put_varint(out, signed_pre_key_id);
  SharedBytes buffer(out);
  SignalMessage embedded = message;
  // The embedded message takes its bytes from the outer buffer. Its ciphertext offsets count from
  // the start of the inner message, so they still hold for the slice.
  embedded.serialized_ = buffer.slice(inner_start, inner.size());
  return PreKeySignalMessage(pre_key_id, std::move(embedded), std::move(buffer), base_key,
                             identity_key, registration_id, signed_pre_key_id, message_version);
}

// Parses the outer message and the SignalMessage inside it. Both identity and base key, the inner
// message and the signed pre-key id are required. A missing registration id reads as 0, and fields
// 7 and 8 are given a kind for the scan but not used.
Result<PreKeySignalMessage> PreKeySignalMessage::try_from(SharedBytes serialized) {
  if (serialized.empty()) {
    return std::unexpected(SignalProtocolError::ciphertext_message_too_short(0));
  }
  if (auto error = check_whisper_version(serialized[0])) return std::unexpected(*error);
  const std::uint8_t version = serialized[0] >> 4;
  const ByteView all = serialized.span();
  BodyScan<9> scan;
  if (!scan.scan(all.subspan(1), {U, V, B, B, B, V, V, V, B})) return bad_encoding();
  if (!scan.bytes[2] || !scan.bytes[3] || !scan.bytes[4] || !scan.varints[6]) {
    return bad_encoding();
  }
  auto range = SignalMessage::ciphertext_range_from(all, scan.bytes[4]);
  if (!range) return std::unexpected(range.error());
  auto base_key = parse_key_field(*scan.bytes[2]);
  if (!base_key) return std::unexpected(base_key.error());
  auto identity_key = parse_key_field(*scan.bytes[3]);
  if (!identity_key) return std::unexpected(identity_key.error());
  const std::size_t inner_len = range->second - range->first;
  // parse_checked relies on this length check, as it subtracts the MAC length from the size. It
  // also makes reading the inner version byte valid.
  if (inner_len <= kMacLength) {
    return std::unexpected(SignalProtocolError::ciphertext_message_too_short(inner_len));
  }
  if (auto error = check_whisper_version(all[range->first])) return std::unexpected(*error);
  SharedBytes inner_bytes = serialized.slice(range->first, inner_len);
  // The inner message has its own version byte, so its version is read from there and not taken
  // from the outer one.
  auto inner = SignalMessage::parse_checked(inner_bytes, all[range->first] >> 4);
  if (!inner) return std::unexpected(inner.error());
  return PreKeySignalMessage(scan.u32(1), std::move(*inner), std::move(serialized), *base_key,
                             *identity_key, scan.u32(5).value_or(0), *scan.u32(6), version);
}

// --- SenderKeyMessage --------------------------------------------------------------------

Result<SenderKeyMessage> SenderKeyMessage::create(std::uint8_t message_version,
                                                  std::uint32_t chain_id,
                                                  std::uint32_t iteration, Bytes ciphertext,
                                                  RandomSource& random,
                                                  const PrivateKey& signature_key) {
  Bytes out;
  out.reserve(1 + 1 + varint_len(chain_id) + 1 + varint_len(iteration) + 1 +
              varint_len(ciphertext.size()) + ciphertext.size() + kSignatureLength + 1);
  out.push_back(version_byte(message_version));
  out.push_back(0x08);
  put_varint(out, chain_id);
  out.push_back(0x10);
  put_varint(out, iteration);
  out.push_back(0x1A);
  put_varint(out, ciphertext.size());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  // Signs the bytes written so far, from the version byte to the end of the ciphertext. The
  // signature is then appended without a tag or length, so readers find it by counting 64 bytes
  // back from the end.
  const Signature signature = signature_key.calculate_signature(out, random);
  out.insert(out.end(), signature.begin(), signature.end());
  out.shrink_to_fit();
  return SenderKeyMessage(std::move(out), chain_id, iteration, message_version);
}

// Copies the input into the message, so the caller's buffer may go away afterwards. The trailing
// 64 bytes are left out of the scan, and verify_signature_prepared checks them separately.
Result<SenderKeyMessage> SenderKeyMessage::try_from(ByteView serialized) {
  if (serialized.size() <= kSignatureLength) {
    return std::unexpected(SignalProtocolError::ciphertext_message_too_short(serialized.size()));
  }
  if (auto error = check_group_version(serialized[0])) return std::unexpected(*error);
  BodyScan<4> scan;
  if (!scan.scan(serialized.subspan(1, serialized.size() - 1 - kSignatureLength),
                 {U, V, V, B})) {
    return bad_encoding();
  }
  if (!scan.varints[1] || !scan.varints[2] || !scan.bytes[3]) return bad_encoding();
  SenderKeyMessage message(Bytes(serialized.begin(), serialized.end()), *scan.u32(1),
                           *scan.u32(2), kCiphertextMessageCurrentVersion);
  const ByteView ciphertext = *scan.bytes[3];
  // The scan has already found the ciphertext, so the cell is filled now and ciphertext() need not
  // scan again.
  std::call_once(message.cell_->once,
                 [&] { message.cell_->value.emplace(ciphertext.begin(), ciphertext.end()); });
  return message;
}

// Returns a view into the cell, which is filled on first use for messages made by create.
// call_once lets several threads ask at the same time. The view must not outlive the cell.
Result<ByteView> SenderKeyMessage::ciphertext() const {
  std::call_once(cell_->once, [&] {
    BodyScan<4> scan;
    const ByteView all = serialized_;
    // An early return still counts as the one completed call, so the cell stays empty and each
    // later call gives the same encoding error.
    if (all.size() <= kSignatureLength) return;
    if (!scan.scan(all.subspan(1, all.size() - 1 - kSignatureLength), {U, V, V, B})) return;
    if (!scan.bytes[3]) return;
    cell_->value.emplace(scan.bytes[3]->begin(), scan.bytes[3]->end());
  });
  if (!cell_->value) return bad_encoding();
  return ByteView(*cell_->value);
}

// Needs at least 64 serialized bytes, which holds for both creation paths: create appends the
// signature and try_from refuses shorter input.
Result<bool> SenderKeyMessage::verify_signature_prepared(
    const PreparedVerifyingKey& verifier) const {
  const ByteView all = serialized_;
  const ByteView parts[] = {all.first(all.size() - kSignatureLength)};
  return verifier.verify(parts, all.last(kSignatureLength));
}

// --- SenderKeyDistributionMessage --------------------------------------------------------

SenderKeyDistributionMessage SenderKeyDistributionMessage::create(std::uint8_t message_version,
                                                                  std::uint32_t chain_id,
                                                                  std::uint32_t iteration,
                                                                  const crypto::Key32& chain_key,
                                                                  const PublicKey& signing_key) {
  Bytes out;
  // 34 is the chain key field, made of tag, length 0x20 and 32 bytes, and 35 is the signing key
  // field. No signature or MAC follows, so the protobuf body runs to the end.
  out.reserve(1 + 1 + varint_len(chain_id) + 1 + varint_len(iteration) + 34 + 35);
  out.push_back(version_byte(message_version));
  out.push_back(0x08);
  put_varint(out, chain_id);
  out.push_back(0x10);
  put_varint(out, iteration);
  out.push_back(0x1A);
  out.push_back(0x20);
  out.insert(out.end(), chain_key.begin(), chain_key.end());
  put_key_field(out, 0x22, signing_key);
  return SenderKeyDistributionMessage(std::move(out), chain_key, signing_key, chain_id, iteration,
                                      message_version);
}

Result<SenderKeyDistributionMessage> SenderKeyDistributionMessage::try_from(ByteView serialized) {
  // A complete message has at least 1 + 2 + 2 + 34 + 35 = 74 bytes, so this limit of 64 does not
  // turn away a complete one. Here the scan covers everything after the version byte.
  if (serialized.size() <= kSignatureLength) {
    return std::unexpected(SignalProtocolError::ciphertext_message_too_short(serialized.size()));
  }
  if (auto error = check_group_version(serialized[0])) return std::unexpected(*error);
  BodyScan<5> scan;
  if (!scan.scan(serialized.subspan(1), {U, V, V, B, B})) return bad_encoding();
  if (!scan.varints[1] || !scan.varints[2] || !scan.bytes[3] || !scan.bytes[4]) {
    return bad_encoding();
  }
  // Exact sizes are required before the type byte is read and before the fixed 32-byte copies. A
  // key of the wrong length is an encoding error, while 33 bytes with another first byte report a
  // bad key type.
  if (scan.bytes[3]->size() != 32 || scan.bytes[4]->size() != 33) return bad_encoding();
  if ((*scan.bytes[4])[0] != 0x05) {
    return std::unexpected(SignalProtocolError::bad_key_type((*scan.bytes[4])[0]));
  }
  crypto::Key32 chain_key;
  std::memcpy(chain_key.data(), scan.bytes[3]->data(), 32);
  crypto::Key32 signing;
  std::memcpy(signing.data(), scan.bytes[4]->data() + 1, 32);
  return SenderKeyDistributionMessage(Bytes(serialized.begin(), serialized.end()), chain_key,
                                      PublicKey(signing), *scan.u32(1), *scan.u32(2),
                                      kCiphertextMessageCurrentVersion);
}

}  // namespace oriel_signal::protocol
