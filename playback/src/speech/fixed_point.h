// Saturating 16/32-bit fractional arithmetic in the conventions of the
// ITU-T fixed-point speech coders (Q15 multiplies with a doubling 32-bit
// product, saturation on every step). Bit-exact decoding depends on doing each
// step exactly this way, so the decoder uses nothing else.
#pragma once

#include <cstdint>
#include <limits>

namespace r26::g729::fx {

using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

inline constexpr i32 kMax32 = std::numeric_limits<i32>::max();
inline constexpr i32 kMin32 = std::numeric_limits<i32>::min();
inline constexpr i16 kMax16 = std::numeric_limits<i16>::max();
inline constexpr i16 kMin16 = std::numeric_limits<i16>::min();

constexpr i16 Sat16(i64 x) {
  if (x > kMax16) return kMax16;
  if (x < kMin16) return kMin16;
  return static_cast<i16>(x);
}

constexpr i32 Sat32(i64 x) {
  if (x > kMax32) return kMax32;
  if (x < kMin32) return kMin32;
  return static_cast<i32>(x);
}

constexpr i16 Add(i16 a, i16 b) { return Sat16(i64{a} + b); }
constexpr i16 Sub(i16 a, i16 b) { return Sat16(i64{a} - b); }
constexpr i16 Abs(i16 a) { return a == kMin16 ? kMax16 : static_cast<i16>(a < 0 ? -a : a); }
constexpr i16 Negate(i16 a) { return a == kMin16 ? kMax16 : static_cast<i16>(-a); }

// Q15 x Q15 -> Q15, truncated / rounded.
constexpr i16 Mult(i16 a, i16 b) { return Sat16((i32{a} * b) >> 15); }
constexpr i16 MultR(i16 a, i16 b) { return Sat16((i32{a} * b + 0x4000) >> 15); }

// Q15 x Q15 -> Q31 (the product doubled).
constexpr i32 LMult(i16 a, i16 b) { return Sat32(i64{a} * b * 2); }
constexpr i32 LAdd(i32 a, i32 b) { return Sat32(i64{a} + b); }
constexpr i32 LSub(i32 a, i32 b) { return Sat32(i64{a} - b); }
constexpr i32 LMac(i32 acc, i16 a, i16 b) { return LAdd(acc, LMult(a, b)); }
constexpr i32 LMsu(i32 acc, i16 a, i16 b) { return LSub(acc, LMult(a, b)); }
constexpr i32 LAbs(i32 a) { return a == kMin32 ? kMax32 : (a < 0 ? -a : a); }

constexpr i16 ExtractH(i32 x) { return static_cast<i16>(x >> 16); }
constexpr i16 ExtractL(i32 x) { return static_cast<i16>(static_cast<std::uint32_t>(x) & 0xFFFFu); }
constexpr i32 DepositH(i16 x) { return static_cast<i32>(static_cast<std::uint32_t>(static_cast<i32>(x)) << 16); }

// Upper half of x, rounded.
constexpr i16 Round(i32 x) { return ExtractH(LAdd(x, 0x8000)); }

constexpr i32 LShr(i32 x, int n);

// Left shift with saturation; a negative count shifts right.
constexpr i32 LShl(i32 x, int n) {
  if (n < 0) return LShr(x, -n);
  if (x == 0) return 0;
  if (n > 31) n = 31;
  return Sat32(i64{x} * (i64{1} << n));
}

// Arithmetic right shift; a negative count shifts left with saturation.
constexpr i32 LShr(i32 x, int n) {
  if (n < 0) return LShl(x, -n);
  if (n >= 31) return x < 0 ? -1 : 0;
  return x >> n;
}

// Right shift rounding to nearest.
constexpr i32 LShrR(i32 x, int n) {
  if (n > 31) return 0;
  i32 out = LShr(x, n);
  if (n > 0 && (x & (i32{1} << (n - 1))) != 0) ++out;
  return out;
}

constexpr i16 Shr(i16 x, int n);

constexpr i16 Shl(i16 x, int n) {
  if (n < 0) return Shr(x, -n);
  if (x == 0) return 0;
  if (n > 16) n = 16;
  return Sat16(i64{x} * (i64{1} << n));
}

constexpr i16 Shr(i16 x, int n) {
  if (n < 0) return Shl(x, -n);
  if (n >= 15) return x < 0 ? -1 : 0;
  return static_cast<i16>(x >> n);
}

constexpr i16 ShrR(i16 x, int n) {
  if (n > 15) return 0;
  i16 out = Shr(x, n);
  if (n > 0 && (x & (1 << (n - 1))) != 0) ++out;
  return out;
}

// Left shifts that bring x to the range [0x40000000, 0x7FFFFFFF] (or its
// negative counterpart); 0 for 0.
constexpr int Norm32(i32 x) {
  if (x == 0) return 0;
  if (x == -1) return 31;
  std::uint32_t v = static_cast<std::uint32_t>(x < 0 ? ~x : x);
  int n = 0;
  while (v < 0x40000000u) {
    v <<= 1;
    ++n;
  }
  return n;
}

constexpr int Norm16(i16 x) {
  if (x == 0) return 0;
  if (x == -1) return 15;
  int v = x < 0 ? ~x : x;
  int n = 0;
  while (v < 0x4000) {
    v <<= 1;
    ++n;
  }
  return n;
}

// num / den in Q15 for 0 <= num <= den, den > 0 (restoring division).
constexpr i16 Div(i16 num, i16 den) {
  if (num <= 0 || den <= 0) return 0;
  if (num >= den) return kMax16;
  i32 n = num;
  i32 q = 0;
  for (int i = 0; i < 15; ++i) {
    q <<= 1;
    n <<= 1;
    if (n >= den) {
      n -= den;
      ++q;
    }
  }
  return static_cast<i16>(q);
}

// A 32-bit value split into a high half and a 15-bit low half, the double
// precision form of the reference's 32 x 16 multiplies.
struct Split32 {
  i16 hi;
  i16 lo;
};

constexpr Split32 Split(i32 x) {
  const i16 hi = ExtractH(x);
  return {hi, ExtractL(LMsu(LShr(x, 1), hi, 16384))};
}

constexpr i32 Join(Split32 s) { return LMac(DepositH(s.hi), s.lo, 1); }

constexpr i32 Mul32x16(Split32 s, i16 n) { return LMac(LMult(s.hi, n), Mult(s.lo, n), 1); }

}  // namespace r26::g729::fx
