/*
 * Builds the warnings a reader gives for multi-part and turned or mirrored files. upright copies
 * each pixel to a new raster so that the stored image reads upright.
 */
#include "images/read_warnings.h"

#include <cstring>

namespace quiltora::cli {

ImageWarning partsWarning(const std::string& name, int parts) {
  std::string text = name + " holds ";
  // Counts are capped, so 1500 parts reads "holds 1000 or more parts".
  text += std::to_string(parts >= MAX_PARTS_COUNTED ? MAX_PARTS_COUNTED : parts);
  text += parts >= MAX_PARTS_COUNTED ? " or more" : "";
  text += " parts; only the first is read";
  return {ImageWarning::PARTS, text};
}

ImageWarning orientationWarning(const std::string& name, int orientation) {
  std::string text = name + " is stored turned or mirrored (orientation ";
  text += std::to_string(orientation);
  text += "); it is read as stored (--auto-orient turns it upright)";
  return {ImageWarning::ORIENTATION, text};
}

Raster upright(const Raster& in, int orientation, const std::string& name) {
  // Orientations 5 to 8 swap the axes: a stored 300x200 image comes out 200x300.
  const bool swap = orientation >= 5;
  Raster out = Raster::make(swap ? in.height : in.width, swap ? in.width : in.height, in.depth, name);
  const int32_t size = pixelSize(in.depth);
  const int32_t w = in.width, h = in.height;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      // Maps each output pixel back to its stored source. For orientation 6 with h = 200, output
      // (0,0) reads stored (0,199).
      int32_t sx = x, sy = y;  // where output (x, y) is stored
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        // Orientation 1 or any value outside 2..8 copies the pixels unchanged.
        default: break;
      }
      // Rows are packed with no padding (rowBytes is width times pixel size), so the offset is
      // (row * width + column) * size, computed in size_t.
      std::memcpy(&out.bytes[(static_cast<size_t>(y) * out.width + x) * size],
                  &in.bytes[(static_cast<size_t>(sy) * w + sx) * size], static_cast<size_t>(size));
    }
  return out;
}

}  // namespace quiltora::cli
