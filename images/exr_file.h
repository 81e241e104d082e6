// EXR files written through the format's own library, in this process: the
// usual output of float renders, written without the general image library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "images/image_file.h"

namespace quiltora::cli {

// Encodes the image as a scanline EXR of float red, green, blue and alpha,
// colour premultiplied (as the format keeps it), zip-compressed, its display
// and data windows the frame at (originX, originY), no date. The file's
// bytes go to `sink` once encoded (the library goes back to fill in its
// table of rows); false from it, or anything the library refuses, is
// Failure naming `name`. The image is converted a strip of rows at a time.
void encodeExr(const Image& image, int32_t originX, int32_t originY,
               const std::function<bool(const unsigned char*, size_t)>& sink, const std::string& name);

}  // namespace quiltora::cli
