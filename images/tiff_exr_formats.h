// TIFF and EXR through quiltora-images-tiff-exr.so (tiff_exr_bridge.h), the
// module of libtiff and OpenEXR: their start (nine shared objects mapped,
// relocated and initialised, with zstd, lzma, Lerc, jbig, Imath, Iex and
// IlmThread) is paid only by a command that reads or writes one of those
// files. Loaded on first use and kept (image_modules.h); found beside
// the executable, else in an installed tree's lib/quiltora, else where
// $QUILTORA_IMAGES_TIFF_EXR names it. What a file is (isTiffFile, isExrFile)
// is told by its first bytes in the command, without the module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "images/image_file.h"
#include "images/whole_file.h"

namespace quiltora::cli {

// The module's file name.
inline constexpr const char* TIFF_EXR_MODULE = "quiltora-images-tiff-exr.so";

enum class TiffOrExr { TIFF, EXR };

// readTiff or readExr (tiff_file.h, exr_file.h) of a file whose first bytes
// are the format's, through the module: nothing for a kind they leave to the
// module of more formats. Failure naming the file, as theirs, and when the
// module cannot be loaded.
std::optional<ImageRead> readTiffOrExr(TiffOrExr format, const std::filesystem::path& file, const std::string& name,
                                       const ReadOptions& options);

// encodeTiff or encodeExr of the image into `out`, as it is encoded.
// Failure naming `name`, as theirs, and when the module cannot be loaded.
void writeTiffOrExr(TiffOrExr format, const Image& image, FileType type, int32_t originX, int32_t originY,
                    PartialWriter& out, const std::string& name);

// Loads the module when it is not yet, so a render that will write `name`
// fails before it starts when it cannot be (Failure naming `name`).
void checkTiffExrModule(const std::string& name);

}  // namespace quiltora::cli
