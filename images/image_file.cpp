#include "images/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <system_error>
#include <type_traits>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "values/errors.h"
#include "images/header_claims.h"
#include "runs/interrupt.h"
#include "images/pixel_convert.h"
#include "images/tiff_layout.h"
#include "images/webp_file.h"

namespace quiltora::cli {

namespace OIIO = OIIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

std::string extensionOf(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext.empty() ? ext : ext.substr(1);
}

// What a file that is neither regular nor a folder is.
const char* specialKind(const fs::file_status& status) {
  return fs::is_fifo(status)                                            ? "a FIFO"
         : fs::is_socket(status)                                        ? "a socket"
         : fs::is_block_file(status) || fs::is_character_file(status) ? "a device"
                                                                        : "a special file";
}

// Formats whose colour is straight by definition.
bool straightFormat(const char* format) {
  for (const char* straight : {"png", "gif", "bmp"})
    if (std::strcmp(format, straight) == 0) return true;
  return false;
}

// The first line of a codec's complaint: the later ones repeat it.
std::string firstLine(std::string text) {
  if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "the image library gave no reason" : text;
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

// The image turned upright from an EXIF/TIFF orientation (2..8: mirrored,
// turned a half, mirrored vertically, transposed, turned right, transverse,
// turned left, as the pixels are stored).
Raster upright(const Raster& in, int orientation, const std::string& name) {
  const bool swap = orientation >= 5;
  Raster out = Raster::make(swap ? in.height : in.width, swap ? in.width : in.height, in.depth, name);
  const int32_t size = pixelSize(in.depth);
  const int32_t w = in.width, h = in.height;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      int32_t sx = x, sy = y;  // where output (x, y) is stored
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&out.bytes[(static_cast<size_t>(y) * out.width + x) * size],
                  &in.bytes[(static_cast<size_t>(sy) * w + sx) * size], static_cast<size_t>(size));
    }
  return out;
}

// Rows read at once: a few MiB (for tiled files, whole rows of tiles), so a
// file whose header claims more than it holds fails on its first rows, long
// before the whole image is made, and no second copy of the image is held.
constexpr int64_t STRIP_BYTES = int64_t{4} << 20;
constexpr int MAX_PARTS_COUNTED = 1000;

// What the command says once about the files it reads (several parts, an
// orientation, signed values), then never again: flags of the process, as
// a warning is said once whichever thread reads.
std::atomic<bool> partsSaid{false}, orientationSaid{false}, signedSaid{false};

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
      result.warnings.push_back({ImageWarning::ORIENTATION, name + " is stored turned or mirrored (orientation " +
                                                         std::to_string(orientation) +
                                                         "); it is read as stored (--auto-orient turns it upright)"});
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

ImageRead readImageQuietly(const fs::path& file, const ReadOptions& options) {
  const std::string name = file.string();
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) throw Failure("cannot read " + name + ": no such file");
  if (fs::is_directory(status)) throw Failure("cannot read " + name + ": it is a folder");
  // A FIFO would hold the reader until something writes to it; a device
  // may never end.
  if (!fs::is_regular_file(status))
    throw Failure("cannot read " + name + ": it is " + specialKind(status) +
                  ", not a regular file (images are read from regular files only)");

  std::optional<Read> read;
  {
    // Straight colour as stored: without the hint, files with straight alpha
    // would come back premultiplied.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    // Checked before any decoder sees the file: some make what their header
    // claims as they open it.
    checkHeaderClaims(file, name);
    if (std::optional<Raster> webp = readWebp(file, name)) return {std::move(*webp), {}};
    auto in = OIIO::ImageInput::open(name, &config);
    if (!in) throw Failure("cannot read " + name + ": " + openFailure(OIIO::geterror(), name));
    read = readOpened(*in, file, options);
    in->close();
  }
  const int parts = read->parts;
  if (parts > 1)
    read->warnings.push_back({ImageWarning::PARTS, name + " holds " + std::to_string(parts) +
                                                       (parts >= MAX_PARTS_COUNTED ? " or more" : "") +
                                                       " parts; only the first is read"});
  return {std::move(read->image), std::move(read->warnings)};
}

void sayImageWarnings(const std::vector<ImageWarning>& warnings) {
  for (const ImageWarning& w : warnings) {
    std::atomic<bool>& said = w.kind == ImageWarning::PARTS         ? partsSaid
                              : w.kind == ImageWarning::ORIENTATION ? orientationSaid
                                                                    : signedSaid;
    if (!said.exchange(true)) std::cerr << "quiltora: warning: " << w.text << "\n";
  }
}

