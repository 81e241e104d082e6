// EXR files through the format's own library, in
// quiltora-images-tiff-exr.so (the command reaches them through
// tiff_exr_formats.h): the usual output and input of float renders, written
// and read without the general image library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// Whether the file's first bytes are an EXR's magic number.
bool isExrFile(const std::filesystem::path& file);

// The file's first part as float, straight colour: the frame is its display
// window (its origin kept), pixels stored outside it cropped, what the data
// window leaves uncovered transparent; premultiplied colour is divided by
// alpha (colour 0 where alpha is 0). Red, green and blue with or without
// alpha, or grey (Y) with or without it, half or float, in scanlines or
// tiles, read a strip of rows at a time. A file of several parts says so
// (ImageWarning::PARTS). Failure naming the file: damaged or cut short (the
// library's complaint), too large or over options.maxPixels (from the
// header, before anything is decoded). Nothing for deep data or any other
// set or kind of channels, which the module of more formats reads.
std::optional<ImageRead> readExr(const std::filesystem::path& file, const std::string& name,
                                 const ReadOptions& options);

}  // namespace quiltora::cli
