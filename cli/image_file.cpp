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
#include "cli/pixel_convert.h"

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

// Whether a JPEG file runs to its end-of-image marker: the codec fills what
// is missing from a cut file with grey and does not say so. Segments are
// skipped by their lengths; entropy-coded data ends at the first marker that
// is neither a stuffed zero nor a restart.
bool jpegComplete(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 1 < b.size()) {
    if (b[i] != 0xFF) return false;
    const uint8_t marker = b[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0xD9) return true;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (i + 2 > b.size()) return false;
    const size_t length = size_t{b[i]} << 8 | b[i + 1];
    if (length < 2) return false;
    i += length;
    if (marker == 0xDA) {
      while (i + 1 < b.size() && !(b[i] == 0xFF && b[i + 1] != 0 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7))) ++i;
    }
  }
  return false;
}

// Rows [y0, y0 + rows) of the file's channels (RGBA order, `channels` of
// them) into the host's ARGB layout. Grey files fill red, green and blue alike.
template <class Src, class P, class Convert>
void fromFile(const Src* data, int channels, int alphaChannel, Raster& r, int32_t y0, int32_t rows, Convert convert,
              Src opaque) {
  const bool grey = channels < 3;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      const Src* s = &data[(static_cast<size_t>(y) * r.width + x) * channels];
      P& p = r.at<P>(x, y0 + y);
      p.red = convert(s[0]);
      p.green = convert(grey ? s[0] : s[1]);
      p.blue = convert(grey ? s[0] : s[2]);
      p.alpha = convert(alphaChannel >= 0 ? s[alphaChannel] : opaque);
    }
}

// Rows read at once from a file stored in scanlines: a few MiB, so a file
// whose header claims more than it holds fails on its first rows, long before
// the whole image is made.
constexpr int64_t STRIP_BYTES = int64_t{4} << 20;
constexpr int MAX_PARTS_COUNTED = 1000;

std::atomic<bool> partsSaid{false};

Raster readOpened(OIIO::ImageInput& in, const fs::path& file, int& parts) {
  const std::string name = file.string();
  const OIIO::ImageSpec& spec = in.spec();
  const int channels = spec.nchannels;
  if (channels < 1) throw Failure("cannot read " + name + ": it has no channels");
  if (spec.deep) throw Failure("cannot read " + name + ": it holds deep data, not an image");
  if (std::strcmp(in.format_name(), "jpeg") == 0 && !jpegComplete(file))
    throw Failure("cannot read " + name + ": the file is cut short (it has no end-of-image marker)");
  // Parts after the first (layers of a multi-part file, pages) are not read.
  parts = 1;
  while (parts < MAX_PARTS_COUNTED && in.seek_subimage(parts, 0)) ++parts;
  if (parts > 1 && !in.seek_subimage(0, 0)) throw Failure("cannot read " + name + ": " + firstLine(in.geterror()));

  const bool isFloat = spec.format.is_floating_point();
  const PixelDepth depth = isFloat ? DEPTH_FLOAT : spec.format == OIIO::TypeDesc::UINT8 ? DEPTH_8 : DEPTH_16;
  // Checked before anything is made: the header alone may claim any size.
  checkImageSize(spec.width, spec.height, depth, name);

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
  // Tiled files are read whole; files in scanlines a strip at a time.
  const bool tiled = spec.tile_width > 0;
  const int32_t stripRows =
      tiled ? spec.height : static_cast<int32_t>(std::clamp<int64_t>(STRIP_BYTES / rowBytes, 1, spec.height));
  if (rowBytes * stripRows > MAX_IMAGE_BYTES)
    throw Failure("cannot read " + name + ": " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                  " with " + std::to_string(used) + " channels to read is too large (at most " +
                  std::to_string(MAX_IMAGE_BYTES >> 30) + " GiB an image)");
  std::vector<uint8_t> strip(static_cast<size_t>(rowBytes * stripRows));

  std::optional<Raster> r;
  for (int32_t y0 = 0; y0 < spec.height; y0 += stripRows) {
    const int32_t rows = std::min(stripRows, spec.height - y0);
    const bool ok = tiled ? in.read_image(0, 0, 0, used, type, strip.data())
                          : in.read_scanlines(0, 0, spec.y + y0, spec.y + y0 + rows, 0, 0, used, type, strip.data());
    if (!ok) throw Failure("cannot read " + name + ": " + firstLine(in.geterror()));
    // Made once the first rows have come: a header that lies fails first.
    if (!r) r = Raster::make(spec.width, spec.height, depth, name);
    if (depth == DEPTH_8)
      fromFile<uint8_t, Pixel8>(strip.data(), used, alphaChannel, *r, y0, rows, [](uint8_t v) { return v; },
                                uint8_t{255});
    else if (depth == DEPTH_16)
      fromFile<uint16_t, Pixel16>(reinterpret_cast<const uint16_t*>(strip.data()), used, alphaChannel, *r, y0, rows,
                                  file16ToHost16, uint16_t{65535});
    else
      fromFile<float, PixelF>(reinterpret_cast<const float*>(strip.data()), used, alphaChannel, *r, y0, rows,
                              [](float v) { return v; }, 1.0f);
  }
  if (premultiplied) {
    if (depth == DEPTH_FLOAT) unpremultiplyFloat(*r);
    else unpremultiplyInteger(*r);
  }
  return std::move(*r);
}

}  // namespace

Raster readImage(const fs::path& file) {
  const std::string name = file.string();
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Failure("cannot read " + name + ": no such file");
  if (fs::is_directory(file, ec)) throw Failure("cannot read " + name + ": it is a folder");

  int parts = 1;
  std::optional<Raster> image;
  {
    const CodecAbortIsAnError aborts(name);
    const QuietCodecs quiet;
    // Straight colour as stored: without the hint, files with straight alpha
    // would come back premultiplied.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(name, &config);
    if (!in) throw Failure("cannot read " + name + ": " + firstLine(OIIO::geterror()));
    image = readOpened(*in, file, parts);
    in->close();
  }
  if (parts > 1 && !partsSaid.exchange(true))
    std::cerr << "quiltora: warning: " << name << " holds " << parts << (parts >= MAX_PARTS_COUNTED ? " or more" : "")
              << " parts; only the first is read\n";
  return std::move(*image);
}

void quietImageWarnings() { partsSaid.store(true); }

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
// it in place would be refused.
void checkReplaceable(const fs::path& target, const std::string& name) {
  std::error_code ec;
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
  const QuietCodecs quiet;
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
                std::optional<int> compression) {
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
