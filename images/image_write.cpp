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
#include "images/file_text.h"
#include "images/whole_file.h"
#include "images/partial_file.h"
#include "images/pixel_convert.h"

namespace quiltora::cli {

namespace OIIO = OIIO_NAMESPACE;
namespace fs = std::filesystem;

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
                const WriteOptions& options) {
  const std::optional<int>& compression = options.compression;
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
  // The display window where the input's was, its data window the same.
  if (options.originX != 0 || options.originY != 0) {
    spec.x = spec.full_x = options.originX;
    spec.y = spec.full_y = options.originY;
  }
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
  // The FITS writer reads an empty date as whatever its memory held (a
  // DATE of 0000-00-00T00:00:00 give or take a second); given none, it
  // writes none.
  if (formatName != "fits") spec.attribute("DateTime", "");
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
