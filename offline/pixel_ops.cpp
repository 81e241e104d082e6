// Whole-image pixel operations of the offline host: the image check, the
// conversions between straight and premultiplied colour, copy and fill.
#include <algorithm>
#include <cstring>
#include <limits>

#include "offline/image_access.h"
#include "offline/image_ops.h"

namespace quiltora::offline {

namespace {

// Calls f on every pixel of the image, row by row.
template <class T, class F>
void forEachPixel(Image& image, F f) {
  using Pixel = typename T::Pixel;
  for (int32_t y = 0; y < image.height; ++y) {
    Pixel* row = image.row<Pixel>(y);
    for (int32_t x = 0; x < image.width; ++x) f(row[x]);
  }
}

template <class T>
void unpremultiplyOf(Image& image) {
  forEachPixel<T>(image, [](typename T::Pixel& p) {
    // With alpha 0 every channel would divide by zero, so the pixel is skipped.
    if (p.alpha == 0) return;  // no colour can be recovered; leave it as it is
    if constexpr (detail::isFloatDepth<T>) {
      p.red /= p.alpha;  // float keeps values above 1.0
      p.green /= p.alpha;
      p.blue /= p.alpha;
    } else {
      const uint64_t a = p.alpha;
      constexpr uint64_t FULL = T::FULL;
      auto straight = [&](uint64_t c) {
        // Rounds to nearest and clamps a colour larger than its alpha to FULL. Example, if FULL is
        // 255: c 100, a 128 gives (25500 + 64) / 128 = 199.
        return static_cast<typename T::Channel>(std::min(FULL, (c * FULL + a / 2) / a));
      };
      p.red = straight(p.red);
      p.green = straight(p.green);
      p.blue = straight(p.blue);
    }
  });
}

template <class T>
void premultiplyOf(Image& image) {
  forEachPixel<T>(image, [](typename T::Pixel& p) {
    if constexpr (detail::isFloatDepth<T>) {
      p.red *= p.alpha;
      p.green *= p.alpha;
      p.blue *= p.alpha;
    } else {
      // Alpha is clamped to FULL, so a product never exceeds the channel it scales; the added FULL
      // / 2 rounds to nearest.
      const uint64_t a = std::min<uint64_t>(p.alpha, T::FULL);
      auto mul = [&](uint64_t c) { return static_cast<typename T::Channel>((c * a + T::FULL / 2) / T::FULL); };
      p.red = mul(p.red);
      p.green = mul(p.green);
      p.blue = mul(p.blue);
    }
  });
}

template <class T>
void fillOf(Image& image, Pixel8 color) {
  using Pixel = typename T::Pixel;
  // The colour is converted to the image's depth once, outside the row loop.
  const Pixel value = T::color(color);
  for (int32_t y = 0; y < image.height; ++y) {
    Pixel* row = image.row<Pixel>(y);
    std::fill(row, row + image.width, value);
  }
}

}  // namespace

ErrorCode unpremultiply(Image& image) {
  if (const ErrorCode e = checkImage(image)) return e;
  withDepthTraits(image.depth, [&](auto traits) { unpremultiplyOf<decltype(traits)>(image); });
  return ERR_NONE;
}

ErrorCode premultiply(Image& image) {
  if (const ErrorCode e = checkImage(image)) return e;
  withDepthTraits(image.depth, [&](auto traits) { premultiplyOf<decltype(traits)>(image); });
  return ERR_NONE;
}

ErrorCode copyImage(const Image& source, Image& destination) {
  if (const ErrorCode e = checkImage(source)) return e;
  if (const ErrorCode e = checkImage(destination)) return e;
  // Images of different depths are refused rather than converted.
  if (source.depth != destination.depth) return ERR_INTERNAL_STRUCT_DAMAGED;
  // Only the area both images share, measured from the top-left corner, is copied.
  const int32_t width = std::min(source.width, destination.width);
  const int32_t height = std::min(source.height, destination.height);
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(pixelSize(source.depth));
  // A zero width makes every row empty, so there is nothing to copy.
  if (bytes == 0) return ERR_NONE;
  // memmove: copying an image onto itself (or onto an overlapping row) is harmless.
  for (int32_t y = 0; y < height; ++y) {
    std::memmove(destination.row<char>(y), source.row<const char>(y), bytes);
  }
  return ERR_NONE;
}

ErrorCode fillImage(Image& destination, Pixel8 color) {
  if (const ErrorCode e = checkImage(destination)) return e;
  withDepthTraits(destination.depth, [&](auto traits) { fillOf<decltype(traits)>(destination, color); });
  return ERR_NONE;
}

}  // namespace quiltora::offline
