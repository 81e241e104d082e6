/*
 * Checks the RIFF and WEBP tags in the first 12 bytes, reads the whole file into memory, asks the
 * decoder for the header's features, then decodes into a packed RGBA buffer and copies each pixel
 * into the raster in its alpha-first order.
 */
#include "images/webp_file.h"

#include <webp/decode.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "values/errors.h"

namespace quiltora::cli {

std::optional<Raster> readWebp(const std::filesystem::path& file, const std::string& name) {
  std::ifstream in(file, std::ios::binary);
  char magic[12] = {};
  // A file shorter than 12 bytes, or lacking either tag, gives nothing rather than an error.
  if (!in.read(magic, sizeof magic) || std::string(magic, 4) != "RIFF" || std::string(magic + 8, 4) != "WEBP")
    return std::nullopt;
  // Reading the tags moved the stream; the decoder needs every byte from the start.
  in.seekg(0);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    throw Failure("cannot read " + name + ": the file is damaged (the WebP decoder cannot read its header)");
  if (features.has_animation) return std::nullopt;
  Raster r = Raster::make(features.width, features.height, DEPTH_8, name);
  std::vector<uint8_t> rgba(static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 4);
  // The stride is width * 4, so the rows fill the buffer exactly.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), r.width * 4))
    throw Failure("cannot read " + name + ": the file is damaged or cut short (the WebP decoder cannot decode it)");
  const Image view = r.view();
  for (int32_t y = 0; y < r.height; ++y) {
    Pixel8* row = view.row<Pixel8>(y);
    const uint8_t* s = &rgba[static_cast<size_t>(y) * static_cast<size_t>(r.width) * 4];
    // The decoder writes red, green, blue, alpha; Pixel8 takes alpha first, so s[3] leads.
    for (int32_t x = 0; x < r.width; ++x, s += 4) row[x] = {s[3], s[0], s[1], s[2]};
  }
  return r;
}

}  // namespace quiltora::cli
