#include "images/background.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace quiltora::cli {

namespace {
constexpr Pixel8 TOP_LEFT{255, 38, 52, 77};
constexpr Pixel8 BOTTOM_RIGHT{255, 196, 210, 222};
static_assert(TOP_LEFT.red <= BOTTOM_RIGHT.red && TOP_LEFT.green <= BOTTOM_RIGHT.green &&
              TOP_LEFT.blue <= BOTTOM_RIGHT.blue);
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

namespace {

// One channel along a row: from + (numerator + x * step) / divisor at each x,
// with no division per pixel: the value holds over runs, and the end of each
// run is found with one division.
void channelRow(uint8_t from, int64_t numerator, int64_t step, int64_t divisor, int32_t width, uint8_t* out) {
  int64_t x = 0;
  while (x < width) {
    const int64_t q = (numerator + x * step) / divisor;
    // The first x whose numerator reaches the next multiple of the divisor.
    const int64_t next = step == 0 ? width : std::min<int64_t>(width, ((q + 1) * divisor - numerator + step - 1) / step);
    std::memset(out + x, from + static_cast<int>(q), static_cast<size_t>(next - x));
    x = next;
  }
}

}  // namespace

Raster makeBackground(int32_t width, int32_t height) {
  Raster r = Raster::make(width, height, DEPTH_8, "the background");
  const Image view = r.view();
  // backgroundPixel a row at a time: mix's quotient for channel a..b at x is
  // ((b - a) * 2 * (x * h + y * w) + den) / (2 * den).
  const int64_t w = width > 1 ? width - 1 : 1;
  const int64_t h = height > 1 ? height - 1 : 1;
  const int64_t den = 2 * w * h;
  const std::array<std::pair<uint8_t, uint8_t>, 3> ends{std::pair{TOP_LEFT.red, BOTTOM_RIGHT.red},
                                                          std::pair{TOP_LEFT.green, BOTTOM_RIGHT.green},
                                                          std::pair{TOP_LEFT.blue, BOTTOM_RIGHT.blue}};
  std::vector<uint8_t> channels(static_cast<size_t>(width) * 3);
  for (int32_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < 3; ++i) {
      const int64_t span = int64_t{ends[i].second} - ends[i].first;  // never negative
      channelRow(ends[i].first, span * 2 * (int64_t{y} * w) + den, span * 2 * h, 2 * den, width,
                 channels.data() + i * static_cast<size_t>(width));
    }
    const uint8_t* red = channels.data();
    const uint8_t* green = red + width;
    const uint8_t* blue = green + width;
    Pixel8* row = view.row<Pixel8>(y);
    for (int32_t x = 0; x < width; ++x) row[x] = {255, red[x], green[x], blue[x]};
  }
  return r;
}

}  // namespace quiltora::cli
