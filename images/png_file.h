// PNG files in this process, read through the format's own library and
// written by our own encoder: the format of the default output, of most
// frame sequences and of the farm's frames, read and written without the
// general image library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "images/image_file.h"
#include "images/raster.h"

namespace quiltora::cli {

// Whether the file's first bytes are a PNG signature (a PNG under another
// extension is one; a file named .png that is something else is not).
bool isPngFile(const std::filesystem::path& file);

// The file in its own depth: 8-bit files as 8 bits, 16-bit ones on the
// host's 16-bit scale; fewer bits scaled up to 8, a palette looked up, a
// transparent colour as alpha, grey as red, green and blue alike, colour
// straight as stored, the origin its offset in pixels gives kept as the
// frame's. Throws Failure naming the file: damaged or cut short,
// too large or over maxPixels (when above 0; checked from the header before
// anything is made). Nothing is
// printed; the library's warnings are no damage.
Raster readPng(const std::filesystem::path& file, const std::string& name, int64_t maxPixels = 0);

// The compression level a PNG gets when none is asked for: the fastest,
// whose file of the default frame is no larger than zlib's level 6 made.
constexpr int DEFAULT_PNG_COMPRESSION = 1;

// Encodes the image as a PNG of red, green, blue and alpha, 8 or 16 bits a
// channel, straight colour, no interlacing, no date or text (png_write.cpp);
// compression is the level 0..9 (0 stored, 9 smallest; below 6 rows are not
// filtered, from 6 each row's filter is chosen and, for images compressed
// whole, the file unfiltered is kept when smaller), DEFAULT_PNG_COMPRESSION
// without one; an origin other than 0,0 is kept as an offset in pixels. The
// file's bytes go to `sink` as they come: false from it stops the encoding
// with Failure naming `name`. The image is converted a strip of rows at a
// time; its filtered rows are compressed whole in one call when they are at
// most 48 MiB, else as a stream.
void encodePng(const Image& image, FileType type, std::optional<int> compression, int32_t originX, int32_t originY,
               const std::function<bool(const unsigned char*, size_t)>& sink, const std::string& name);

}  // namespace quiltora::cli