Raster readImage(const fs::path& file, const ReadOptions& options) {
  ImageRead read = readImageQuietly(file, options);
  sayImageWarnings(read.warnings);
  return std::move(read.image);
}

void quietImageWarnings() {
  partsSaid.store(true);
  orientationSaid.store(true);
  signedSaid.store(true);
}

void imagesOnOneThread() {
  OIIO::attribute("threads", 1);
  OIIO::attribute("exr_threads", -1);  // no thread pool in the EXR codec at all
}

FileType fileTypeFor(const fs::path& file, PixelDepth depth) {
  const std::string ext = extensionOf(file);
  if (ext == "exr") return FileType::FLOAT;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "bmp" || ext == "gif") return FileType::U8;
  if (depth == DEPTH_8) return FileType::U8;
  if (depth == DEPTH_16) return FileType::U16;
  if (ext == "png" || ext == "ppm" || ext == "pgm" || ext == "pnm") return FileType::U16;
  return FileType::FLOAT;
}


namespace {

[[noreturn]] void cannotWrite(const std::string& name, const std::string& why) {
  throw Failure("cannot write " + name + ": " + why);
}

// Rows converted and encoded at once: a MiB in the file's type, so the image
// is never held a second time whole and the strip stays in the cache.
constexpr int64_t WRITE_STRIP_BYTES = int64_t{1} << 20;

// Any depth to float, straight.
PixelF floatOf(const Pixel8& s) { return {s.alpha / 255.0f, s.red / 255.0f, s.green / 255.0f, s.blue / 255.0f}; }
PixelF floatOf(const Pixel16& s) {
  return {s.alpha / 32768.0f, s.red / 32768.0f, s.green / 32768.0f, s.blue / 32768.0f};
}
PixelF floatOf(const PixelF& s) { return s; }

// The image in the file's channel order (red, green, blue, alpha when the
// file keeps it) and type T, a strip of rows at a time into the open output.
// toFile maps a pixel to its four channels.
template <class T, class P, class ToFile>
void encodeRows(const Image& image, int channels, OIIO::TypeDesc format, OIIO::ImageOutput& out, ToFile toFile,
                const std::string& name) {
  const int64_t rowBytes = int64_t{image.width} * channels * static_cast<int64_t>(sizeof(T));
  const int32_t strip = static_cast<int32_t>(std::clamp<int64_t>(WRITE_STRIP_BYTES / rowBytes, 1, image.height));
  std::vector<T> data(static_cast<size_t>(strip) * static_cast<size_t>(image.width) * static_cast<size_t>(channels));
  for (int32_t y0 = 0; y0 < image.height; y0 += strip) {
    const int32_t rows = std::min(strip, image.height - y0);
    T* d = data.data();
    for (int32_t y = y0; y < y0 + rows; ++y) {
      const P* row = image.row<const P>(y);
      for (int32_t x = 0; x < image.width; ++x, d += channels) {
        const std::array<T, 4> c = toFile(row[x]);
        std::copy_n(c.begin(), channels, d);
      }
    }
    if (!out.write_scanlines(y0, y0 + rows, 0, format, data.data())) cannotWrite(name, firstLine(out.geterror()));
  }
}

// Each channel of a pixel through convert, in the file's order.
template <class T, class P, class Convert>
std::array<T, 4> fileChannels(const P& p, Convert convert) {
  return {convert(p.red), convert(p.green), convert(p.blue), convert(p.alpha)};
}

// Encodes the image as the file's type wants it: 8 and 16 bits directly where
// nothing else changes, else through float (premultiplied for formats that
// keep premultiplied colour, and where the file keeps no alpha, as the colour
// over black is the premultiplied colour).
template <class P>
void encodeImage(const Image& image, FileType type, bool premultiply, int channels, OIIO::TypeDesc format,
                 OIIO::ImageOutput& out, const std::string& name) {
  auto throughFloat = [&](auto convert) {
    using T = decltype(convert(0.0f));
    encodeRows<T, P>(image, channels, format, out, [&](const P& p) {
      const PixelF f = premultiply ? premultipliedFloat(floatOf(p)) : floatOf(p);
      return fileChannels<T>(f, convert);
    }, name);
  };
  auto direct = [&](auto convert) {
    using T = decltype(convert(uint16_t{0}));
    encodeRows<T, P>(image, channels, format, out, [&](const P& p) { return fileChannels<T>(p, convert); }, name);
  };
  if constexpr (std::is_same_v<P, Pixel8>) {
    if (type == FileType::U8 && !premultiply) return direct([](uint8_t v) { return v; });
  }
  if constexpr (std::is_same_v<P, Pixel16>) {
    if (type == FileType::U16 && !premultiply) return direct(host16ToFile16);
    if (type == FileType::U8 && !premultiply) return direct(host16To8);
  }
  if (type == FileType::FLOAT) throughFloat([](float v) { return v; });
  else if (type == FileType::U16) throughFloat(floatToFile16);
  else throughFloat(floatTo8);
}

// Where the image goes: a symbolic link is written through, to the file it
// names; replacing the link with a file of our own would cut it.
fs::path writeTarget(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    const fs::path link = fs::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

// The file being written: hidden, beside the output (so the rename stays on
// one file system), with the output's extension (so the format is chosen
// alike) and unique to this process. The output's own name is cut so the
// whole still fits in a folder entry.
fs::path temporaryName(const fs::path& target) {
  constexpr size_t MAX_NAME = 255;
  const std::string tail = ".quiltora-" + std::to_string(::getpid()) + target.extension().string();
  std::string stem = target.stem().string();
  const size_t room = MAX_NAME > tail.size() + 1 ? MAX_NAME - tail.size() - 1 : 0;
  if (stem.size() > room) stem.resize(room);
  return target.parent_path() / ("." + stem + tail);
}

// An existing output the user may not write is not replaced either: writing
// it in place would be refused. Nor is anything but a regular file (a FIFO, a
// device, a socket): it would be replaced by a file, not written through.
void checkReplaceable(const fs::path& target, const std::string& name) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    cannotWrite(name, std::string("it is ") + specialKind(status) +
                          ", not a regular file (images are written to regular files only)");
  }
  if (fs::exists(target, ec) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    cannotWrite(name, std::string("the existing file may not be written (") + std::strerror(errno) + ")");
}

// Writes the encoded file and makes sure it is on the disk: every write, the
// flush to the device and the close are checked, so a full disk is an error
// here and not a broken file later. An existing output's permissions carry over.
void writeFile(const fs::path& temp, const std::vector<unsigned char>& bytes, const fs::path& target,
               const std::string& name) {
  struct stat existing {};
  const bool replaces = ::stat(target.c_str(), &existing) == 0;
  // Written as a file with no name, given the temporary name only once it is
  // whole: a process killed outright (a farm's SIGKILL, the OOM killer) leaves
  // nothing behind. File systems without unnamed files (some network ones)
  // take the temporary name from the start.
  const fs::path folder = temp.parent_path().empty() ? fs::path(".") : temp.parent_path();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) cannotWrite(name, std::strerror(errno));
  auto fail = [&](int error) {
    ::close(fd);
    cannotWrite(name, std::strerror(error));
  };
  if (replaces && ::fchmod(fd, existing.st_mode & 07777) != 0) fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) fail(errno);
  }
  if (::close(fd) != 0) cannotWrite(name, std::strerror(errno));
}

