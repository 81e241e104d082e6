// An image the command owns before it hands it to the host: the host's pixel
// layout (alpha, red, green, blue), straight colour, 16-bit channels 0..32768.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/pixels.h"
#include "offline/host_image.h"
#include "offline/image_ops.h"
#include "offline/pixel_bytes.h"

namespace quiltora::cli {

// The largest image the command makes: each side, and bytes in all. The
// bytes are the host's own limit per image, so what the command reads the host
// can hold.
constexpr int64_t MAX_IMAGE_SIDE = 1 << 16;
constexpr int64_t MAX_IMAGE_BYTES = static_cast<int64_t>(offline::DEFAULT_ALLOCATION_LIMIT);

// Throws Failure naming `what`, its size and the limit when an image of that
// size and depth would be beyond the limits above; allocates nothing.
void checkImageSize(int64_t width, int64_t height, PixelDepth depth, const std::string& what);
// Failure when a reader's own budget (maxPixels > 0) is smaller than the image.
void checkPixelBudget(int64_t width, int64_t height, int64_t maxPixels, const std::string& what);

struct Raster {
  int32_t width = 0, height = 0;
  PixelDepth depth = DEPTH_8;
  offline::PixelBytes bytes;  // aligned as the host keeps its images
  // Where the frame's top left corner lies in the file's own coordinates (an
  // EXR's display window need not start at 0,0); outputs keep it.
  int32_t originX = 0, originY = 0;

  // All zero. Throws Failure (checkImageSize) beyond the limits above; `what`
  // names the image in that message.
  static Raster make(int64_t width, int64_t height, PixelDepth depth, const std::string& what);
  int32_t rowBytes() const { return width * pixelSize(depth); }
  Image view() const;
  template <class P>
  P& at(int32_t x, int32_t y) {
    return view().at<P>(x, y);
  }
};

// The raster as the host's image in the render depth: its pixels handed over
// without a copy, then converted as the host converts when a depth is given
// that is not the raster's own.
offline::HostImage inRenderDepth(Raster&& raster, const std::optional<PixelDepth>& depth);

}  // namespace quiltora::cli
