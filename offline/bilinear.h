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

// The per-pixel path is inlined whole into each caller: the compilers'
// own estimate stops short of it, and every call layer costs as much as a
// channel's arithmetic.
#if defined(__GNUC__)
#define QUILTORA_PER_PIXEL [[gnu::always_inline]] inline
#else
#define QUILTORA_PER_PIXEL inline
#endif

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
// sum one below 2^49: no overflow in 64 bits. The vector forms below do the
// same arithmetic in 64-bit lanes, four channels at a time.
template <class C>
C blendChannel(C c00, C c10, C c01, C c11, uint32_t fx, uint32_t fy) {
  const uint64_t top = uint64_t{c00} * (ONE - fx) + uint64_t{c10} * fx;
  const uint64_t bottom = uint64_t{c01} * (ONE - fx) + uint64_t{c11} * fx;
  return static_cast<C>((top * (ONE - fy) + bottom * fy + (uint64_t{1} << 31)) >> 32);
}

#if defined(__SSE2__)
// The vertical step of the integer depths, four channels at a time in 64-bit
// lanes: top and bottom hold each channel's row sum (below 2^32) in the low
// half of a 64-bit lane, channels 0 and 2 in the even registers, 1 and 3 in
// the odd ones (the high halves are ignored by the multiply). The sum,
// below 2^49, lands in the high half of each lane, so the channels come out
// as four 32-bit lanes in their order.
QUILTORA_PER_PIXEL __m128i verticalLanes(__m128i topEven, __m128i topOdd, __m128i bottomEven, __m128i bottomOdd, uint32_t fy) {
  const __m128i vy = _mm_set1_epi32(static_cast<int32_t>(ONE - fy)), wy = _mm_set1_epi32(static_cast<int32_t>(fy));
  const __m128i half = _mm_set_epi32(0, INT32_MIN, 0, INT32_MIN);  // 2^31 in each 64-bit lane
  const __m128i even = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(topEven, vy), _mm_mul_epu32(bottomEven, wy)), half);
  const __m128i odd = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(topOdd, vy), _mm_mul_epu32(bottomOdd, wy)), half);
  const __m128i highHalves = _mm_set_epi32(-1, 0, -1, 0);
  return _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, highHalves));
}

// 8 bits: both rows' pixels in one register. The row step runs in 16-bit
// lanes through the pairwise multiply-add, with the weights moved into its
// signed range:
//   c00 (65536 - fx) + c10 fx = (c10 - c00) (fx - 32768) + 2 (c00 + c10) 16384
// where c10 - c00, 2 (c00 + c10) and fx - 32768 all fit in 16 signed bits and
// the result (below 2^24) in 32.
QUILTORA_PER_PIXEL Pixel8 blendRows(const Pixel8* top, const Pixel8* bottom, uint32_t fx, uint32_t fy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rows = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom)));
  // Four all-zero neighbours sample to the all-zero pixel at any position.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(rows, zero)) == 0xFFFF) return Pixel8{};
  const __m128i topWords = _mm_unpacklo_epi8(rows, zero);     // c00 | c10
  const __m128i bottomWords = _mm_unpackhi_epi8(rows, zero);  // c01 | c11
  const __m128i left = _mm_unpacklo_epi64(topWords, bottomWords);   // c00 | c01
  const __m128i right = _mm_unpackhi_epi64(topWords, bottomWords);  // c10 | c11
  const __m128i difference = _mm_sub_epi16(right, left);
  const __m128i twiceSum = _mm_slli_epi16(_mm_add_epi16(left, right), 1);
  const __m128i weights = _mm_set1_epi32(static_cast<int32_t>((uint32_t{16384} << 16) | ((fx - 32768) & 0xFFFF)));
  const __m128i topSums = _mm_madd_epi16(_mm_unpacklo_epi16(difference, twiceSum), weights);
  const __m128i bottomSums = _mm_madd_epi16(_mm_unpackhi_epi16(difference, twiceSum), weights);
  const __m128i lanes = verticalLanes(topSums, _mm_srli_epi64(topSums, 32), bottomSums, _mm_srli_epi64(bottomSums, 32), fy);
  // Every lane holds a channel below 256: the packing never saturates.
  const __m128i words = _mm_packs_epi32(lanes, lanes);
  const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
  Pixel8 out;
  std::memcpy(&out, &bytes, sizeof out);
  return out;
}

