#pragma once

// A zero-copy scan of a flat protobuf body: the varint and length-delimited fields with
// numbers below N are kept (last occurrence wins, as protobuf merges scalars), every other
// field is skipped. A known field with another wire type fails the scan.

#include <array>
#include <cstdint>
#include <optional>

#include "oriel_proto/wire.hpp"
#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::protocol::detail {

enum class FieldKind : std::uint8_t { Unused, Varint, Bytes };

template <std::size_t N>
struct BodyScan {
  std::array<std::optional<std::uint64_t>, N> varints{};
  std::array<std::optional<crypto::ByteView>, N> bytes{};

  std::optional<std::uint32_t> u32(std::size_t n) const {
    if (!varints[n]) return std::nullopt;
    return static_cast<std::uint32_t>(*varints[n]);
  }

  // `kinds[n]` says what field n holds. False on any decoding failure.
  bool scan(crypto::ByteView body, const std::array<FieldKind, N>& kinds) {
    oriel_proto::wire::Reader r(body.data(), body.size());
    while (!r.at_end()) {
      std::uint32_t tag;
      if (!r.read_tag(tag)) return false;
      const std::uint32_t number = tag >> 3;
      const std::uint32_t wire_type = tag & 7;
      const FieldKind kind = number < N ? kinds[number] : FieldKind::Unused;
      if (kind == FieldKind::Varint) {
        if (wire_type != 0) return false;
        std::uint64_t v;
        if (!r.read_varint(v)) return false;
        varints[number] = v;
      } else if (kind == FieldKind::Bytes) {
        if (wire_type != 2) return false;
        const std::uint8_t* data;
        std::size_t n;
        if (!r.read_view(data, n)) return false;
        bytes[number] = crypto::ByteView(data, n);
      } else if (!r.skip(tag)) {
        return false;
      }
    }
    return true;
  }
};

// Appends a protobuf varint.
inline void put_varint(crypto::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

inline std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace oriel_signal::protocol::detail
