#include "cli/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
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

#include "cli/errors.h"
#include "cli/interrupt.h"
#include "cli/partial_file.h"
#include "cli/pixel_convert.h"
#include "cli/tiff_layout.h"

namespace quiltora::cli {

namespace OIIO = OIIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

std::string extensionOf(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext.empty() ? ext : ext.substr(1);
}

// The first line of a codec's complaint: the later ones repeat it.
std::string firstLine(std::string text) {
  if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "the image library gave no reason" : text;
}

// The codecs print their own complaints on the standard error ("libpng
// error: ..."); the command says what went wrong in one line of its own, so
// theirs go nowhere while a file is read.
class QuietCodecs {
 public:
  QuietCodecs() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietCodecs() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietCodecs(const QuietCodecs&) = delete;
  QuietCodecs& operator=(const QuietCodecs&) = delete;

 private:
  int saved_ = -1;
};

// Some codecs end the process with abort() on a damaged file instead of
// reporting it. While a file is read, that abort is turned into the command's
// own one-line error and status 1, not a crash. Nothing can be half-written
// then: files are read before any output is written. The handler may use only
// what it finds ready, so the line is made beforehand.
char codecAbortLine[640];
size_t codecAbortLength = 0;
int codecAbortFd = -1;

extern "C" void onCodecAbort(int) {
  if (codecAbortFd >= 0) {
    const ssize_t ignored = ::write(codecAbortFd, codecAbortLine, codecAbortLength);
    (void)ignored;
  }
  ::_exit(1);
}

class CodecAbortIsAnError {
 public:
  explicit CodecAbortIsAnError(const std::string& name) {
    std::string line = "quiltora: error: cannot read " + name + ": the image library gave up on it (the file is damaged)";
    line = line.substr(0, sizeof codecAbortLine - 1) + "\n";
    std::memcpy(codecAbortLine, line.data(), line.size());
    codecAbortLength = line.size();
    codecAbortFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    struct sigaction action {};
    action.sa_handler = onCodecAbort;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, &previous_);
  }
  ~CodecAbortIsAnError() {
    ::sigaction(SIGABRT, &previous_, nullptr);
    if (codecAbortFd >= 0) ::close(codecAbortFd);
    codecAbortFd = -1;
  }
  CodecAbortIsAnError(const CodecAbortIsAnError&) = delete;
  CodecAbortIsAnError& operator=(const CodecAbortIsAnError&) = delete;

 private:
  struct sigaction previous_ {};
};