// For the few formats that cannot be encoded in memory: the file the codec
// wrote is flushed to the disk and read back whole, so a write the codec did
// not check shows here.
void verifyWritten(const fs::path& temp, const OIIO::ImageSpec& spec, const std::string& name) {
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    cannotWrite(name, std::strerror(error));
  }
  ::close(fd);
  auto in = OIIO::ImageInput::open(temp.string());
  std::vector<uint8_t> back(spec.image_bytes());
  if (!in || in->spec().width != spec.width || in->spec().height != spec.height ||
      !in->read_image(0, 0, 0, spec.nchannels, spec.format, back.data()))
    cannotWrite(name, "the written file does not read back whole (" +
                          firstLine(in ? in->geterror() : OIIO::geterror()) + ")");
}

// The folder's entry for the renamed file is made lasting too; a folder that
// cannot be flushed at all (EINVAL) has nothing to flush.
void syncFolder(const fs::path& folder, const std::string& name) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL) cannotWrite(name, std::string("the folder was not flushed: ") + std::strerror(error));
}

}  // namespace

void checkWritable(const fs::path& file) {
  const std::string name = file.string();
  if (file.filename().empty()) throw UsageError("output " + name + " names no file");
  if (extensionOf(file).empty())
    throw UsageError("output " + name + ": no extension to choose the format by (.png, .tif, .exr, .jpg ...)");
  if (!OIIO::ImageOutput::create(name))
    throw UsageError("output " + name + ": no image format for the extension ." + extensionOf(file));
  const fs::path target = writeTarget(file);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Failure("cannot write " + name + ": no folder " + folder.string());
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw Failure("cannot write " + name + ": the folder " + folder.string() + " is not writable");
  if (fs::is_directory(target, ec)) throw Failure("cannot write " + name + ": it is a folder");
  checkReplaceable(target, name);
}

