// Entry points shared by every generated record type T: decode from bytes, merge into an
// existing value, and encode. Generated records provide the member functions these call.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "oriel_proto/box.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto {

using wire::DecodeError;
using wire::DecodeLimits;
using Bytes = std::vector<std::uint8_t>;

// Decodes a whole buffer into a fresh T. On failure the partly decoded value is discarded.
// The value is decoded in the returned object itself (one return path), so no record is
// moved or destroyed on the way out.
template <class T>
std::expected<T, DecodeError> decode(std::span<const std::uint8_t> in, DecodeLimits limits = {}) {
  std::expected<T, DecodeError> out;  // holds a value-initialised T
  wire::Reader r(in.data(), in.size(), limits);
  if (!out->merge_fields(r)) {
    out = std::unexpected(r.error);
  } else if constexpr (requires { out->finish_maps(); }) {
    out->finish_maps();
  }
  return out;
}
template <class T>
std::expected<T, DecodeError> decode(std::string_view in, DecodeLimits limits = {}) {
  return decode<T>(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), limits);
}

// Merges a whole buffer into `value` (later scalars win, lists append, records merge, a
// map key given again replaces its value).
// On failure the fields merged before the error stay in `value`.
template <class T>
std::expected<void, DecodeError> merge_from(T& value, std::span<const std::uint8_t> in,
                                            DecodeLimits limits = {}) {
  wire::Reader r(in.data(), in.size(), limits);
  const bool merged = value.merge_fields(r);
  if constexpr (requires { value.finish_maps(); }) value.finish_maps();
  if (!merged) return std::unexpected(r.error);
  return {};
}

// The encoded length of `value`. Throws wire::EncodeError above 2,147,483,647 bytes.
// Stack room for the size slots of the encode entry points (one per nested record).
inline constexpr std::uint32_t kEncodeInlineSlots = 128;

template <class T>
std::size_t encoded_len(const T& value) {
  wire::InlineSizeCache<kEncodeInlineSlots> cache;
  std::uint64_t n = value.size_pass(cache);
  if (n > wire::kMaxEncodedSize) throw wire::EncodeError("encoded record exceeds 2 GiB");
  return static_cast<std::size_t>(n);
}

// Appends the encoding of `value` to `out`. Throws wire::EncodeError above 2 GiB.
template <class T>
void encode_into(const T& value, std::vector<std::uint8_t>& out) {
  wire::InlineSizeCache<kEncodeInlineSlots> cache;
  std::uint64_t n = value.compute_size(cache);
  if (n > wire::kMaxEncodedSize) throw wire::EncodeError("encoded record exceeds 2 GiB");
  value.write_to(cache, out);
}

// The encoding of `value` in a vector of exactly its size (no allocation when empty).
template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  std::vector<std::uint8_t> out;
  wire::InlineSizeCache<kEncodeInlineSlots> cache;
  std::uint64_t n = value.compute_size(cache);
  if (n > wire::kMaxEncodedSize) throw wire::EncodeError("encoded record exceeds 2 GiB");
  if (n != 0) out.reserve(static_cast<std::size_t>(n));
  value.write_to(cache, out);
  return out;
}

}  // namespace oriel_proto
