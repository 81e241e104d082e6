#include "images/background.h"

namespace quiltora::cli {

namespace {
constexpr Pixel8 TOP_LEFT{255, 38, 52, 77};
constexpr Pixel8 BOTTOM_RIGHT{255, 196, 210, 222};
}  // namespace

Pixel8 backgroundPixel(int32_t x, int32_t y, int32_t width, int32_t height) {
  // t = (x / (w-1) + y / (h-1)) / 2 as one exact fraction, rounded to nearest.
  const int64_t w = width > 1 ? width - 1 : 1;
  const int64_t h = height > 1 ? height - 1 : 1;
  const int64_t num = int64_t{x} * h + int64_t{y} * w;
  const int64_t den = 2 * w * h;
  auto mix = [&](uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(a + ((int64_t{b} - a) * num * 2 + den) / (2 * den));
  };
  return {255, mix(TOP_LEFT.red, BOTTOM_RIGHT.red), mix(TOP_LEFT.green, BOTTOM_RIGHT.green),
          mix(TOP_LEFT.blue, BOTTOM_RIGHT.blue)};
}

Raster makeBackground(int32_t width, int32_t height) {
  Raster r = Raster::make(width, height, DEPTH_8, "the background");
  const Image view = r.view();
  for (int32_t y = 0; y < height; ++y) {
    Pixel8* row = view.row<Pixel8>(y);
    for (int32_t x = 0; x < width; ++x) row[x] = backgroundPixel(x, y, width, height);
  }
  return r;
}

}  // namespace quiltora::cli
