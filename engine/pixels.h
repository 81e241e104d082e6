// Pixels of the three depths (alpha first, laid out as the host's pixels so host
// images are used in place), the Image raster, colour conversions and the
// straight-alpha "over" operator of each depth.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiltora {

enum PixelDepth : int32_t { DEPTH_8 = 0, DEPTH_16 = 1, DEPTH_FLOAT = 2 };

struct Pixel8 {
  uint8_t alpha, red, green, blue;
  friend bool operator==(const Pixel8&, const Pixel8&) = default;
};
struct Pixel16 {
  uint16_t alpha, red, green, blue;
  friend bool operator==(const Pixel16&, const Pixel16&) = default;
};
struct PixelF {
  float alpha, red, green, blue;
  friend bool operator==(const PixelF&, const PixelF&) = default;
};
static_assert(sizeof(Pixel8) == 4 && sizeof(Pixel16) == 8 && sizeof(PixelF) == 16);

// Bytes of one pixel of the given depth.
constexpr int32_t pixelSize(PixelDepth depth) {
  return depth == DEPTH_8 ? 4 : depth == DEPTH_16 ? 8 : 16;
}

// A raster that does not own its pixels.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rowBytes = 0;
  PixelDepth depth = DEPTH_8;
  void* data = nullptr;

  // Row y as pixels of type P. The offset is taken in pointer-sized arithmetic
  // so tall images with long rows cannot overflow it.
  template <class P>
  P* row(int32_t y) const {
    return reinterpret_cast<P*>(static_cast<char*>(data) +
                                static_cast<std::ptrdiff_t>(y) * rowBytes);
  }
  template <class P>
  P& at(int32_t x, int32_t y) const {
    return row<P>(y)[x];
  }
};

Pixel16 toPixel16(Pixel8 color);
PixelF toPixelF(Pixel8 color);

inline uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint16_t clamp16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 32768 ? 32768 : v); }

// The over operators are defined here, not out of line: they run once per
// stamped and per composited pixel, and the callers' loops are only fast when
// the compiler sees them whole.

inline Pixel8 over8(Pixel8 dst, Pixel8 src) {
  const int32_t sA = src.alpha;
  const int32_t dA = dst.alpha;
  if (dA == 0 || sA == 255) return src;
  if (sA == 0) return dst;
  if (dA == 255) {
    // Over an opaque pixel, as over a shadow's or the input's opaque
    // background, the general steps below come to t = 255 - sA and oA = 255,
    // and each quotient is one by 255 of a numerator below 2^16, which the
    // compiler takes as a multiply and shift; it is below 256, so no clamp.
    const auto a = static_cast<uint32_t>(sA), t = 255 - a;
    auto opaqueMix = [&](uint32_t sC, uint32_t dC) { return static_cast<uint8_t>((sC * a + dC * t) / 255); };
    return {255, opaqueMix(src.red, dst.red), opaqueMix(src.green, dst.green), opaqueMix(src.blue, dst.blue)};
  }
  // The scale is 256, not 255: a slightly darkening approximation kept for its exact bits.
  const int32_t t = ((256 - sA) * dA) >> 8;
  // sA is at least 1 and t at least 0 here, so oA lies in 1..255 (the sum is
  // at most 255 + 254 * 255 / 256 < 510 and is capped).
  int32_t oA = sA + t;
  if (oA > 255) oA = 255;
  // The quotient (sC sA + dC t) / oA is taken in float, which gives the
  // integer division's result: the numerator is an integer below 2^17, exact
  // in float, and a quotient that is not whole lies at least 1/255 from the
  // next integer, far more than float's rounding error below 512. A float
  // division is several times cheaper than an integer one.
  const float divisor = static_cast<float>(oA);
  auto mix = [&](int32_t sC, int32_t dC) {
    return clamp8(static_cast<int32_t>(static_cast<float>(sC * sA + dC * t) / divisor));
  };
  return {static_cast<uint8_t>(oA), mix(src.red, dst.red), mix(src.green, dst.green),
          mix(src.blue, dst.blue)};
}

inline Pixel16 over16(Pixel16 dst, Pixel16 src) {
  // Channels above 32768 lie outside the pixel model. Alpha is capped at full
  // and the colour sums are taken in 64 bits, so such pixels give a clamped,
  // defined result; valid pixels get exactly the 32-bit arithmetic's bits.
  const uint32_t sA = src.alpha;
  const uint32_t dA = dst.alpha < 32768 ? dst.alpha : 32768u;
  if (dA == 0 || sA >= 32768) return src;
  if (sA == 0) return dst;
  // sA is at least 1 here, so oA is too.
  const uint32_t t = ((32768 - sA) * dA) >> 15;
  uint32_t oA = sA + t;
  if (oA > 32768) oA = 32768;
  // The quotient in double, for the same reason as in 8 bits: the numerator
  // is an integer below 2^33 and the divisor at most 32768, so a quotient
  // that is not whole lies at least 2^-15 from the next integer, beyond
  // double's rounding error below 2^33.
  const double divisor = oA;
  auto mix = [&](uint64_t sC, uint64_t dC) {
    const auto q = static_cast<uint64_t>(static_cast<double>(sC * sA + dC * t) / divisor);
    return clamp16(static_cast<int32_t>(q < 65535 ? q : 65535));
  };
  return {static_cast<uint16_t>(oA), mix(src.red, dst.red), mix(src.green, dst.green),
          mix(src.blue, dst.blue)};
}

inline PixelF overFloat(PixelF dst, PixelF src) {
  const float sA = src.alpha;
  const float dA = dst.alpha;
  if (dA == 0.0f || sA == 1.0f) return src;
  if (sA == 0.0f) return dst;
  const float t = static_cast<float>((1.0 - sA) * dA);
  float oA = sA + t;
  if (oA > 1.0f) oA = 1.0f;
  if (oA <= 0.0f) return {0, 0, 0, 0};
  // Colours outside 0..1 pass through unclamped.
  auto mix = [&](float sC, float dC) {
    const float numerator = static_cast<float>(static_cast<double>(sC) * sA + static_cast<double>(dC) * t);
    return numerator / oA;
  };
  return {oA, mix(src.red, dst.red), mix(src.green, dst.green), mix(src.blue, dst.blue)};
}

}  // namespace quiltora
