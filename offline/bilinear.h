// The offline host's bilinear sampler, in a header so that the per-pixel
// callers (the host-free services, the host's sampling callbacks) inline it.
// Positions are 16.16 fixed point in pixel coordinates where pixel k spans
// [k, k + 1); pixels outside the image are all-zero. Internal to offline/.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "offline/image_access.h"
#include "offline/image_ops.h"

namespace quiltora::offline::detail {

constexpr int64_t ONE = 65536;   // 1.0 in 16.16
constexpr int64_t HALF = 32768;  // 0.5 in 16.16

// Integer part (floor) of a 64-bit 16.16 value. The shift of a negative
// value is arithmetic (defined since C++20), i.e. a floor.
inline int64_t floorUnits(int64_t v) { return v >> 16; }

// The pixel's bytes ORed together into one word: zero only when every byte
// is (so -0.0 counts as set).
template <class Pixel>
uint64_t pixelBits(const Pixel& p) {
  using Word = std::conditional_t<sizeof(Pixel) == 4, uint32_t, uint64_t>;
  Word words[sizeof(Pixel) / sizeof(Word)];
  std::memcpy(words, &p, sizeof p);
  Word any = 0;
  for (const Word w : words) any |= w;
  return any;
}

// The float depth, one channel interpolated from its four neighbours; fx and
// fy are the 16-bit fractions past the top-left neighbour's centre.
inline float blendFloat(float c00, float c10, float c01, float c11, uint32_t fx, uint32_t fy) {
  const double wx = static_cast<double>(fx) / 65536.0, wy = static_cast<double>(fy) / 65536.0;
  // A zero weight is skipped rather than multiplied, so a pixel centre
  // returns its pixel bit for bit (-0.0 included) whatever its neighbours hold.
  const double top = fx == 0 ? double{c00} : c00 * (1.0 - wx) + c10 * wx;
  const double bottom = fx == 0 ? double{c01} : c01 * (1.0 - wx) + c11 * wx;
  return static_cast<float>(fy == 0 ? top : top * (1.0 - wy) + bottom * wy);
}

// The integer depths:
//   top    = c00 (65536 - fx) + c10 fx
//   bottom = c01 (65536 - fx) + c11 fx
//   value  = (top (65536 - fy) + bottom fy + 2^31) >> 32
// Channels are below 2^16, so top and bottom are integers below 2^32 and the
// sum one below 2^49: no overflow in 64 bits, and every step is exact in
// double, where truncating the sum times 2^-32 is the shift.
template <class C>
C blendChannel(C c00, C c10, C c01, C c11, uint32_t fx, uint32_t fy) {
  const uint64_t top = uint64_t{c00} * (ONE - fx) + uint64_t{c10} * fx;
  const uint64_t bottom = uint64_t{c01} * (ONE - fx) + uint64_t{c11} * fx;
  return static_cast<C>((top * (ONE - fy) + bottom * fy + (uint64_t{1} << 31)) >> 32);
}

#if defined(__SSE2__)
// The four channels of a pixel as 32-bit lanes.
inline __m128i channelLanes(const Pixel8& p) {
  uint32_t word;
  std::memcpy(&word, &p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(word)), zero), zero);
}
inline __m128i channelLanes(const Pixel16& p) {
  __m128i bits = _mm_setzero_si128();
  std::memcpy(&bits, &p, sizeof p);
  return _mm_unpacklo_epi16(bits, _mm_setzero_si128());
}
// Lanes back to channels; every lane holds a channel's value, so the packing
// never saturates (16-bit lanes are sign-extended first to keep their bits).
inline void storeLanes(__m128i v, Pixel8& p) {
  const __m128i words = _mm_packs_epi32(v, v);
  const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
  std::memcpy(&p, &bytes, sizeof p);
}
inline void storeLanes(__m128i v, Pixel16& p) {
  const __m128i signedLanes = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
  const __m128i words = _mm_packs_epi32(signedLanes, signedLanes);
  std::memcpy(&p, &words, sizeof p);
}

// The same arithmetic in double, two channels to a register.
template <class Pixel>
Pixel blendNeighbours(const Pixel& p00, const Pixel& p10, const Pixel& p01, const Pixel& p11, uint32_t fx,
                   uint32_t fy) {
  const __m128d wx = _mm_set1_pd(fx), vx = _mm_set1_pd(static_cast<double>(ONE - fx));
  const __m128d wy = _mm_set1_pd(fy), vy = _mm_set1_pd(static_cast<double>(ONE - fy));
  const __m128d half = _mm_set1_pd(2147483648.0), scale = _mm_set1_pd(1.0 / 4294967296.0);
  auto halves = [](const Pixel& p, __m128d& low, __m128d& high) {
    const __m128i v = channelLanes(p);
    low = _mm_cvtepi32_pd(v);
    high = _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE));
  };
  __m128d a0, a1, b0, b1, c0, c1, d0, d1;
  halves(p00, a0, a1);
  halves(p10, b0, b1);
  halves(p01, c0, c1);
  halves(p11, d0, d1);
  auto mixLanes = [&](__m128d c00, __m128d c10, __m128d c01, __m128d c11) {
    const __m128d top = _mm_add_pd(_mm_mul_pd(c00, vx), _mm_mul_pd(c10, wx));
    const __m128d bottom = _mm_add_pd(_mm_mul_pd(c01, vx), _mm_mul_pd(c11, wx));
    const __m128d sum = _mm_add_pd(_mm_add_pd(_mm_mul_pd(top, vy), _mm_mul_pd(bottom, wy)), half);
    return _mm_cvttpd_epi32(_mm_mul_pd(sum, scale));
  };
  Pixel out;
  storeLanes(_mm_unpacklo_epi64(mixLanes(a0, b0, c0, d0), mixLanes(a1, b1, c1, d1)), out);
  return out;
}