// A JPEG's frame header claims a size; Huffman-coded data holds at least one
// bit for each 8x8 block of every component it codes (the block's first
// coefficient), so a file far smaller than the blocks of its smallest
// component is cut short or lying. The decoder of a progressive file makes
// the whole image's coefficients before it meets the missing data, so this
// is checked from the headers first (arithmetic-coded files can be smaller:
// they are left to the decoder). The segments before the frame header are
// skipped by their lengths; the data itself is not scanned.
std::string jpegClaimBeyondFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto fileBytes = static_cast<uint64_t>(in.tellg());
  uint64_t at = 2;
  auto byteAt = [&](uint64_t where) {
    in.seekg(static_cast<std::streamoff>(where));
    const int c = in.get();
    return c == EOF ? -1 : c;
  };
  if (byteAt(0) != 0xFF || byteAt(1) != 0xD8) return {};
  while (at + 4 <= fileBytes) {
    if (byteAt(at) != 0xFF) return {};
    const int marker = byteAt(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const uint64_t length = static_cast<uint64_t>(byteAt(at + 2)) << 8 | static_cast<uint64_t>(byteAt(at + 3));
    const bool huffmanFrame = marker >= 0xC0 && marker <= 0xC3;
    if (marker == 0xDA || marker == 0xD9 || (marker >= 0xC5 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC))
      return {};  // data before a frame header, or a frame the check does not cover
    if (!huffmanFrame) {
      at += 2 + length;
      continue;
    }
    const uint64_t height = static_cast<uint64_t>(byteAt(at + 5)) << 8 | static_cast<uint64_t>(byteAt(at + 6));
    const uint64_t width = static_cast<uint64_t>(byteAt(at + 7)) << 8 | static_cast<uint64_t>(byteAt(at + 8));
    const int components = byteAt(at + 9);
    if (height == 0 || width == 0 || components < 1) return {};
    int hMax = 1, vMax = 1;
    std::vector<std::pair<int, int>> sampling;
    for (int c = 0; c < components; ++c) {
      const int factors = byteAt(at + 11 + 3 * static_cast<uint64_t>(c));
      if (factors < 0) return {};
      sampling.emplace_back(std::max(1, factors >> 4), std::max(1, factors & 15));
      hMax = std::max(hMax, sampling.back().first);
      vMax = std::max(vMax, sampling.back().second);
    }
    uint64_t fewest = UINT64_MAX;
    for (const auto& [h, v] : sampling) {
      // The component's size in 8x8 blocks, its sampling against the largest.
      const uint64_t across = 8 * static_cast<uint64_t>(hMax), down = 8 * static_cast<uint64_t>(vMax);
      const uint64_t columns = (width * static_cast<uint64_t>(h) + across - 1) / across;
      const uint64_t rows = (height * static_cast<uint64_t>(v) + down - 1) / down;
      fewest = std::min(fewest, columns * rows);
    }
    const uint64_t least = fewest / 8;
    if (fileBytes < at + least)
      return "the file is cut short (its header claims " + std::to_string(width) + "x" + std::to_string(height) +
             ", which takes at least " + std::to_string(least) + " bytes of data; the file has " +
             std::to_string(fileBytes) + ")";
    return {};
  }
  return {};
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

// A 16-bit colour-map entry on the 8-bit scale, rounded to the nearest.
uint8_t colourMap8(uint16_t v) { return static_cast<uint8_t>((uint32_t{v} * 255u + 32767u) / 65535u); }

// The image library takes a palette image's colours from the colour map by
// flooring each entry to 8 bits; they are put right here, rounded. Each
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
// orientation, signed values), then never again.
std::atomic<bool> partsSaid{false}, orientationSaid{false}, signedSaid{false};

struct Read {
  Raster image;
  int parts = 1;
  // Said once the codecs' output is back, each the first time only.
  std::vector<std::pair<std::atomic<bool>*, std::string>> warnings;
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
  // Parts after the first (layers of a multi-part file, pages) are not read.
  while (result.parts < MAX_PARTS_COUNTED && in.seek_subimage(result.parts, 0)) ++result.parts;
  if (!in.seek_subimage(0, 0)) throw Failure("cannot read " + name + ": " + firstLine(in.geterror()));
  in.geterror();  // the failed seek past the last part is no error

  const bool isFloat = spec.format.is_floating_point();
  const PixelDepth depth = isFloat ? DEPTH_FLOAT : spec.format == OIIO::TypeDesc::UINT8 ? DEPTH_8 : DEPTH_16;
  if (spec.format.is_signed() && !isFloat)
    result.warnings.emplace_back(&signedSaid, name + " holds signed values; the negative ones are read as 0");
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
  if (alphaChannel < 0 && channels == 2) alphaChannel = 1;
  if (alphaChannel >= channels) alphaChannel = -1;
  // Colour comes from the first channels; alpha may sit after other
  // channels (R, G, B, Z, A), so read up to it too.
  const int used = std::min(channels, std::max(4, alphaChannel + 1));
  // Files that store premultiplied colour (EXR, associated TIFF) are
  // un-premultiplied; the host holds straight colour.
  const bool premultiplied = alphaChannel >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0 &&
                             (isFloat || std::strcmp(in.format_name(), "png") != 0);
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
      result.warnings.emplace_back(&orientationSaid, name + " is stored turned or mirrored (orientation " +
                                                         std::to_string(orientation) +
                                                         "); it is read as stored (--auto-orient turns it upright)");
    }
  }
  result.image = std::move(*r);
  return result;
}

}  // namespace

