// The formats beyond PNG, written through the general image library: the
// writing half of quiltora-images-more.so (more_bridge.h).
#include "images/more_codecs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "values/errors.h"
#include "images/file_rows.h"
#include "images/file_text.h"

namespace quiltora::cli {

namespace OIIO = OIIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void cannotWrite(const std::string& name, const std::string& why) {
  throw Failure("cannot write " + name + ": " + why);
}

// The image's rows into the open output, a strip at a time, at the rows and
// columns of its data window (which starts at the frame's origin). A writer
// that keeps its file in tiles (IFF makes tiles whatever it is asked) takes
// whole rows of tiles instead of scanlines.
void encodeImage(const Image& image, FileType type, bool premultiply, int channels, OIIO::TypeDesc format,
                 OIIO::ImageOutput& out, const std::string& name) {
  const OIIO::ImageSpec& spec = out.spec();
  const int32_t tileHeight = spec.tile_width > 0 ? std::max(1, spec.tile_height) : 0;
  encodeImageRows(image, type, premultiply, channels, tileHeight, [&](const auto* data, int32_t y0, int32_t rows) {
    const int y = spec.y + y0;
    const bool written = tileHeight > 0
                             ? out.write_tiles(spec.x, spec.x + image.width, y, y + rows, 0, 1, format, data)
                             : out.write_scanlines(y, y + rows, 0, format, data);
    if (!written) cannotWrite(name, firstLine(out.geterror()));
  });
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

int writerKind(const fs::path& file) {
  auto out = OIIO::ImageOutput::create(file.string());
  if (!out) {
    OIIO::geterror();  // the complaint is not kept for a later call
    return -1;
  }
  return out->supports("ioproxy") ? 1 : 0;
}

void writeWithLibrary(const Image& image, int32_t originX, int32_t originY, const LibraryWrite& how,
                      const std::function<bool(const unsigned char*, size_t)>& bytes, const std::string& name) {
  // The format is chosen by the extension of `file`.
  auto out = OIIO::ImageOutput::create(how.file.string());
  if (!out) cannotWrite(name, firstLine(OIIO::geterror()));
  // Encoded in memory where the format allows: the codecs do not all check
  // their writes, and one ends the process when a write fails.
  std::vector<unsigned char> encoded;
  OIIO::Filesystem::IOVecOutput memory(encoded);
  const bool inMemory = how.path.empty();
  if (inMemory && !(out->supports("ioproxy") && out->set_ioproxy(&memory)))
    cannotWrite(name, "the format's writer cannot encode in memory");
  const bool alpha = out->supports("alpha");
  const int channels = alpha ? 4 : 3;
  const std::string formatName = out->format_name();
  const bool exr = formatName == "openexr";
  // EXR and IFF keep premultiplied colour: their readers take it so.
  const bool associated = exr || formatName == "iff";
  const OIIO::TypeDesc format = how.type == FileType::U8    ? OIIO::TypeDesc::UINT8
                                : how.type == FileType::U16 ? OIIO::TypeDesc::UINT16
                                                            : OIIO::TypeDesc::FLOAT;
  OIIO::ImageSpec spec(image.width, image.height, channels, format);
  // The display window where the input's was, its data window the same.
  if (originX != 0 || originY != 0) {
    spec.x = spec.full_x = originX;
    spec.y = spec.full_y = originY;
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
  if (formatName == "sgi") spec.attribute("ImageDescription", "Quiltora");
  if (how.compression && formatName == "png") spec.attribute("png:compressionLevel", *how.compression);

  // Premultiplied for EXR and IFF, and over black where the format has no alpha.
  const bool premultiply = associated || !alpha;
  // Encoded in memory, the name is only the one some formats (DPX) record
  // in their header: the output's file name, not the partial one.
  if (!out->open(inMemory ? how.openName : how.path.string(), spec)) cannotWrite(name, firstLine(out->geterror()));
  encodeImage(image, how.type, premultiply, channels, format, *out, name);
  if (!out->close()) cannotWrite(name, firstLine(out->geterror()));
  out.reset();
  if (formatName == "rla") {
    if (!inMemory) clearRlaDate(how.path, name);
    else if (encoded.size() >= RLA_DATE_OFFSET + RLA_DATE_BYTES)
      std::fill_n(encoded.begin() + RLA_DATE_OFFSET, RLA_DATE_BYTES, 0);
  }
  if (!inMemory) verifyWritten(how.path, spec, name);
  else if (!bytes(encoded.data(), encoded.size())) cannotWrite(name, "out of memory");
}

}  // namespace quiltora::cli
