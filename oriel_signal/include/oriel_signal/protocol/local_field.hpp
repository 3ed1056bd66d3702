#pragma once

// The local fields that follow a stored Signal record: a reserved sending index (varint
// field 100) and the store incarnation of the cache run that wrote the bytes (field 101,
// exactly 16 bytes).

#include <array>
#include <cstdint>
#include <optional>

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::protocol::local_field {

using StoreIncarnation = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kReservationField = 100;

struct LocalRecordFields {
  std::uint32_t reserved = 0;
  std::optional<StoreIncarnation> incarnation;
};

// Appends 0xAA 0x06 0x10 and the 16 bytes.
void encode_store_incarnation(crypto::Bytes& out, const StoreIncarnation& incarnation);
// Appends field `reservation_field` as a varint and, when given, the incarnation after it.
void encode_reservation(crypto::Bytes& out, std::uint32_t reservation_field, std::uint32_t value,
                        const std::optional<StoreIncarnation>& incarnation);
// Scans the top level of a whole stored record. None on malformed framing, a repeated or
// non-varint reservation field, or a reservation above 32 bits. The incarnation is kept
// only when exactly one 16-byte field 101 occurs.
std::optional<LocalRecordFields> decode_local_record_fields(crypto::ByteView bytes,
                                                            std::uint32_t reservation_field);

}  // namespace oriel_signal::protocol::local_field
