// TIFF files through libtiff, in quiltora-images-tiff-exr.so (the command
// reaches them through tiff_exr_formats.h): the kinds of TIFF a render
// reads and writes (8 and 16-bit and float, grey or colour, with or without
// alpha, in strips or tiles, any compression libtiff decodes) without the
// general image library. What is not covered here (signed or odd bit
// depths, fewer than 8 bits, CMYK and other colour spaces, an orientation
// other than top-left, several pages, a position or a full frame of its
// own, a file libtiff cannot open or opens only with a complaint) is left to
// the module of more formats, which reads it as it always has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "images/image_file.h"
#include "images/raster.h"

namespace quiltora::cli {

// Whether the file's first bytes are a TIFF's (classic or big, either byte order).
bool isTiffFile(const std::filesystem::path& file);

// The file in its own depth when it is of a kind read here (8-bit files as
// 8 bits, 16-bit ones on the host's 16-bit scale, float as float), grey as
// red, green and blue alike, a palette's colours each 16-bit entry's high
// byte, straight colour (associated alpha is un-premultiplied), at origin
// 0,0; nothing when it is not (the
// module of more formats then reads it). Throws Failure naming the file, in
// one line: too large or over maxPixels (when above 0), strips or tiles
// past the file's end (both checked before anything is decoded or made),
// damaged or cut short (libtiff's complaint). Nothing is printed and nothing
// process-wide is touched: libtiff's messages go to handlers of this file's
// own.
std::optional<Raster> readTiff(const std::filesystem::path& file, const std::string& name, int64_t maxPixels = 0);

// Where an encoded TIFF goes: its bytes in order (`append`), and bytes
// already appended written again (`rewrite`: libtiff tells the header where
// the directory lies once the directory is written, at the end). Either
// throws to stop the encoding.
struct TiffSink {
  std::function<void(const unsigned char*, size_t)> append;
  std::function<void(uint64_t at, const unsigned char*, size_t)> rewrite;
};

// Encodes the image as a TIFF of red, green, blue and straight alpha, 8 or
// 16 bits or float a channel, deflate with a predictor, strips of 32 rows,
// no date and no software tag, so a frame is the same bytes whenever it is
// written; an origin other than 0,0 is kept as the module of more formats
// kept it (a position, none below 0, and a full frame). The strips go
// to `sink` as they are encoded, so the file is never held whole. Failure
// naming `name`.
void encodeTiff(const Image& image, FileType type, int32_t originX, int32_t originY, const TiffSink& sink,
                const std::string& name);

}  // namespace quiltora::cli
