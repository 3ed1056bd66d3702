/*
 * Field elements are held as five 51-bit limbs, and products are built in 128-bit integers.
 * Adding, subtracting and multiplying end in a carry pass that leaves limbs small enough for the
 * next operation but not fully reduced. Only to_bytes yields the unique value below p, so the zero
 * and square tests compare its bytes instead of the limbs. Inversion and the square test share one
 * chain of squarings and differ only in the last few steps.
 */
#include "field25519.hpp"

namespace oriel_signal::field25519 {

namespace {
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One pass moves each limb's excess upward. What leaves limb 4 has weight 2^255, which equals 19
// modulo p, so it returns to limb 0 times 19. Limb 0 may then sit slightly above 51 bits.
void carry(std::uint64_t h[5]) {
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask;
  }
  h[0] += 19 * (h[4] >> 51);
  h[4] &= kMask;
}

Fe reduce_wide(u128 r[5]) {
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kMask;
  }
  Fe out;
  // The top carry is still wide here, so its multiple of 19 is added in 128 bits and limb 0 is
  // carried once more before the limbs are narrowed to 64 bits.
  const u128 c = r[4] >> 51;
  r[4] &= kMask;
  r[0] += c * 19;
  r[1] += r[0] >> 51;
  r[0] &= kMask;
  for (int i = 0; i < 5; ++i) out.v[i] = static_cast<std::uint64_t>(r[i]);
  carry(out.v);
  return out;
}
}  // namespace

Fe from_bytes(const std::uint8_t* s) {
  Fe f;
  f.v[0] = load64(s) & kMask;
  // Limb 1 starts at bit 51, which is bit 3 of byte 6; limbs 2 and 3 start at bits 102 and 153 in
  // the same way.
  f.v[1] = (load64(s + 6) >> 3) & kMask;
  f.v[2] = (load64(s + 12) >> 6) & kMask;
  f.v[3] = (load64(s + 19) >> 1) & kMask;
  // Limb 4 starts at bit 204. Loading from byte 24 and shifting by 12 keeps the 8-byte read inside
  // the 32 bytes.
  f.v[4] = (load64(s + 24) >> 12) & kMask;
  return f;
}

std::array<std::uint8_t, 32> to_bytes(const Fe& f) {
  std::uint64_t h[5] = {f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]};
  carry(h);
  carry(h);
  // q = 1 exactly when h >= p.
  std::uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  // Subtracting p is the same as adding 19 and dropping 2^255, which the last mask on limb 4 does.
  // For h = p the sum is exactly 2^255 and the result is 0.
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask;
  }
  h[4] &= kMask;
  const std::uint64_t w[4] = {h[0] | h[1] << 51, h[1] >> 13 | h[2] << 38, h[2] >> 26 | h[3] << 25,
                              h[3] >> 39 | h[4] << 12};
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  }
  return out;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r.v);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb positive for carried inputs.
  static constexpr std::uint64_t k4p[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                           0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + k4p[i] - b.v[i];
  carry(r.v);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  // Products whose limb indexes add up to 5 or more wrap past 2^255 and gain a factor of 19. For
  // example x[4] * y[1] has weight 2^255 and lands in r[0]. The premultiplied limbs must still fit
  // in 64 bits, which carried inputs ensure.
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r[5];
  r[0] = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  r[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  r[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  r[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  r[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  return reduce_wide(r);
}

Fe square(const Fe& a) { return mul(a, a); }

namespace {
Fe square_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = square(a);
  return a;
}
}  // namespace

namespace {
// z^(2^250 - 1), with z^2 and z^11 on the side, by the usual addition chain.
struct PowChain {
  Fe z2, z11, z_250_0;
};
PowChain pow_2_250_minus_1(const Fe& z) {
  const Fe z2 = square(z);
  const Fe z9 = mul(square_times(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  // z^22 * z^9 = z^31, that is 2^5 - 1. Each later step shifts the run of one bits by n squarings
  // and fills the gap with a shorter run, so 5 becomes 10, 20, 40, 50, 100, 200 and 250.
  const Fe z_5_0 = mul(square(z11), z9);
  const Fe z_10_0 = mul(square_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = mul(square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = mul(square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = mul(square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = mul(square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = mul(square_times(z_100_0, 100), z_100_0);
  return {z2, z11, mul(square_times(z_200_0, 50), z_50_0)};
}
}  // namespace

Fe invert(const Fe& z) {
  // z^(2^255 - 21) = z^(p - 2).
  const PowChain c = pow_2_250_minus_1(z);
  // Five squarings give 2^255 - 32, and the factor z^11 brings the exponent to 2^255 - 21.
  return mul(square_times(c.z_250_0, 5), c.z11);
}

bool is_square(const Fe& a) {
  // Euler's criterion: a^((p - 1)/2) = a^(2^254 - 10) is 1 for squares, 0 for 0.
  const PowChain c = pow_2_250_minus_1(a);
  // Four squarings give 2^254 - 16, and z^2 * z^4 adds the missing 6.
  const Fe chi = mul(square_times(c.z_250_0, 4), mul(c.z2, square(c.z2)));
  const auto b = to_bytes(chi);
  std::uint8_t high = 0;
  for (std::size_t i = 1; i < 32; ++i) high |= b[i];
  // A non-square gives p - 1, whose upper bytes are not zero, so only 0 and 1 pass.
  return high == 0 && b[0] <= 1;
}

bool is_zero(const Fe& a) {
  const auto b = to_bytes(a);
  std::uint8_t acc = 0;
  for (auto x : b) acc |= x;
  return acc == 0;
}

Fe one() { return Fe{{1, 0, 0, 0, 0}}; }

}  // namespace oriel_signal::field25519
