// Images the offline host owns: allocation, the conversions between depths and
// the box-average reduction for reduced-resolution renders.
//
// Conversions (straight colour, channel by channel):
//   8 -> 16:    (v * 32768 + 127) / 255
//   16 -> 8:    (v * 255 + 16384) / 32768 (values above 32768 first clamp to it)
//   to float:   v / 255 or v / 32768
//   from float: clamped to [0, 1] (NaN as 0), times 255 or 32768, rounded to nearest
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/pixel_traits.h"
#include "offline/channel_convert.h"
#include "offline/host_image.h"
#include "offline/image_ops.h"

namespace quiltora::offline {

namespace {

// Every channel as a double in its own depth's units.
double channelValue(const Image& image, int32_t x, int32_t y, int c) {
  switch (image.depth) {
    case DEPTH_8: {
      const Pixel8 p = image.at<Pixel8>(x, y);
      const uint8_t v[4] = {p.alpha, p.red, p.green, p.blue};
      return v[c];
    }
    case DEPTH_16: {
      const Pixel16 p = image.at<Pixel16>(x, y);
      const uint16_t v[4] = {p.alpha, p.red, p.green, p.blue};
      return v[c];
    }
    default: {
      const PixelF p = image.at<PixelF>(x, y);
      const float v[4] = {p.alpha, p.red, p.green, p.blue};
      return v[c];
    }
  }
}

double clampUnit(float v) {
  if (!(v == v) || v < 0.0f) return 0.0;
  return v > 1.0f ? 1.0 : double{v};
}

template <class Out, class In, class F>
void convertPixels(const Image& from, const Image& to, F convert) {
  for (int32_t y = 0; y < from.height; ++y) {
    const In* src = from.row<const In>(y);
    Out* dst = to.row<Out>(y);
    for (int32_t x = 0; x < from.width; ++x) {
      const In& p = src[x];
      dst[x] = Out{convert(p.alpha), convert(p.red), convert(p.green), convert(p.blue)};
    }
  }
}

// The bytes of an image of that size and depth, after the checks every image passes.
size_t imageBytes(int32_t width, int32_t height, PixelDepth depth) {
  if (width < 0 || height < 0) throw HostError("an image cannot have a negative size");
  if (depth != DEPTH_8 && depth != DEPTH_16 && depth != DEPTH_FLOAT) throw HostError("unknown pixel depth");
  const int64_t rowBytes = int64_t{width} * pixelSize(depth);
  // Refused alike when beyond the limit or, on a 32-bit build, beyond the
  // address space: the byte count is never wrapped into a size_t.
  if (rowBytes > std::numeric_limits<int32_t>::max() || !allocatable(uint64_t(rowBytes) * uint64_t(height))) {
    throw HostError("an image of " + std::to_string(width) + "x" + std::to_string(height) + " is too large");
  }
  return static_cast<size_t>(rowBytes) * static_cast<size_t>(height);
}

}  // namespace

HostImage::HostImage(int32_t width, int32_t height, PixelDepth depth) : width_(width), height_(height), depth_(depth) {
  bytes_ = zeroPixelBytes(imageBytes(width, height, depth));
}

HostImage::HostImage(int32_t width, int32_t height, PixelDepth depth, PixelBytes&& bytes)
    : width_(width), height_(height), depth_(depth) {
  if (bytes.size() != imageBytes(width, height, depth))
    throw HostError("the pixels given do not make a " + std::to_string(width) + "x" + std::to_string(height) +
                    " image");
  bytes_ = std::move(bytes);
}

int32_t HostImage::width() const { return width_; }
int32_t HostImage::height() const { return height_; }
PixelDepth HostImage::depth() const { return depth_; }
int32_t HostImage::rowBytes() const { return width_ * pixelSize(depth_); }

Image HostImage::view() const {
  return Image{width_, height_, rowBytes(), depth_,
               bytes_.empty() ? nullptr : const_cast<uint8_t*>(bytes_.data())};
}

HostImage HostImage::converted(PixelDepth depth) const {
  HostImage out(width_, height_, depth);
  if (bytes_.empty()) return out;
  const Image from = view(), to = out.view();
  if (depth == depth_) {
    std::memcpy(to.data, from.data, bytes_.size());
    return out;
  }
  if (depth_ == DEPTH_8 && depth == DEPTH_16) {
    convertPixels<Pixel16, Pixel8>(from, to, host8To16);
  } else if (depth_ == DEPTH_16 && depth == DEPTH_8) {
    convertPixels<Pixel8, Pixel16>(from, to, host16To8);
  } else if (depth_ == DEPTH_8) {
    convertPixels<PixelF, Pixel8>(from, to, [](uint8_t v) { return static_cast<float>(v / 255.0); });
  } else if (depth_ == DEPTH_16) {
    convertPixels<PixelF, Pixel16>(from, to, [](uint16_t v) { return static_cast<float>(v / 32768.0); });
  } else if (depth == DEPTH_8) {
    convertPixels<Pixel8, PixelF>(from, to, [](float v) { return static_cast<uint8_t>(std::lround(clampUnit(v) * 255.0)); });
  } else {
    convertPixels<Pixel16, PixelF>(from, to, [](float v) { return static_cast<uint16_t>(std::lround(clampUnit(v) * 32768.0)); });
  }
  return out;
}

namespace {

// A float channel whose one-pixel average differs from it in its bits: the
// sum starts at +0.0, so -0.0 becomes +0.0, and a signalling NaN is made quiet.
bool changedByAverage(uint32_t bits) {
  constexpr uint32_t NEGATIVE_ZERO = 0x80000000u, EXPONENT = 0x7F800000u, QUIET = 0x00400000u;
  const bool signallingNaN = (bits & EXPONENT) == EXPONENT && (bits & 0x007FFFFFu) != 0 && (bits & QUIET) == 0;
  return bits == NEGATIVE_ZERO || signallingNaN;
}

}  // namespace

bool HostImage::unchangedAtFactorOne() const {
  if (depth_ != DEPTH_FLOAT) return true;
  const size_t count = bytes_.size() / sizeof(uint32_t);
  bool changed = false;
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, bytes_.data() + i * sizeof bits, sizeof bits);
    changed |= changedByAverage(bits);
  }
  return !changed;
}