Raster readImage(const fs::path& file, const ReadOptions& options) {
  const std::string name = file.string();
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Failure("cannot read " + name + ": no such file");
  if (fs::is_directory(file, ec)) throw Failure("cannot read " + name + ": it is a folder");

  std::optional<Read> read;
  {
    const CodecAbortIsAnError aborts(name);
    const QuietCodecs quiet;
    // Straight colour as stored: without the hint, files with straight alpha
    // would come back premultiplied.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    // Checked before the decoder starts: it may make the whole image's
    // coefficients on opening. A file that begins as a JPEG is read as one,
    // whatever its name.
    if (const std::string claim = jpegClaimBeyondFile(file); !claim.empty())
      throw Failure("cannot read " + name + ": " + claim);
    auto in = OIIO::ImageInput::open(name, &config);
    if (!in) throw Failure("cannot read " + name + ": " + openFailure(OIIO::geterror(), name));
    read = readOpened(*in, file, options);
    in->close();
  }
  const int parts = read->parts;
  if (parts > 1 && !partsSaid.exchange(true))
    std::cerr << "quiltora: warning: " << name << " holds " << parts << (parts >= MAX_PARTS_COUNTED ? " or more" : "")
              << " parts; only the first is read\n";
  for (const auto& [said, warning] : read->warnings)
    if (!said->exchange(true)) std::cerr << "quiltora: warning: " << warning << "\n";
  return std::move(read->image);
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
// A writer that keeps its file in tiles (IFF makes tiles whatever it is
// asked) takes whole rows of tiles instead of scanlines.
// toFile maps a pixel to its four channels.
template <class T, class P, class ToFile>
void encodeRows(const Image& image, int channels, OIIO::TypeDesc format, OIIO::ImageOutput& out, ToFile toFile,
                const std::string& name) {
  const int64_t rowBytes = int64_t{image.width} * channels * static_cast<int64_t>(sizeof(T));
  const int32_t tileHeight = out.spec().tile_width > 0 ? std::max(1, out.spec().tile_height) : 0;
  int32_t strip = static_cast<int32_t>(std::clamp<int64_t>(WRITE_STRIP_BYTES / rowBytes, 1, image.height));
  if (tileHeight > 0) strip = std::min(image.height, std::max(1, strip / tileHeight) * tileHeight);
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
    const bool written = tileHeight > 0 ? out.write_tiles(0, image.width, y0, y0 + rows, 0, 1, format, data.data())
                                        : out.write_scanlines(y0, y0 + rows, 0, format, data.data());
    if (!written) cannotWrite(name, firstLine(out.geterror()));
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

// An existing output the user may not write is not replaced either: writing
// it in place would be refused. Nor is anything but a regular file (a FIFO, a
// device, a socket): it would be replaced by a file, not written through.
void checkReplaceable(const fs::path& target, const std::string& name) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    const char* kind = fs::is_fifo(status)     ? "a FIFO"
                       : fs::is_socket(status) ? "a socket"
                       : fs::is_block_file(status) || fs::is_character_file(status) ? "a device"
                                                                                  : "a special file";
    cannotWrite(name, std::string("it is ") + kind + ", not a regular file (images are written to regular files only)");
  }
  if (fs::exists(target, ec) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    cannotWrite(name, std::string("the existing file may not be written (") + std::strerror(errno) + ")");
}

// Writes the encoded file and makes sure it is on the disk: every write and
// the flush to the device are checked, so a full disk is an error here and
// not a broken file later. An existing output's permissions carry over.
void writeFile(const PartialFile& partial, const std::vector<unsigned char>& bytes, const fs::path& target,
               const std::string& name) {
  const int fd = partial.fd();
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0)
    cannotWrite(name, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannotWrite(name, std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) cannotWrite(name, std::strerror(errno));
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
  const QuietCodecs quiet;
  auto in = OIIO::ImageInput::open(temp.string());
  std::vector<uint8_t> back(spec.image_bytes());
  if (!in || in->spec().width != spec.width || in->spec().height != spec.height ||
      !in->read_image(0, 0, 0, spec.nchannels, spec.format, back.data()))
    cannotWrite(name, "the written file does not read back whole (" +
                          firstLine(in ? in->geterror() : OIIO::geterror()) + ")");
}

// The RLA writer stamps its header with the local time of writing, to the
// minute, and takes no date from the caller: the field (20 bytes at offset
// 528, after the user name) is cleared, so the file is the same bytes
// whenever and in whatever time zone it is written.
constexpr std::streamoff RLA_DATE_OFFSET = 528;
constexpr size_t RLA_DATE_BYTES = 20;

void clearRlaDate(const fs::path& temp, const std::string& name) {
  std::fstream file(temp, std::ios::in | std::ios::out | std::ios::binary);
  char stamp[RLA_DATE_BYTES] = {};
  const char none[RLA_DATE_BYTES] = {};
  if (file.seekg(RLA_DATE_OFFSET) && file.read(stamp, sizeof stamp) &&
      std::memcmp(stamp, none, sizeof stamp) != 0 && file.seekp(RLA_DATE_OFFSET) && file.write(none, sizeof none) &&
      file.flush())
    return;
  if (!file) cannotWrite(name, "the written file's date could not be cleared");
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

void removeAbandonedPartialOf(const fs::path& file) { removeAbandonedPartial(writeTarget(file)); }

void writeImage(const Image& image, const fs::path& file, const std::function<bool()>& interrupted,
                std::optional<int> compression) {
  const std::string name = file.string();
  const fs::path target = writeTarget(file);
  checkReplaceable(target, name);

  // The format is chosen by the output's extension, which the partial name keeps.
  auto out = OIIO::ImageOutput::create(partialName(target).string());
  if (!out) cannotWrite(name, firstLine(OIIO::geterror()));
  // Encoded in memory where the format allows: the codecs do not all check
  // their writes, and one ends the process when a write fails.
  std::vector<unsigned char> encoded;
  OIIO::Filesystem::IOVecOutput memory(encoded);
  const bool inMemory = out->supports("ioproxy") && out->set_ioproxy(&memory);
  std::optional<PartialFile> partial;
  try {
    partial.emplace(target, inMemory);
  } catch (const std::system_error& e) {
    cannotWrite(name, std::strerror(e.code().value()));
  }
  const FileType type = fileTypeFor(file, image.depth);
  const bool alpha = out->supports("alpha");
  const int channels = alpha ? 4 : 3;
  const std::string formatName = out->format_name();
  const bool exr = formatName == "openexr";
  // EXR and IFF keep premultiplied colour: their readers take it so.
  const bool associated = exr || formatName == "iff";
  const OIIO::TypeDesc format = type == FileType::U8 ? OIIO::TypeDesc::UINT8
                                : type == FileType::U16 ? OIIO::TypeDesc::UINT16
                                                        : OIIO::TypeDesc::FLOAT;
  OIIO::ImageSpec spec(image.width, image.height, channels, format);
  if (alpha) {
    spec.alpha_channel = 3;
    // Straight colour goes out as it is, except to formats that keep it
    // premultiplied.
    if (!associated) spec.attribute("oiio:UnassociatedAlpha", 1);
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

  // Premultiplied for EXR and IFF, and over black where the format has no alpha.
  const bool premultiply = associated || !alpha;
  // Encoded in memory, the name is only the one some formats (DPX) record
  // in their header: the output's file name, not the partial one.
  if (!out->open(inMemory ? target.filename().string() : partial->path().string(), spec))
    cannotWrite(name, firstLine(out->geterror()));
  if (image.depth == DEPTH_8) encodeImage<Pixel8>(image, type, premultiply, channels, format, *out, name);
  else if (image.depth == DEPTH_16) encodeImage<Pixel16>(image, type, premultiply, channels, format, *out, name);
  else encodeImage<PixelF>(image, type, premultiply, channels, format, *out, name);
  if (!out->close()) cannotWrite(name, firstLine(out->geterror()));
  out.reset();
  if (formatName == "rla") {
    if (!inMemory) clearRlaDate(partial->path(), name);
    else if (encoded.size() >= RLA_DATE_OFFSET + RLA_DATE_BYTES)
      std::fill_n(encoded.begin() + RLA_DATE_OFFSET, RLA_DATE_BYTES, 0);
  }
  if (inMemory) writeFile(*partial, encoded, target, name);
  else verifyWritten(partial->path(), spec, name);
  if (interrupted && interrupted()) throw Interrupted();
  try {
    partial->publish(target);
  } catch (const std::system_error& e) {
    cannotWrite(name, std::strerror(e.code().value()));
  }
  partial.reset();
  syncFolder(target.parent_path(), name);
}

}  // namespace quiltora::cli