// 16 bits: each row's two pixels in one register; the row step multiplies in
// 64-bit lanes too (a channel below 2^16 times a weight up to 2^16).
QUILTORA_PER_PIXEL Pixel16 blendRows(const Pixel16* top, const Pixel16* bottom, uint32_t fx, uint32_t fy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i topPair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));        // c00 | c10
  const __m128i bottomPair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));  // c01 | c11
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(topPair, bottomPair), zero)) == 0xFFFF) return Pixel16{};
  const __m128i vx = _mm_set1_epi32(static_cast<int32_t>(ONE - fx)), wx = _mm_set1_epi32(static_cast<int32_t>(fx));
  auto row = [&](__m128i pair, __m128i& even, __m128i& odd) {
    const __m128i left = _mm_unpacklo_epi16(pair, zero), right = _mm_unpackhi_epi16(pair, zero);
    even = _mm_add_epi64(_mm_mul_epu32(left, vx), _mm_mul_epu32(right, wx));
    odd = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(left, 32), vx), _mm_mul_epu32(_mm_srli_epi64(right, 32), wx));
  };
  __m128i topEven, topOdd, bottomEven, bottomOdd;
  row(topPair, topEven, topOdd);
  row(bottomPair, bottomEven, bottomOdd);
  const __m128i lanes = verticalLanes(topEven, topOdd, bottomEven, bottomOdd, fy);
  // The low word of each lane (the channel, below 2^16), gathered into the low 64 bits.
  const __m128i gathered = _mm_shuffle_epi32(
      _mm_shufflehi_epi16(_mm_shufflelo_epi16(lanes, _MM_SHUFFLE(3, 3, 2, 0)), _MM_SHUFFLE(3, 3, 2, 0)),
      _MM_SHUFFLE(3, 3, 2, 0));
  Pixel16 out;
  std::memcpy(&out, &gathered, sizeof out);
  return out;
}

