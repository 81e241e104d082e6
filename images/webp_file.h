// WebP files read with the format's own decoder. The image library's WebP
// reader hands back colour premultiplied by alpha, which the file keeps
// straight and which cannot be put back exactly; the decoder gives the
// file's own straight values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "images/raster.h"

namespace quiltora::cli {

// The still WebP image in `file`, 8 bits, straight colour; nothing when the
// file is no WebP or an animation (whose first frame the image library
// reads). Throws Failure naming the file when the decoder cannot decode it.
// The header's claims are checked before (checkHeaderClaims).
std::optional<Raster> readWebp(const std::filesystem::path& file, const std::string& name);

}  // namespace quiltora::cli
