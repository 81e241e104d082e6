// The layer used when no input is given: an opaque, soft diagonal gradient
// from a deep slate blue (top left) to a pale grey-blue (bottom right), in 8
// bits, the same bits every time. Coloured tiles, strokes and shadows all
// read clearly against it.
#pragma once

#include "images/raster.h"

namespace quiltora::cli {

Raster makeBackground(int32_t width, int32_t height);

// The gradient's colour at a pixel, for tests.
Pixel8 backgroundPixel(int32_t x, int32_t y, int32_t width, int32_t height);

}  // namespace quiltora::cli
