// The formats beyond PNG, read through the general image library: the
// reading half of quiltora-images-more.so (more_bridge.h).
#include "images/more_codecs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

#include <OpenImageIO/imageio.h>

#include "values/errors.h"
#include "images/file_text.h"
#include "images/pixel_convert.h"
#include "images/read_warnings.h"
#include "images/tiff_layout.h"

namespace quiltora::cli {

namespace OIIO = OIIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

// Formats whose colour is straight by definition.
bool straightFormat(const char* format) {
  for (const char* straight : {"png", "gif", "bmp"})
    if (std::strcmp(format, straight) == 0) return true;
  return false;
}


// Why a file could not be opened. Some readers' complaint is the file's name
// alone; the file is named by the command already.
std::string openFailure(const std::string& complaint, const std::string& name) {
  const std::string line = firstLine(complaint);
  return line == name ? "the image library could not open it (the file is damaged or of a kind it does not read)"
                      : line;
}

// Whether a complaint the codec recorded while it still returned success
// means the image is damaged. The TIFF reader records a strip it could not
// read and goes on; the JPEG decoder warns about missing data and fills the
// rest with grey. Of the JPEG decoder's warnings, those that say bytes were
// left over (stray bytes between segments) lose nothing.
bool isDamage(const std::string& complaint, bool jpeg) {
  if (complaint.empty()) return false;
  if (!jpeg) return true;
  return complaint.find("extraneous bytes") == std::string::npos &&
         (complaint.find("Premature end") != std::string::npos || complaint.find("premature end") != std::string::npos ||
          complaint.find("Corrupt JPEG data") != std::string::npos);
}

// The JPEG decoder's text is "JPEG error: <reason> ("<file>")"; the file is
// named by the command already.
std::string damageReason(std::string complaint) {
  complaint = firstLine(std::move(complaint));
  if (complaint.rfind("JPEG error: ", 0) == 0) complaint.erase(0, 12);
  if (const size_t quote = complaint.rfind(" (\""); quote != std::string::npos && complaint.back() == ')')
    complaint.resize(quote);
  return "the file is damaged or cut short (" + complaint + ")";
}

// Data rows [0, rows) of the file's channels (RGBA order, `channels` of them,
// `width` pixels a row) into the host's ARGB layout, the first at frame row
// y0 and the first pixel at frame column x0; what falls outside the frame is
// cropped. Grey files fill red, green and blue alike.
template <class Src, class P, class Convert>
void fromFile(const Src* data, int32_t width, int channels, int alphaChannel, Raster& r, int32_t x0, int32_t y0,
              int32_t rows, Convert convert, Src opaque) {
  const bool grey = channels < 3;
  const int32_t xBegin = std::max(0, -x0), xEnd = std::min(width, r.width - x0);
  for (int32_t y = std::max(0, -y0); y < rows && y0 + y < r.height; ++y)
    for (int32_t x = xBegin; x < xEnd; ++x) {
      const Src* s = &data[(static_cast<size_t>(y) * width + x) * channels];
      P& p = r.at<P>(x0 + x, y0 + y);
      p.red = convert(s[0]);
      p.green = convert(grey ? s[0] : s[1]);
      p.blue = convert(grey ? s[0] : s[2]);
      p.alpha = convert(alphaChannel >= 0 ? s[alphaChannel] : opaque);
    }
}

// A 16-bit colour-map entry on the 8-bit scale: its high byte, as TIFF's own
// tools read it, which is exact for maps scaled by 256 and by 257 alike.
uint8_t colourMap8(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// The image library takes a palette image's colours from the colour map by
// dividing each entry by 257, one step low in maps scaled by 256; they are
// put right here. Each
// pixel's floored colour is looked up among the entries' (identical ones
// give the first entry's rounded colour, as they would be told apart only by
// the index the library does not give).
void roundPalette(Raster& r, const std::vector<uint16_t>& map) {
  const size_t entries = map.size() / 3;
  std::vector<std::pair<uint32_t, Pixel8>> table;
  table.reserve(entries);
  for (size_t i = 0; i < entries; ++i) {
    const uint16_t red = map[i], green = map[entries + i], blue = map[2 * entries + i];
    const uint32_t floored = uint32_t{red} / 257u << 16 | uint32_t{green} / 257u << 8 | uint32_t{blue} / 257u;
    table.emplace_back(floored, Pixel8{255, colourMap8(red), colourMap8(green), colourMap8(blue)});
  }
  std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      Pixel8& p = r.at<Pixel8>(x, y);
      const uint32_t key = uint32_t{p.red} << 16 | uint32_t{p.green} << 8 | p.blue;
      const auto it = std::lower_bound(table.begin(), table.end(), key,
                                       [](const auto& e, uint32_t k) { return e.first < k; });
      if (it == table.end() || it->first != key) continue;
      p.red = it->second.red;
      p.green = it->second.green;
      p.blue = it->second.blue;
    }
}

// Rows read at once: a few MiB (for tiled files, whole rows of tiles), so a
// file whose header claims more than it holds fails on its first rows, long
// before the whole image is made, and no second copy of the image is held.
constexpr int64_t STRIP_BYTES = int64_t{4} << 20;

struct Read {
  Raster image;
  int parts = 1;
  std::vector<ImageWarning> warnings;
};

Read readOpened(OIIO::ImageInput& in, const fs::path& file, const ReadOptions& options) {
  const std::string name = file.string();
  const bool jpeg = std::strcmp(in.format_name(), "jpeg") == 0;
  // What the JPEG decoder said while reading the headers (stray bytes, say,
  // which lose nothing, or data missing). Other readers fail to open a file
  // whose headers are damaged.
  if (const std::string said = in.geterror(); jpeg && isDamage(said, jpeg))
    throw Failure("cannot read " + name + ": " + damageReason(said));
  // A copy: looking for a part that is not there empties some readers' own.
  const OIIO::ImageSpec spec = in.spec();
  const int channels = spec.nchannels;
  if (channels < 1) throw Failure("cannot read " + name + ": it has no channels");
  if (spec.deep) throw Failure("cannot read " + name + ": it holds deep data, not an image");
  Read result;

  const bool isFloat = spec.format.is_floating_point();
  const PixelDepth depth = isFloat ? DEPTH_FLOAT : spec.format == OIIO::TypeDesc::UINT8 ? DEPTH_8 : DEPTH_16;
  if (spec.format.is_signed() && !isFloat)
    result.warnings.push_back({ImageWarning::SIGNED, name + " holds signed values; the negative ones are read as 0"});
  // The frame is the display window; the pixels stored (the data window) may
  // lie anywhere in it or beyond it, and what it does not cover is transparent.
  const bool hasFrame = spec.full_width > 0 && spec.full_height > 0;
  const int32_t frameWidth = hasFrame ? spec.full_width : spec.width;
  const int32_t frameHeight = hasFrame ? spec.full_height : spec.height;
  const int64_t dx = hasFrame ? int64_t{spec.x} - spec.full_x : 0, dy = hasFrame ? int64_t{spec.y} - spec.full_y : 0;
  // Checked before anything is made: the header alone may claim any size.
  checkImageSize(frameWidth, frameHeight, depth, name);
  checkImageSize(spec.width, spec.height, depth, name);
  checkPixelBudget(frameWidth, frameHeight, options.maxPixels, name);
  checkPixelBudget(spec.width, spec.height, options.maxPixels, name);
  // A TIFF says where its pixels are: strips or tiles beyond the file's end
  // are found here, before anything is decoded or made.
  std::optional<TiffLayout> layout;
  if (std::strcmp(in.format_name(), "tiff") == 0) layout = readTiffLayout(file);
  if (layout && layout->dataEnd > layout->fileBytes)
    throw Failure("cannot read " + name + ": the file is cut short (its image data runs to byte " +
                  std::to_string(layout->dataEnd) + ", the file has " + std::to_string(layout->fileBytes) + ")");
  // The library reads a palette image whose colour map it could not read as
  // grey indices.
  if (layout && layout->photometric == 3 && layout->colourMap.size() < 3)
    throw Failure("cannot read " + name + ": it is a palette image without a readable colour map (the file is damaged)");

  int alphaChannel = spec.alpha_channel;
  if (alphaChannel >= channels) alphaChannel = -1;
  // Some readers name an alpha channel without marking it as one, or (GIF's)
  // mark one past the last channel.
  for (int c = 0; alphaChannel < 0 && c < channels && c < static_cast<int>(spec.channelnames.size()); ++c)
    if (spec.channelnames[static_cast<size_t>(c)] == "A" || spec.channelnames[static_cast<size_t>(c)] == "Alpha")
      alphaChannel = c;
  if (alphaChannel < 0 && channels == 2) alphaChannel = 1;
  if (alphaChannel >= channels) alphaChannel = -1;
  // Colour comes from the first channels; alpha may sit after other
  // channels (R, G, B, Z, A), so read up to it too.
  const int used = std::min(channels, std::max(4, alphaChannel + 1));
  // Files that store premultiplied colour (EXR, associated TIFF) are
  // un-premultiplied; the host holds straight colour. PNG, GIF and BMP
  // (whose alpha mask, in a BITMAPV4 or V5 header, is straight) keep straight
  // colour whatever their reader says.
  const bool premultiplied = alphaChannel >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0 &&
                             (isFloat || !straightFormat(in.format_name()));
  const OIIO::TypeDesc type = depth == DEPTH_8 ? OIIO::TypeDesc::UINT8
                              : depth == DEPTH_16 ? OIIO::TypeDesc::UINT16
                                                  : OIIO::TypeDesc::FLOAT;
  const int64_t rowBytes = int64_t{spec.width} * used * static_cast<int64_t>(type.size());
  // Files in scanlines are read a strip at a time; tiled ones a row of tiles
  // at a time (more when a row of tiles is small).
  const bool tiled = spec.tile_width > 0 && spec.tile_height > 0;
  const int64_t unit = tiled ? spec.tile_height : 1;
  const int32_t stripRows =
      static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(STRIP_BYTES / (rowBytes * unit), 1) * unit, spec.height));
  if (rowBytes * stripRows > MAX_IMAGE_BYTES)
    throw Failure("cannot read " + name + ": " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                  " with " + std::to_string(used) + " channels to read is too large (at most " +
                  std::to_string(MAX_IMAGE_BYTES >> 30) + " GiB an image)");
  std::vector<uint8_t> strip(static_cast<size_t>(rowBytes * stripRows));

  std::optional<Raster> r;
  for (int32_t y0 = 0; y0 < spec.height; y0 += stripRows) {
    const int32_t rows = std::min(stripRows, spec.height - y0);
    // Rows wholly above or below the frame are not read.
    if (dy + y0 + rows <= 0 || dy + y0 >= frameHeight) continue;
    const int y = spec.y + y0;
    const bool ok = tiled ? in.read_tiles(0, 0, spec.x, spec.x + spec.width, y, y + rows, spec.z, spec.z + 1, 0, used,
                                          type, strip.data())
                          : in.read_scanlines(0, 0, y, y + rows, spec.z, 0, used, type, strip.data());
    const std::string said = in.geterror();
    if (!ok) throw Failure("cannot read " + name + ": " + firstLine(said));
    if (isDamage(said, jpeg)) throw Failure("cannot read " + name + ": " + damageReason(said));
    // Made once the first rows have come: a header that lies fails first.
    if (!r) r = Raster::make(frameWidth, frameHeight, depth, name);
    const auto x0 = static_cast<int32_t>(std::clamp<int64_t>(dx, -spec.width, frameWidth));
    const auto top = static_cast<int32_t>(std::clamp<int64_t>(dy + y0, -int64_t{rows}, frameHeight));
    if (depth == DEPTH_8)
      fromFile<uint8_t, Pixel8>(strip.data(), spec.width, used, alphaChannel, *r, x0, top, rows,
                                [](uint8_t v) { return v; }, uint8_t{255});
    else if (depth == DEPTH_16)
      fromFile<uint16_t, Pixel16>(reinterpret_cast<const uint16_t*>(strip.data()), spec.width, used, alphaChannel, *r,
                                  x0, top, rows, file16ToHost16, uint16_t{65535});
    else
      fromFile<float, PixelF>(reinterpret_cast<const float*>(strip.data()), spec.width, used, alphaChannel, *r, x0,
                              top, rows, [](float v) { return v; }, 1.0f);
  }
  if (!r) r = Raster::make(frameWidth, frameHeight, depth, name);  // nothing stored inside the frame
  strip = {};
  // Parts after the first (layers of a multi-part file, pages) are not read,
  // only counted, once the first is read: some readers (WebP's) cannot go
  // back to the first part after looking for a second.
  while (result.parts < MAX_PARTS_COUNTED && in.seek_subimage(result.parts, 0)) ++result.parts;
  in.geterror();  // the failed seek past the last part is no error
  if (premultiplied) {
    if (depth == DEPTH_FLOAT) unpremultiplyFloat(*r);
    else unpremultiplyInteger(*r);
  }
  if (depth == DEPTH_8 && layout && layout->photometric == 3 &&
      spec.get_int_attribute("tiff:PhotometricInterpretation", 0) == 3)
    roundPalette(*r, layout->colourMap);

  const int orientation = spec.get_int_attribute("Orientation", 1);
  if (orientation >= 2 && orientation <= 8) {
    if (options.autoOrient) {
      r = upright(*r, orientation, name);
    } else {
      result.warnings.push_back(orientationWarning(name, orientation));
    }
  }
  result.image = std::move(*r);
  if (hasFrame) {
    result.image.originX = spec.full_x;
    result.image.originY = spec.full_y;
  }
  return result;
}

}  // namespace

ImageRead readWithLibrary(const fs::path& file, const ReadOptions& options) {
  const std::string name = file.string();
  std::optional<Read> read;
  {
    // Straight colour as stored: without the hint, files with straight alpha
    // would come back premultiplied.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(name, &config);
    if (!in) throw Failure("cannot read " + name + ": " + openFailure(OIIO::geterror(), name));
    read = readOpened(*in, file, options);
    in->close();
  }
  const int parts = read->parts;
  if (parts > 1)
    read->warnings.push_back(partsWarning(name, parts));
  return {std::move(read->image), std::move(read->warnings)};
}

}  // namespace quiltora::cli
