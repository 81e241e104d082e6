// Bilinear (subpixel) and box (area) sampling in the three depths, written once
// over the engine's pixel traits. Positions are 16.16 fixed point in pixel
// coordinates where pixel k spans [k, k + 1).
#include <algorithm>
#include <limits>

#include "offline/bilinear.h"
#include "offline/image_access.h"
#include "offline/image_ops.h"
#include "offline/wide_uint.h"

namespace quiltora::offline {

namespace {

using detail::bilinear;
using detail::floorUnits;
using detail::HALF;
using detail::ONE;

// The ceiling of a 64-bit 16.16 value in whole units.
int64_t ceilUnits(int64_t v) { return -((-v) >> 16); }

// Straight colour to premultiplied for one pixel, rounded to nearest (halves
// up) in the integer depths, as the area average rounds.
template <class T>
typename T::Pixel premultiplied(const typename T::Pixel& p) {
  if constexpr (detail::isFloatDepth<T>) {
    auto scale = [&](float c) { return static_cast<float>(static_cast<double>(c) * p.alpha); };
    return {p.alpha, scale(p.red), scale(p.green), scale(p.blue)};
  } else {
    constexpr uint64_t FULL = T::FULL;
    constexpr uint64_t MAX = std::numeric_limits<typename T::Channel>::max();
    auto scale = [&](uint64_t c) {
      return static_cast<typename T::Channel>(std::min(MAX, (c * p.alpha + FULL / 2) / FULL));
    };
    return {p.alpha, scale(p.red), scale(p.green), scale(p.blue)};
  }
}

// The box [left, right) x [top, bottom) in 16.16, clipped to the image's pixels.
struct Box {
  int64_t left, right, top, bottom;
  int64_t firstColumn, endColumn, firstRow, endRow;

  // Overlap of pixel k's span [k, k + 1) with [lo, hi), in 1/65536 pixel.
  static uint64_t overlap(int64_t k, int64_t lo, int64_t hi) {
    return static_cast<uint64_t>(std::min(hi, (k + 1) * ONE) - std::max(lo, k * ONE));
  }
  uint64_t columnWeight(int64_t x) const { return overlap(x, left, right); }
  uint64_t rowWeight(int64_t y) const { return overlap(y, top, bottom); }
};

Box clippedBox(const Image& image, int64_t x, int64_t y, int64_t rx, int64_t ry) {
  Box b{x - rx, x + rx, y - ry, y + ry, 0, 0, 0, 0};
  // Only pixels inside the image contribute, so a huge box costs no more than
  // the image itself.
  b.firstColumn = std::max<int64_t>(0, floorUnits(b.left));
  b.endColumn = std::min<int64_t>(image.width, ceilUnits(b.right));
  b.firstRow = std::max<int64_t>(0, floorUnits(b.top));
  b.endRow = std::min<int64_t>(image.height, ceilUnits(b.bottom));
  return b;
}

template <class T>
typename T::Pixel boxAverage(const Image& image, const Box& box) {
  using Pixel = typename T::Pixel;
  // The whole box counts, parts outside the image included (they are
  // transparent). Each side is below 2^32, so the area fits in 64 bits.
  const uint64_t area = static_cast<uint64_t>(box.right - box.left) *
                        static_cast<uint64_t>(box.bottom - box.top);
  if constexpr (detail::isFloatDepth<T>) {
    double sumA = 0, sumR = 0, sumG = 0, sumB = 0;
    for (int64_t y = box.firstRow; y < box.endRow; ++y) {
      const uint64_t wy = box.rowWeight(y);
      const Pixel* row = image.row<Pixel>(static_cast<int32_t>(y));
      for (int64_t x = box.firstColumn; x < box.endColumn; ++x) {
        const Pixel& p = row[x];
        const double wa = static_cast<double>(box.columnWeight(x) * wy) * p.alpha;
        sumA += wa;
        sumR += wa * p.red;
        sumG += wa * p.green;
        sumB += wa * p.blue;
      }
    }
    const double total = static_cast<double>(area);
    return {static_cast<float>(sumA / total), static_cast<float>(sumR / total),
            static_cast<float>(sumG / total), static_cast<float>(sumB / total)};
  } else {
    // Exact sums: a weight is at most 2^32 and a product alpha x colour below
    // 2^32, so each term fits in 64 bits and the sums in 128.
    detail::WideUint sumA, sumR, sumG, sumB;
    for (int64_t y = box.firstRow; y < box.endRow; ++y) {
      const uint64_t wy = box.rowWeight(y);
      const Pixel* row = image.row<Pixel>(static_cast<int32_t>(y));
      for (int64_t x = box.firstColumn; x < box.endColumn; ++x) {
        const Pixel& p = row[x];
        const uint64_t w = box.columnWeight(x) * wy;
        const uint64_t a = p.alpha;
        sumA += w * a;
        sumR += w * (a * p.red);
        sumG += w * (a * p.green);
        sumB += w * (a * p.blue);
      }
    }
    // The divisions round to nearest, halves up.
    constexpr uint64_t MAX = std::numeric_limits<typename T::Channel>::max();
    const detail::WideUint alphaDivisor{0, area};
    const detail::WideUint colorDivisor = detail::multiply(area, T::FULL);
    auto alpha = [&](const detail::WideUint& s) {
      return static_cast<typename T::Channel>(std::min(MAX, detail::roundedQuotient(s, alphaDivisor)));
    };
    auto color = [&](const detail::WideUint& s) {
      return static_cast<typename T::Channel>(std::min(MAX, detail::roundedQuotient(s, colorDivisor)));
    };
    return {alpha(sumA), color(sumR), color(sumG), color(sumB)};
  }
}

template <class T>
ErrorCode areaSampleOf(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry,
                       typename T::Pixel& out) {
  if (const ErrorCode e = detail::checkImageOf<T>(image)) return e;
  const int64_t radiusX = std::max<int64_t>(rx, 0), radiusY = std::max<int64_t>(ry, 0);
  // A box narrower than a pixel in either direction has (nearly) no area to
  // average over; the bilinear sample stands in for it.
  if (radiusX < HALF || radiusY < HALF) {
    out = premultiplied<T>(bilinear<T>(image, x, y));
    return ERR_NONE;
  }
  out = boxAverage<T>(image, clippedBox(image, x, y, radiusX, radiusY));
  return ERR_NONE;
}

}  // namespace

ErrorCode subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel8& out) {
  return detail::sampleBilinear(image, sx, sy, out);
}
ErrorCode subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel16& out) {
  return detail::sampleBilinear(image, sx, sy, out);
}
ErrorCode subpixelSample(const Image& image, Fixed sx, Fixed sy, PixelF& out) {
  return detail::sampleBilinear(image, sx, sy, out);
}

ErrorCode areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, Pixel8& out) {
  return areaSampleOf<Traits8>(image, x, y, rx, ry, out);
}
ErrorCode areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, Pixel16& out) {
  return areaSampleOf<Traits16>(image, x, y, rx, ry, out);
}
ErrorCode areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, PixelF& out) {
  return areaSampleOf<TraitsF>(image, x, y, rx, ry, out);
}

}  // namespace quiltora::offline
