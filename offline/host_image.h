// Images the offline host owns and hands to the effect as worlds.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pixels.h"
#include "offline/host_error.h"
#include "offline/pixel_bytes.h"

namespace quiltora::offline {

// An image the host owns, in one of the three depths, straight colour, 16-bit
// channels 0..32768, its pixels aligned to PIXEL_ALIGNMENT. view() gives the
// engine's non-owning Image of it.
class HostImage {
 public:
  HostImage() = default;
  // Every byte zero. Throws HostError when the size is negative or too large.
  HostImage(int32_t width, int32_t height, PixelDepth depth);
  // Takes over pixels laid out as the host keeps them (rows of width pixels,
  // no padding): HostError unless bytes holds exactly width x height pixels.
  HostImage(int32_t width, int32_t height, PixelDepth depth, PixelBytes&& bytes);
  int32_t width() const;
  int32_t height() const;
  PixelDepth depth() const;
  int32_t rowBytes() const;
  Image view() const;
  // The same picture in another depth (8 <-> 16 <-> float, as the host converts).
  HostImage converted(PixelDepth depth) const;
  // Reduced by n in each direction (box average), for reduced resolution.
  HostImage downsampled(int32_t n) const;
  // Whether downsampled(1) gives back these very bytes, so that the image
  // itself can stand in for it: always in the integer depths; in float
  // unless a channel holds -0.0 (the average makes it +0.0) or a signalling
  // NaN (the average makes it quiet).
  bool unchangedAtFactorOne() const;

 private:
  int32_t width_ = 0, height_ = 0;
  PixelDepth depth_ = DEPTH_8;
  PixelBytes bytes_;
};

}  // namespace quiltora::offline