// Each output pixel is the average of its n x n block of input pixels, each
// channel on its own (straight colour, as the images hold it); blocks at the
// right and bottom edges average only the pixels they contain. Integer depths
// round the mean to nearest.
HostImage HostImage::downsampled(int32_t n) const {
  if (n < 1) throw HostError("the reduction factor must be at least 1 (got " + std::to_string(n) + ")");
  const int32_t w = static_cast<int32_t>((int64_t{width_} + n - 1) / n);
  const int32_t h = static_cast<int32_t>((int64_t{height_} + n - 1) / n);
  HostImage out(w, h, depth_);
  if (bytes_.empty() || w == 0 || h == 0) return out;
  const Image from = view(), to = out.view();
  if (n == 1) {
    // The average of one pixel is the pixel: integers come back as they
    // were, and a float channel as 0.0 + v gives it (-0.0 to +0.0, a
    // signalling NaN made quiet, as the sum in double does).
    if (depth_ != DEPTH_FLOAT) {
      std::memcpy(to.data, from.data, bytes_.size());
    } else {
      const float* in = reinterpret_cast<const float*>(from.data);
      float* result = reinterpret_cast<float*>(to.data);
      const size_t count = bytes_.size() / sizeof(float);
      for (size_t i = 0; i < count; ++i) result[i] = 0.0f + in[i];
    }
    return out;
  }
  for (int32_t oy = 0; oy < h; ++oy) {
    for (int32_t ox = 0; ox < w; ++ox) {
      const int32_t x0 = ox * n, y0 = oy * n;
      const int32_t x1 = std::min(width_, x0 + n), y1 = std::min(height_, y0 + n);
      const double count = double(x1 - x0) * double(y1 - y0);
      double sum[4] = {0, 0, 0, 0};
      for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x)
          for (int c = 0; c < 4; ++c) sum[c] += channelValue(from, x, y, c);
      if (depth_ == DEPTH_8) {
        auto v = [&](int c) { return static_cast<uint8_t>(std::lround(sum[c] / count)); };
        to.at<Pixel8>(ox, oy) = Pixel8{v(0), v(1), v(2), v(3)};
      } else if (depth_ == DEPTH_16) {
        auto v = [&](int c) { return static_cast<uint16_t>(std::lround(sum[c] / count)); };
        to.at<Pixel16>(ox, oy) = Pixel16{v(0), v(1), v(2), v(3)};
      } else {
        auto v = [&](int c) { return static_cast<float>(sum[c] / count); };
        to.at<PixelF>(ox, oy) = PixelF{v(0), v(1), v(2), v(3)};
      }
    }
  }
  return out;
}

}  // namespace quiltora::offline
