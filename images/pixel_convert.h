// Channel conversions between the host's scales and a file's, and between
// straight and premultiplied colour. The host's 16-bit channels run 0..32768,
// a file's 0..65535; every conversion rounds to nearest (halves up).
#pragma once

#include <cstdint>
#include <string>

#include "images/raster.h"
#include "offline/channel_convert.h"

namespace quiltora::cli {

// File 16-bit <-> host 16-bit. Host -> file -> host gives back every value.
constexpr uint16_t file16ToHost16(uint16_t v) { return static_cast<uint16_t>((uint32_t{v} * 32768u + 32767u) / 65535u); }
constexpr uint16_t host16ToFile16(uint16_t v) {
  const uint32_t c = v > 32768 ? 32768u : v;
  return static_cast<uint16_t>((c * 65535u + 16384u) / 32768u);
}
// Host 16-bit to 8-bit, as the host converts.
using offline::host16To8;
// Float channel (nominally 0..1) to an integer range, clamped.
uint8_t floatTo8(float v);
uint16_t floatToFile16(float v);
// An image of any depth as 8-bit RGBA bytes, row after row, for a page to draw.
void toRgba8(const Image& image, std::string& out);

// Float pixels and rasters: colour times alpha, and back (alpha 0 gives colour 0).
PixelF premultipliedFloat(PixelF p);
void premultiplyFloat(Raster& image);
void unpremultiplyFloat(Raster& image);
// Integer rasters read from premultiplied files: colour = min(FULL, c * FULL / a)
// rounded; alpha 0 gives colour 0.
void unpremultiplyInteger(Raster& image);

}  // namespace quiltora::cli
