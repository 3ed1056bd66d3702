#pragma once

// A small protobuf writer of the stand-in's own, for action values and their payloads
// written the way another device of the account would, by field number, without the
// client's schema. Header-only.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace oriel_standin::wire_writer {

using Bytes = std::vector<std::uint8_t>;

inline void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Field `n` as a varint (wire type 0).
inline Bytes varint(std::uint32_t n, std::uint64_t v) {
  Bytes out;
  put_varint(out, std::uint64_t{n} << 3);
  put_varint(out, v);
  return out;
}
// Field `n` of wire type 2 holding `body`.
inline Bytes delimited(std::uint32_t n, const Bytes& body) {
  Bytes out;
  put_varint(out, std::uint64_t{n} << 3 | 2);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline Bytes text(std::uint32_t n, std::string_view s) { return delimited(n, Bytes(s.begin(), s.end())); }
// Field `n` of wire type 5 holding four bytes as given.
inline Bytes fixed32(std::uint32_t n, Bytes four) {
  Bytes out;
  put_varint(out, std::uint64_t{n} << 3 | 5);
  out.insert(out.end(), four.begin(), four.end());
  return out;
}
// A packed run of varints as field `n`.
inline Bytes packed(std::uint32_t n, std::initializer_list<std::uint64_t> values) {
  Bytes body;
  for (auto v : values) put_varint(body, v);
  return delimited(n, body);
}

}  // namespace oriel_standin::wire_writer
