// What a TIFF file's first directory says about where its pixels are and
// what its palette holds, read from the file's own tags (classic and big
// TIFF, either byte order) before any pixel is decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quiltora::cli {

struct TiffLayout {
  uint64_t fileBytes = 0;
  // The end of the last strip or tile (offset + byte count), 0 when none is given.
  uint64_t dataEnd = 0;
  // The photometric interpretation (3: palette), 0 when not given.
  uint16_t photometric = 0;
  // The palette's red, green and blue entries in turn, on the 0..65535 scale;
  // empty when the image has none.
  std::vector<uint16_t> colourMap;
};

// Nothing when the file is no TIFF or its first directory cannot be read
// (the image library then says what is wrong).
std::optional<TiffLayout> readTiffLayout(const std::filesystem::path& file);

}  // namespace quiltora::cli
