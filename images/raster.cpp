/*
 * Checks image sizes before any allocation and builds owned rasters. checkImageSize refuses empty
 * or oversized images, with a message giving the size and the limits. checkPixelBudget applies a
 * reader's own pixel cap. Raster::make runs the size check first, so its narrowing to int32_t and
 * size_t only ever sees sides and byte counts within the limits. view lends the raster's bytes out
 * as an Image without copying them.
 */
#include "images/raster.h"

#include <cstdio>

#include "values/errors.h"

namespace quiltora::cli {

void checkImageSize(int64_t width, int64_t height, PixelDepth depth, const std::string& what) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 1 || height < 1) throw Failure(what + " has no pixels (" + size + ")");
  // In double: the sides may be anything a file header or an option claims.
  const double bytes = static_cast<double>(width) * static_cast<double>(height) * pixelSize(depth);
  // On a 32-bit build an image within the limit may still be beyond the
  // address space: refused alike, never wrapped into a size_t.
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE || bytes > static_cast<double>(MAX_IMAGE_BYTES) ||
      !offline::allocatable(static_cast<uint64_t>(bytes))) {
    char amount[32];
    // Bytes over 2^30 give GiB: an image of exactly 1 << 30 bytes prints "1.0 GiB".
    std::snprintf(amount, sizeof amount, "%.1f GiB", bytes / (int64_t{1} << 30));
    const int bits = depth == DEPTH_8 ? 8 : depth == DEPTH_16 ? 16 : 32;
    throw Failure(what + " is too large to render: " + size + " at " + std::to_string(bits) + " bits is " +
                  amount + " (at most " + std::to_string(MAX_IMAGE_SIDE) + " pixels a side and " +
                  std::to_string(MAX_IMAGE_BYTES >> 30) + " GiB an image)");
  }
}

void checkPixelBudget(int64_t width, int64_t height, int64_t maxPixels, const std::string& what) {
  // A budget of zero or less means no budget. The product is taken in double so huge sides cannot
  // overflow. For example, 4000x3000 is 12e6 pixels, which against a budget of 10000000 throws and
  // says "10 megapixels".
  if (maxPixels <= 0 || static_cast<double>(width) * static_cast<double>(height) <= static_cast<double>(maxPixels)) return;
  char megapixels[32];
  std::snprintf(megapixels, sizeof megapixels, "%.0f", static_cast<double>(maxPixels) / 1e6);
  std::string size = std::to_string(width);
  size += "x";
  size += std::to_string(height);
  throw Failure(what + " is " + size + " pixels, more than the " + megapixels + " megapixels allowed here");
}

Raster Raster::make(int64_t width, int64_t height, PixelDepth depth, const std::string& what) {
  checkImageSize(width, height, depth, what);
  Raster r;
  r.width = static_cast<int32_t>(width);
  r.height = static_cast<int32_t>(height);
  r.depth = depth;
  // checkImageSize has already bounded this product by MAX_IMAGE_BYTES and by what can be
  // allocated, so the int64_t arithmetic and the size_t cast do not wrap.
  const size_t bytes = static_cast<size_t>(width * height * pixelSize(depth));
  r.bytes = offline::zeroPixelBytes(bytes);
  return r;
}

Image Raster::view() const {
  Image image;
  image.width = width;
  image.height = height;
  image.rowBytes = rowBytes();
  image.depth = depth;
  // The Image aliases this raster's bytes, and writes through it, as at() makes, change the
  // raster. It stays valid only while bytes is neither moved nor freed.
  image.data = const_cast<uint8_t*>(bytes.data());
  return image;
}

}  // namespace quiltora::cli