void writeImage(const Image& image, const fs::path& file, const std::function<bool()>& interrupted,
                const WriteOptions& options) {
  const std::optional<int>& compression = options.compression;
  const std::string name = file.string();
  const fs::path target = writeTarget(file);
  checkReplaceable(target, name);
  const fs::path temp = temporaryName(target);
  struct RemoveOnExit {
    fs::path path;
    bool keep = false;
    ~RemoveOnExit() {
      std::error_code ec;
      if (!keep) fs::remove(path, ec);
    }
  } guard{temp};
  const PendingFile pending(temp);

  auto out = OIIO::ImageOutput::create(temp.string());
  if (!out) cannotWrite(name, firstLine(OIIO::geterror()));
  const FileType type = fileTypeFor(file, image.depth);
  const bool alpha = out->supports("alpha");
  const int channels = alpha ? 4 : 3;
  const bool exr = std::strcmp(out->format_name(), "openexr") == 0;
  const OIIO::TypeDesc format = type == FileType::U8 ? OIIO::TypeDesc::UINT8
                                : type == FileType::U16 ? OIIO::TypeDesc::UINT16
                                                        : OIIO::TypeDesc::FLOAT;
  OIIO::ImageSpec spec(image.width, image.height, channels, format);
  // The display window where the input's was, its data window the same.
  if (options.originX != 0 || options.originY != 0) {
    spec.x = spec.full_x = options.originX;
    spec.y = spec.full_y = options.originY;
  }
  if (alpha) {
    spec.alpha_channel = 3;
    // Straight colour goes out as it is, except to formats that keep it
    // premultiplied.
    if (!exr) spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  if (exr) spec.attribute("compression", "zip");
  // TIFF and EXR writers stamp the time of writing unless told a date; an
  // empty one leaves it out, so a frame's file is the same bytes whenever
  // and wherever it is written (a farm's retries, a comparison by checksum).
  spec.attribute("DateTime", "");
  // The SGI writer leaves its header's name field as it found it in memory
  // unless given a description.
  if (std::strcmp(out->format_name(), "sgi") == 0) spec.attribute("ImageDescription", "Quiltora");
  if (compression && std::strcmp(out->format_name(), "png") == 0) spec.attribute("png:compressionLevel", *compression);

  // Premultiplied for EXR, and over black where the format has no alpha.
  const bool premultiply = exr || !alpha;
  // Encoded in memory where the format allows: the codecs do not all check
  // their writes, and one ends the process when a write fails.
  std::vector<unsigned char> encoded;
  OIIO::Filesystem::IOVecOutput memory(encoded);
  const bool inMemory = out->supports("ioproxy") && out->set_ioproxy(&memory);
  // Encoded in memory, the name is only the one some formats (DPX) record
  // in their header: the output's file name, not the temporary one with its
  // process number.
  if (!out->open(inMemory ? target.filename().string() : temp.string(), spec)) cannotWrite(name, firstLine(out->geterror()));
  if (image.depth == DEPTH_8) encodeImage<Pixel8>(image, type, premultiply, channels, format, *out, name);
  else if (image.depth == DEPTH_16) encodeImage<Pixel16>(image, type, premultiply, channels, format, *out, name);
  else encodeImage<PixelF>(image, type, premultiply, channels, format, *out, name);
  if (!out->close()) cannotWrite(name, firstLine(out->geterror()));
  out.reset();
  if (inMemory) writeFile(temp, encoded, target, name);
  else verifyWritten(temp, spec, name);
  if (interrupted && interrupted()) throw Interrupted();
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) cannotWrite(name, ec.message());
  guard.keep = true;
  syncFolder(target.parent_path(), name);
}

}  // namespace quiltora::cli
