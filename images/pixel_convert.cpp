/*
 * Converts pixels between depths and between straight and premultiplied colour. Float and 16-bit
 * samples are reduced to 8 bits for a packed RGBA byte string, floats are scaled to 16-bit file
 * values, and rasters are premultiplied or unpremultiplied in place, pixel by pixel, for float or
 * integer depths.
 */
#include "images/pixel_convert.h"

#include <cmath>

namespace quiltora::cli {

uint8_t floatTo8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  // Clamps to 0..255 and rounds half up: 0.5 gives floor(127.5 + 0.5) = 128.
  return static_cast<uint8_t>(std::floor(static_cast<double>(v) * 255.0 + 0.5));
}

namespace {

template <class P, class F>
void rgba8Rows(const Image& image, std::string& out, F channel) {
  // Four bytes a pixel, rows packed one after another with no padding.
  out.resize(static_cast<size_t>(image.width) * image.height * 4);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  for (int32_t y = 0; y < image.height; ++y) {
    const P* row = image.row<P>(y);
    for (int32_t x = 0; x < image.width; ++x, o += 4) {
      o[0] = channel(row[x].red);
      o[1] = channel(row[x].green);
      o[2] = channel(row[x].blue);
      o[3] = channel(row[x].alpha);
    }
  }
}

}  // namespace

void toRgba8(const Image& image, std::string& out) {
  if (image.depth == DEPTH_8) rgba8Rows<Pixel8>(image, out, [](uint8_t v) { return v; });
  else if (image.depth == DEPTH_16) rgba8Rows<Pixel16>(image, out, host16To8);
  else rgba8Rows<PixelF>(image, out, floatTo8);
}

uint16_t floatToFile16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(std::floor(static_cast<double>(v) * 65535.0 + 0.5));
}

PixelF premultipliedFloat(PixelF p) {
  p.red *= p.alpha;
  p.green *= p.alpha;
  p.blue *= p.alpha;
  return p;
}

void premultiplyFloat(Raster& image) {
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) image.at<PixelF>(x, y) = premultipliedFloat(image.at<PixelF>(x, y));
}

void unpremultiplyFloat(Raster& image) {
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      PixelF& p = image.at<PixelF>(x, y);
      // Zero alpha leaves no colour to recover, so the pixel becomes black rather than dividing by
      // zero.
      if (p.alpha == 0.0f) {
        p.red = p.green = p.blue = 0.0f;
      } else {
        p.red /= p.alpha;
        p.green /= p.alpha;
        p.blue /= p.alpha;
      }
    }
}

namespace {
template <class P, uint32_t FULL>
void unpremultiplyAll(Raster& image) {
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      P& p = image.at<P>(x, y);
      const uint32_t a = p.alpha;
      auto fix = [&](auto& c) {
        if (a == 0) {
          c = 0;
          return;
        }
        // Rounded division: with FULL 255, c 64 and a 128 give (16320 + 64) / 128 = 128; a colour
        // above its alpha is capped at FULL.
        const uint64_t v = (uint64_t{c} * FULL + a / 2) / a;
        c = static_cast<std::remove_reference_t<decltype(c)>>(v > FULL ? FULL : v);
      };
      fix(p.red);
      fix(p.green);
      fix(p.blue);
    }
}
}  // namespace

void unpremultiplyInteger(Raster& image) {
  if (image.depth == DEPTH_8) unpremultiplyAll<Pixel8, 255>(image);
  // Any other depth is left as it is.
  if (image.depth == DEPTH_16) unpremultiplyAll<Pixel16, 32768>(image);
}

}  // namespace quiltora::cli