// The float depth in double, two channels to a register, with the same
// operations in the same order as the scalar form below.
inline PixelF blendNeighbours(const PixelF& p00, const PixelF& p10, const PixelF& p01, const PixelF& p11, uint32_t fx,
                    uint32_t fy) {
  auto halves = [](const PixelF& p, __m128d& low, __m128d& high) {
    const __m128 v = _mm_loadu_ps(&p.alpha);
    low = _mm_cvtps_pd(v);
    high = _mm_cvtps_pd(_mm_movehl_ps(v, v));
  };
  __m128d a0, a1, b0, b1, c0, c1, d0, d1;
  halves(p00, a0, a1);
  halves(p10, b0, b1);
  halves(p01, c0, c1);
  halves(p11, d0, d1);
  const double wxs = static_cast<double>(fx) / 65536.0, wys = static_cast<double>(fy) / 65536.0;
  const __m128d wx = _mm_set1_pd(wxs), vx = _mm_set1_pd(1.0 - wxs);
  const __m128d wy = _mm_set1_pd(wys), vy = _mm_set1_pd(1.0 - wys);
  auto row = [&](__m128d left, __m128d right) {
    return fx == 0 ? left : _mm_add_pd(_mm_mul_pd(left, vx), _mm_mul_pd(right, wx));
  };
  auto column = [&](__m128d top, __m128d bottom) {
    return fy == 0 ? top : _mm_add_pd(_mm_mul_pd(top, vy), _mm_mul_pd(bottom, wy));
  };
  const __m128 low = _mm_cvtpd_ps(column(row(a0, b0), row(c0, d0)));
  const __m128 high = _mm_cvtpd_ps(column(row(a1, b1), row(c1, d1)));
  PixelF out;
  _mm_storeu_ps(&out.alpha, _mm_movelh_ps(low, high));
  return out;
}
#else
inline PixelF blendNeighbours(const PixelF& p00, const PixelF& p10, const PixelF& p01, const PixelF& p11, uint32_t fx,
                    uint32_t fy) {
  auto channel = [&](float PixelF::*c) { return blendFloat(p00.*c, p10.*c, p01.*c, p11.*c, fx, fy); };
  return {channel(&PixelF::alpha), channel(&PixelF::red), channel(&PixelF::green), channel(&PixelF::blue)};
}

template <class Pixel>
Pixel blendNeighbours(const Pixel& p00, const Pixel& p10, const Pixel& p01, const Pixel& p11, uint32_t fx,
                   uint32_t fy) {
  auto channel = [&](auto Pixel::*c) { return blendChannel(p00.*c, p10.*c, p01.*c, p11.*c, fx, fy); };
  return {channel(&Pixel::alpha), channel(&Pixel::red), channel(&Pixel::green), channel(&Pixel::blue)};
}
#endif

template <class T>
typename T::Pixel bilinear(const Image& image, Fixed sx, Fixed sy) {
  using Pixel = typename T::Pixel;
  // Pixel centres sit at k + 0.5: shift by half a pixel so x0 is the left
  // neighbour and fx the distance past its centre. 64 bits: sx - 32768 may
  // leave the int32 range.
  const int64_t ux = int64_t{sx} - HALF, uy = int64_t{sy} - HALF;
  const int64_t x0 = floorUnits(ux), y0 = floorUnits(uy);
  const auto fx = static_cast<uint32_t>(ux - x0 * ONE), fy = static_cast<uint32_t>(uy - y0 * ONE);
  Pixel p00, p10, p01, p11;
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < image.width && y0 + 1 < image.height) {
    // The whole neighbourhood lies inside: read it without per-pixel checks.
    const Pixel* top = image.row<const Pixel>(static_cast<int32_t>(y0)) + x0;
    const Pixel* bottom = image.row<const Pixel>(static_cast<int32_t>(y0 + 1)) + x0;
    p00 = top[0];
    p10 = top[1];
    p01 = bottom[0];
    p11 = bottom[1];
  } else {
    p00 = pixelOrZero<Pixel>(image, x0, y0);
    p10 = pixelOrZero<Pixel>(image, x0 + 1, y0);
    p01 = pixelOrZero<Pixel>(image, x0, y0 + 1);
    p11 = pixelOrZero<Pixel>(image, x0 + 1, y0 + 1);
  }
  // Four all-zero neighbours sample to the all-zero pixel at any position in
  // every depth: the weights are never negative, so even float gives +0.0, as
  // the arithmetic below would.
  if ((pixelBits(p00) | pixelBits(p10) | pixelBits(p01) | pixelBits(p11)) == 0) return Pixel{};
  return blendNeighbours(p00, p10, p01, p11, fx, fy);
}

// checkImage, then the sample.
template <class T>
ErrorCode subpixelSampleOf(const Image& image, Fixed sx, Fixed sy, typename T::Pixel& out) {
  if (const ErrorCode e = checkImageOf<T>(image)) return e;
  out = bilinear<T>(image, sx, sy);
  return ERR_NONE;
}

// subpixelSample of image_ops.h, inline, in the depth of the pixel type.
inline ErrorCode sampleBilinear(const Image& image, Fixed sx, Fixed sy, Pixel8& out) {
  return subpixelSampleOf<Traits8>(image, sx, sy, out);
}
inline ErrorCode sampleBilinear(const Image& image, Fixed sx, Fixed sy, Pixel16& out) {
  return subpixelSampleOf<Traits16>(image, sx, sy, out);
}
inline ErrorCode sampleBilinear(const Image& image, Fixed sx, Fixed sy, PixelF& out) {
  return subpixelSampleOf<TraitsF>(image, sx, sy, out);
}

}  // namespace quiltora::offline::detail
