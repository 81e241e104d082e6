/*
 * Makes zero-filled rasters whose size passes the checks below, and lends them out as Image views
 * over their own bytes.
 */
#include "cli/raster.h"

#include "cli/errors.h"

namespace quiltora::cli {

Raster Raster::make(int64_t width, int64_t height, PixelDepth depth, const std::string& what) {
  if (width < 1 || height < 1)
    throw Failure(what + " has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  // The sides are tested first, so the byte total is worked out only for an image within the side
  // limit on both sides.
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE || width * height * pixelSize(depth) > MAX_IMAGE_BYTES)
    throw Failure(what + " is too large to render (" + std::to_string(width) + "x" + std::to_string(height) +
                  "; at most " + std::to_string(MAX_IMAGE_SIDE) + " pixels a side and " +
                  std::to_string(MAX_IMAGE_BYTES >> 30) + " GiB)");
  Raster r;
  r.width = static_cast<int32_t>(width);
  r.height = static_cast<int32_t>(height);
  r.depth = depth;
  r.bytes.assign(static_cast<size_t>(width * height * pixelSize(depth)), 0);
  return r;
}

Image Raster::view() const {
  Image image;
  image.width = width;
  image.height = height;
  image.rowBytes = rowBytes();
  image.depth = depth;
  // The view points into this raster's bytes, so it lasts only as long as they do, and a write
  // through it changes the raster.
  image.data = const_cast<uint8_t*>(bytes.data());
  return image;
}

}  // namespace quiltora::cli
