// What every reader says alike about a file it reads (several parts, an
// orientation) and turns upright when asked, so a file read through its
// format's own library and one read through the module of more formats say
// and give the same.
#pragma once

#include <string>

#include "images/image_file.h"
#include "images/raster.h"

namespace quiltora::cli {

// Parts counted at most: a file of this many or more says "or more".
inline constexpr int MAX_PARTS_COUNTED = 1000;

// "NAME holds N parts; only the first is read" (parts > 1).
ImageWarning partsWarning(const std::string& name, int parts);
// "NAME is stored turned or mirrored (orientation N); ..." (2..8).
ImageWarning orientationWarning(const std::string& name, int orientation);

// The image turned upright from an EXIF/TIFF orientation (2..8: mirrored,
// turned a half, mirrored vertically, transposed, turned right, transverse,
// turned left, as the pixels are stored); Failure naming `name` when the
// turned image cannot be made.
Raster upright(const Raster& in, int orientation, const std::string& name);

}  // namespace quiltora::cli
