/*
 * Writes and reads two extra protobuf fields, a reserved counter and a 16-byte store incarnation,
 * that sit beside the regular fields of a serialized record. The encoders append to bytes that are
 * already encoded, and the decoder walks the whole record and skips everything else.
 */
#include "oriel_signal/protocol/local_field.hpp"

#include <cstring>

#include "body_scan.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_signal::protocol::local_field {

void encode_store_incarnation(crypto::Bytes& out, const StoreIncarnation& incarnation) {
  // The first two bytes are the varint tag for field 101 with wire type 2 (101 * 8 + 2 = 810), and
  // 0x10 is the length, 16. They must agree with the decoder below.
  out.push_back(0xAA);
  out.push_back(0x06);
  out.push_back(0x10);
  out.insert(out.end(), incarnation.begin(), incarnation.end());
}

void encode_reservation(crypto::Bytes& out, std::uint32_t reservation_field, std::uint32_t value,
                        const std::optional<StoreIncarnation>& incarnation) {
  // Widening before the shift keeps the high bits of a large field number; the low three bits stay
  // 0, the varint wire type.
  detail::put_varint(out, std::uint64_t{reservation_field} << 3);
  detail::put_varint(out, value);
  if (incarnation) encode_store_incarnation(out, *incarnation);
}

// Strict about the reservation but lenient about the incarnation: a repeated, mistyped or
// over-32-bit reservation rejects the record, while a bad incarnation merely counts as absent.
std::optional<LocalRecordFields> decode_local_record_fields(crypto::ByteView bytes,
                                                            std::uint32_t reservation_field) {
  LocalRecordFields fields;
  bool reservation_seen = false;
  int incarnation_count = 0;
  oriel_proto::wire::Reader r(bytes.data(), bytes.size());
  while (!r.at_end()) {
    std::uint32_t tag;
    if (!r.read_tag(tag)) return std::nullopt;
    const std::uint32_t number = tag >> 3;
    const std::uint32_t wire_type = tag & 7;
    if (number == reservation_field) {
      if (wire_type != 0 || reservation_seen) return std::nullopt;
      std::uint64_t v;
      if (!r.read_varint(v) || v > 0xFFFFFFFFu) return std::nullopt;
      fields.reserved = static_cast<std::uint32_t>(v);
      reservation_seen = true;
    } else if (number == 101 && wire_type == 2) {
      const std::uint8_t* data;
      std::size_t n;
      if (!r.read_view(data, n)) return std::nullopt;
      // Only a single 16-byte occurrence is kept. A second one raises the count to 2 and clears
      // the value, even if both are equal.
      if (++incarnation_count == 1 && n == 16) {
        StoreIncarnation incarnation;
        std::memcpy(incarnation.data(), data, 16);
        fields.incarnation = incarnation;
      } else {
        fields.incarnation.reset();
      }
    } else {
      if (number == 101) incarnation_count = 2;  // another wire type: no incarnation
      if (number == 101) fields.incarnation.reset();
      if (!r.skip(tag)) return std::nullopt;
    }
  }
  return fields;
}

}  // namespace oriel_signal::protocol::local_field
