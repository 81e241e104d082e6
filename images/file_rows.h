// A rendered image as a file's rows: red, green, blue (and alpha where the
// file keeps it) in the file's channel type, a strip of rows at a time, so
// the image is never held a second time whole. Shared by every writer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "images/image_file.h"
#include "images/pixel_convert.h"

namespace quiltora::cli {

// Rows converted and encoded at once: a MiB in the file's type, so the strip
// stays in the cache.
inline constexpr int64_t WRITE_STRIP_BYTES = int64_t{1} << 20;

// Any depth to float, straight.
inline PixelF floatOf(const Pixel8& s) {
  return {s.alpha / 255.0f, s.red / 255.0f, s.green / 255.0f, s.blue / 255.0f};
}
inline PixelF floatOf(const Pixel16& s) {
  return {s.alpha / 32768.0f, s.red / 32768.0f, s.green / 32768.0f, s.blue / 32768.0f};
}
inline PixelF floatOf(const PixelF& s) { return s; }

// Rows in strips of at most WRITE_STRIP_BYTES (a multiple of `unit` rows
// where the file is kept in tiles of that height), each handed to
// sink(const T* data, int32_t firstRow, int32_t rows); toFile maps a pixel
// to its four channels, of which the first `channels` are kept.
template <class T, class P, class ToFile, class Sink>
void fileRows(const Image& image, int channels, int32_t unit, ToFile toFile, Sink sink) {
  const int64_t rowBytes = int64_t{image.width} * channels * static_cast<int64_t>(sizeof(T));
  int32_t strip = static_cast<int32_t>(std::clamp<int64_t>(WRITE_STRIP_BYTES / rowBytes, 1, image.height));
  if (unit > 0) strip = std::min(image.height, std::max(1, strip / unit) * unit);
  std::vector<T> data(static_cast<size_t>(strip) * static_cast<size_t>(image.width) * static_cast<size_t>(channels));
  for (int32_t y0 = 0; y0 < image.height; y0 += strip) {
    const int32_t rows = std::min(strip, image.height - y0);
    T* d = data.data();
    for (int32_t y = y0; y < y0 + rows; ++y) {
      const P* row = image.row<const P>(y);
      for (int32_t x = 0; x < image.width; ++x, d += channels) {
        const std::array<T, 4> c = toFile(row[x]);
        std::copy_n(c.begin(), channels, d);
      }
    }
    sink(static_cast<const T*>(data.data()), y0, rows);
  }
}

// Each channel of a pixel through convert, in the file's order.
template <class T, class P, class Convert>
std::array<T, 4> fileChannels(const P& p, Convert convert) {
  return {convert(p.red), convert(p.green), convert(p.blue), convert(p.alpha)};
}

// The image's rows as the file's type wants them: 8 and 16 bits directly
// where nothing else changes, else through float (premultiplied for formats
// that keep premultiplied colour, and where the file keeps no alpha, as the
// colour over black is the premultiplied colour). The sink is called with
// uint8_t, uint16_t or float rows as `type` says.
template <class P, class Sink>
void encodeFileRows(const Image& image, FileType type, bool premultiply, int channels, int32_t unit, Sink sink) {
  auto throughFloat = [&](auto convert) {
    using T = decltype(convert(0.0f));
    fileRows<T, P>(image, channels, unit, [&](const P& p) {
      const PixelF f = premultiply ? premultipliedFloat(floatOf(p)) : floatOf(p);
      return fileChannels<T>(f, convert);
    }, sink);
  };
  auto direct = [&](auto convert) {
    using T = decltype(convert(uint16_t{0}));
    fileRows<T, P>(image, channels, unit, [&](const P& p) { return fileChannels<T>(p, convert); }, sink);
  };
  if constexpr (std::is_same_v<P, Pixel8>) {
    if (type == FileType::U8 && !premultiply) return direct([](uint8_t v) { return v; });
  }
  if constexpr (std::is_same_v<P, Pixel16>) {
    if (type == FileType::U16 && !premultiply) return direct(host16ToFile16);
    if (type == FileType::U8 && !premultiply) return direct(host16To8);
  }
  if (type == FileType::FLOAT) throughFloat([](float v) { return v; });
  else if (type == FileType::U16) throughFloat(floatToFile16);
  else throughFloat(floatTo8);
}

// The same for an image of any depth.
template <class Sink>
void encodeImageRows(const Image& image, FileType type, bool premultiply, int channels, int32_t unit, Sink sink) {
  if (image.depth == DEPTH_8) encodeFileRows<Pixel8>(image, type, premultiply, channels, unit, sink);
  else if (image.depth == DEPTH_16) encodeFileRows<Pixel16>(image, type, premultiply, channels, unit, sink);
  else encodeFileRows<PixelF>(image, type, premultiply, channels, unit, sink);
}

}  // namespace quiltora::cli
