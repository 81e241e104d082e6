// JPEG files through the format's own library (libjpeg-turbo), in this
// process: grey and colour (YCbCr or RGB) files read and every JPEG output
// written without the general image library. CMYK and YCCK files, and any
// colour model the library does not turn into RGB or grey itself, are left
// to the module of more formats.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "images/image_file.h"
#include "images/raster.h"

namespace quiltora::cli {

// Whether the file's first bytes are a JPEG's start of image and a marker.
bool isJpegFile(const std::filesystem::path& file);

// The file as 8-bit red, green and blue (grey alike in all three), opaque,
// decoded with the library's defaults (the accurate integer transform and
// smooth upsampling of chroma). An EXIF orientation other than 1 is said
// (ImageWarning::ORIENTATION), or the image turned upright with
// options.autoOrient. Failure naming the file: damaged or cut short (the
// decoder's warnings of corrupt or missing data count, stray bytes between
// segments do not), too large or over options.maxPixels (from the header,
// before anything is decoded). Nothing is printed. Nothing when the file's
// colour model is one this reader leaves to the module of more formats.
std::optional<ImageRead> readJpeg(const std::filesystem::path& file, const std::string& name,
                                  const ReadOptions& options);

// Encodes the image as a baseline JPEG of 8-bit colour, the image over black
// (no alpha), quality 98, chroma halved both ways, a JFIF header and nothing
// else (no date, no comment). The bytes go to `sink` as they are encoded;
// false from it, or anything the library refuses, is Failure naming `name`.
// The image is converted a strip of rows at a time.
void encodeJpeg(const Image& image, const std::function<bool(const unsigned char*, size_t)>& sink,
                const std::string& name);

}  // namespace quiltora::cli
