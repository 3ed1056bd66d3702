// Helpers of the content and history schema tests: hex byte strings, and a decode then
// re-encode run that renders its result as text, so that tables of cases read as
// "these bytes in, these bytes (or this error) out".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"
#include "oriel_proto/runtime.hpp"

namespace content_test {

using Bytes = std::vector<std::uint8_t>;
using oriel_proto::testing::hex;
using oriel_proto::testing::to_hex;

// Decodes `in` as a T with the message decode's limits and encodes the result again:
// the hex of the new encoding, or "error: <text>" when the decode fails.
template <class T>
std::string roundtrip(std::string_view in) {
  Bytes bytes = hex(in);
  auto decoded = oriel_proto::decode<T>(std::span<const std::uint8_t>(bytes));
  if (!decoded) return "error: " + decoded.error().message();
  return to_hex(oriel_proto::encode(*decoded));
}

// The round trip of T, as the tables name it.
template <class T>
inline constexpr auto RT = &roundtrip<T>;

// One row of a table: what it shows, the run for its record type, input and expected
// output (hex, or "error: ..." as the decode error's text).
struct Vector {
  const char* what;
  std::string (*run)(std::string_view);
  const char* in;
  const char* out;
};

inline void check_vectors(std::span<const Vector> table) {
  for (const Vector& v : table) {
    std::string_view out = v.out;
    std::string expected = out.starts_with("error") ? std::string(out) : to_hex(hex(out));
    EXPECT_EQ(v.run(v.in), expected) << v.what << " (input " << v.in << ")";
  }
}

// Decodes hex input as a T (the test fails on a decode error).
template <class T>
T decoded(std::string_view in) {
  Bytes bytes = hex(in);
  auto value = oriel_proto::decode<T>(std::span<const std::uint8_t>(bytes));
  EXPECT_TRUE(value.has_value()) << in << ": " << (value ? "" : value.error().message());
  return value ? *value : T{};
}

template <class T>
std::string encoded(const T& value) {
  return to_hex(oriel_proto::encode(value));
}

}  // namespace content_test