// The float depth in double, two channels to a register, with the same
// operations in the same order as blendFloat.
QUILTORA_PER_PIXEL PixelF blendRows(const PixelF* top, const PixelF* bottom, uint32_t fx, uint32_t fy) {
  const __m128 v00 = _mm_loadu_ps(&top[0].alpha), v10 = _mm_loadu_ps(&top[1].alpha);
  const __m128 v01 = _mm_loadu_ps(&bottom[0].alpha), v11 = _mm_loadu_ps(&bottom[1].alpha);
  // All-zero bits only: -0.0 counts as set.
  const __m128i any = _mm_or_si128(_mm_or_si128(_mm_castps_si128(v00), _mm_castps_si128(v10)),
                                   _mm_or_si128(_mm_castps_si128(v01), _mm_castps_si128(v11)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) return PixelF{};
  auto halves = [](__m128 v, __m128d& low, __m128d& high) {
    low = _mm_cvtps_pd(v);
    high = _mm_cvtps_pd(_mm_movehl_ps(v, v));
  };
  __m128d a0, a1, b0, b1, c0, c1, d0, d1;
  halves(v00, a0, a1);
  halves(v10, b0, b1);
  halves(v01, c0, c1);
  halves(v11, d0, d1);
  const double wxs = static_cast<double>(fx) / 65536.0, wys = static_cast<double>(fy) / 65536.0;
  const __m128d wx = _mm_set1_pd(wxs), vx = _mm_set1_pd(1.0 - wxs);
  const __m128d wy = _mm_set1_pd(wys), vy = _mm_set1_pd(1.0 - wys);
  auto row = [&](__m128d left, __m128d right) {
    return fx == 0 ? left : _mm_add_pd(_mm_mul_pd(left, vx), _mm_mul_pd(right, wx));
  };
  auto column = [&](__m128d upper, __m128d lower) {
    return fy == 0 ? upper : _mm_add_pd(_mm_mul_pd(upper, vy), _mm_mul_pd(lower, wy));
  };
  const __m128 low = _mm_cvtpd_ps(column(row(a0, b0), row(c0, d0)));
  const __m128 high = _mm_cvtpd_ps(column(row(a1, b1), row(c1, d1)));
  PixelF out;
  _mm_storeu_ps(&out.alpha, _mm_movelh_ps(low, high));
  return out;
}
#else
// Without SSE2, one channel at a time.
inline PixelF blendRows(const PixelF* top, const PixelF* bottom, uint32_t fx, uint32_t fy) {
  if ((pixelBits(top[0]) | pixelBits(top[1]) | pixelBits(bottom[0]) | pixelBits(bottom[1])) == 0) return PixelF{};
  auto channel = [&](float PixelF::*c) {
    return blendFloat(top[0].*c, top[1].*c, bottom[0].*c, bottom[1].*c, fx, fy);
  };
  return {channel(&PixelF::alpha), channel(&PixelF::red), channel(&PixelF::green), channel(&PixelF::blue)};
}

template <class Pixel>
Pixel blendRows(const Pixel* top, const Pixel* bottom, uint32_t fx, uint32_t fy) {
  if ((pixelBits(top[0]) | pixelBits(top[1]) | pixelBits(bottom[0]) | pixelBits(bottom[1])) == 0) return Pixel{};
  auto channel = [&](auto Pixel::*c) {
    return blendChannel(top[0].*c, top[1].*c, bottom[0].*c, bottom[1].*c, fx, fy);
  };
  return {channel(&Pixel::alpha), channel(&Pixel::red), channel(&Pixel::green), channel(&Pixel::blue)};
}
#endif

// A neighbourhood that reaches past an edge of the image: the pixels outside
// read as zero. Out of line, so the common case below stays small enough to
// inline into the per-pixel callers.
template <class T>
[[gnu::noinline]] typename T::Pixel bilinearNearEdge(const Image& image, int64_t x0, int64_t y0, uint32_t fx,
                                                     uint32_t fy) {
  using Pixel = typename T::Pixel;
  // Wholly beyond an edge: four zero neighbours.
  if (x0 + 1 < 0 || y0 + 1 < 0 || x0 >= image.width || y0 >= image.height) return Pixel{};
  const Pixel neighbours[4] = {pixelOrZero<Pixel>(image, x0, y0), pixelOrZero<Pixel>(image, x0 + 1, y0),
                               pixelOrZero<Pixel>(image, x0, y0 + 1), pixelOrZero<Pixel>(image, x0 + 1, y0 + 1)};
  return blendRows(neighbours, neighbours + 2, fx, fy);
}

// A position split once: the left and top neighbours and the 16-bit
// fractions past their centres. Pixel centres sit at k + 0.5, so the position
// is shifted by half a pixel first (in 64 bits: sx - 32768 may leave the int32
// range); the low 16 bits of the two's complement value are the fraction
// past the floor, negative positions included.
struct Neighbourhood {
  int64_t x0, y0;
  uint32_t fx, fy;
  // Whether all four neighbours lie inside an image of that size.
  bool inside(int32_t width, int32_t height) const { return x0 >= 0 && y0 >= 0 && x0 + 1 < width && y0 + 1 < height; }
};
QUILTORA_PER_PIXEL Neighbourhood neighbourhoodOf(Fixed sx, Fixed sy) {
  const int64_t ux = int64_t{sx} - HALF, uy = int64_t{sy} - HALF;
  return {floorUnits(ux), floorUnits(uy), static_cast<uint32_t>(ux & 0xFFFF), static_cast<uint32_t>(uy & 0xFFFF)};
}

// A neighbourhood inside the image: both rows are read where they are.
template <class Pixel>
QUILTORA_PER_PIXEL Pixel blendInside(const Image& image, const Neighbourhood& n) {
  const Pixel* top = image.row<const Pixel>(static_cast<int32_t>(n.y0)) + n.x0;
  const Pixel* bottom = image.row<const Pixel>(static_cast<int32_t>(n.y0 + 1)) + n.x0;
  return blendRows(top, bottom, n.fx, n.fy);
}

template <class T>
QUILTORA_PER_PIXEL typename T::Pixel bilinear(const Image& image, Fixed sx, Fixed sy) {
  const Neighbourhood n = neighbourhoodOf(sx, sy);
  if (!n.inside(image.width, image.height)) return bilinearNearEdge<T>(image, n.x0, n.y0, n.fx, n.fy);
  return blendInside<typename T::Pixel>(image, n);
}

// A run of count samples along a row, at (sx + k, sy) pixels for k = 0 ..
// count - 1, each the bit-exact result of bilinear(): the samples share the
// row's fractions and its two rows, so the position is split once per run and
// only the samples whose neighbourhood reaches past an edge leave the loop.
template <class T>
inline void bilinearRun(const Image& image, Fixed sx, Fixed sy, int64_t count, typename T::Pixel* out) {
  using Pixel = typename T::Pixel;
  const auto [x0, y0, fx, fy] = neighbourhoodOf(sx, sy);
  // Samples k in [first, end) have both columns inside the image.
  int64_t first = count, end = count;
  if (y0 >= 0 && y0 + 1 < image.height) {
    first = x0 >= 0 ? 0 : -x0 < count ? -x0 : count;
    const int64_t inside = int64_t{image.width} - 1 - x0;
    end = inside < first ? first : inside < count ? inside : count;
  }
  for (int64_t k = 0; k < first; ++k) out[k] = bilinearNearEdge<T>(image, x0 + k, y0, fx, fy);
  if (first < end) {
    const Pixel* top = image.row<const Pixel>(static_cast<int32_t>(y0)) + x0;
    const Pixel* bottom = image.row<const Pixel>(static_cast<int32_t>(y0 + 1)) + x0;
    for (int64_t k = first; k < end; ++k) out[k] = blendRows(top + k, bottom + k, fx, fy);
  }
  for (int64_t k = end; k < count; ++k) out[k] = bilinearNearEdge<T>(image, x0 + k, y0, fx, fy);
}

// checkImage, then the sample.
template <class T>
QUILTORA_PER_PIXEL ErrorCode subpixelSampleOf(const Image& image, Fixed sx, Fixed sy, typename T::Pixel& out) {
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
