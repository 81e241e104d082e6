#include "images/tiff_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "values/errors.h"
#include "images/pixel_convert.h"
#include "images/tiff_io.h"
#include "images/tiff_layout.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// The file as libtiff reads it: through this descriptor (opened close-on-exec,
// so a child another thread starts meanwhile never inherits it), never mapped.
struct Input {
  int fd = -1;
  uint64_t size = 0, at = 0;
  ~Input() {
    if (fd >= 0) ::close(fd);
  }
};

tmsize_t readIn(thandle_t h, void* data, tmsize_t size) {
  Input& in = *static_cast<Input*>(h);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(in.fd, static_cast<char*>(data) + done, static_cast<size_t>(size - done),
                              static_cast<off_t>(in.at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
    in.at += static_cast<uint64_t>(n);
  }
  return done;
}
tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekIn(thandle_t h, toff_t offset, int whence) {
  Input& in = *static_cast<Input*>(h);
  in.at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? in.at + offset : in.size + offset;
  return in.at;
}
toff_t sizeOfIn(thandle_t h) { return static_cast<Input*>(h)->size; }

// Rows of interleaved strips read at once.
constexpr int64_t BAND_BYTES = int64_t{4} << 20;

// What a file holds, when it is a kind read here.
struct Kind {
  uint32_t width = 0, height = 0;
  uint16_t samples = 0, bits = 0;
  int colours = 0;   // 1 (grey or palette index) or 3
  int alpha = -1;    // the alpha sample, or none
  bool associated = false;
  bool palette = false, separate = false, tiled = false;
  PixelDepth depth = DEPTH_8;
};

// Whether the open file is of a kind read here; what is not is left to the
// module of more formats.
bool kindOf(TIFF* tif, Kind& k) {
  uint16_t photometric = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT,
           compression = COMPRESSION_NONE, extraCount = 0;
  uint16_t* extra = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &k.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &k.height) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) || k.width == 0 || k.height == 0)
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &k.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &k.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  // Several pages, a turned image and the old JPEG scheme are the
  // module's; so is a position or a full frame, which it reads its own way
  // (encodeTiff writes an origin so).
  float position = 0;
  uint32_t full = 0;
  if (!TIFFLastDirectory(tif) || orientation != ORIENTATION_TOPLEFT || compression == COMPRESSION_OJPEG ||
      !TIFFIsCODECConfigured(compression) || TIFFGetField(tif, TIFFTAG_XPOSITION, &position) ||
      TIFFGetField(tif, TIFFTAG_YPOSITION, &position) || TIFFGetField(tif, TIFFTAG_PIXAR_IMAGEFULLWIDTH, &full) ||
      TIFFGetField(tif, TIFFTAG_PIXAR_IMAGEFULLLENGTH, &full))
    return false;
  k.palette = photometric == PHOTOMETRIC_PALETTE;
  k.colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB && !k.palette) return false;
  if (k.samples != k.colours + extraCount || extraCount > 1 || (k.palette && extraCount > 0)) return false;
  if (extraCount == 1) {
    if (extra[0] != EXTRASAMPLE_ASSOCALPHA && extra[0] != EXTRASAMPLE_UNASSALPHA) return false;
    k.alpha = k.colours;
    k.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  if (k.bits == 8 && format == SAMPLEFORMAT_UINT) k.depth = DEPTH_8;
  else if (k.bits == 16 && format == SAMPLEFORMAT_UINT && !k.palette) k.depth = DEPTH_16;
  else if (k.bits == 32 && format == SAMPLEFORMAT_IEEEFP && !k.palette) k.depth = DEPTH_FLOAT;
  else return false;
  k.separate = planar == PLANARCONFIG_SEPARATE && k.samples > 1;
  k.tiled = TIFFIsTiled(tif) != 0;
  return true;
}

// Rows of the file's samples (RGBA order, `samples` of them, the image's
// width a row) into the raster's rows from y0. Grey fills red, green and
// blue alike; a palette index takes its colour-map entry's high bytes.
template <class Src, class P, class Convert>
void toRaster(const Src* s, const Kind& k, Raster& r, int32_t y0, int32_t rows, Convert convert, Src opaque) {
  for (int32_t y = y0; y < y0 + rows; ++y) {
    P* row = r.view().row<P>(y);
    for (uint32_t x = 0; x < k.width; ++x, s += k.samples) {
      row[x].red = convert(s[0]);
      row[x].green = convert(k.colours == 1 ? s[0] : s[1]);
      row[x].blue = convert(k.colours == 1 ? s[0] : s[2]);
      row[x].alpha = convert(k.alpha >= 0 ? s[k.alpha] : opaque);
    }
  }
}

void paletteToRaster(const uint8_t* s, const std::vector<uint16_t>& map, Raster& r, int32_t y0, int32_t rows) {
  const size_t entries = map.size() / 3;
  for (int32_t y = y0; y < y0 + rows; ++y) {
    Pixel8* row = r.view().row<Pixel8>(y);
    for (int32_t x = 0; x < r.width; ++x, ++s) {
      const size_t i = std::min<size_t>(*s, entries - 1);
      row[x] = {255, static_cast<uint8_t>(map[i] >> 8), static_cast<uint8_t>(map[entries + i] >> 8),
                static_cast<uint8_t>(map[2 * entries + i] >> 8)};
    }
  }
}

// Reads the image a band of rows at a time: a strip's rows, or a row of
// tiles, gathered into the file's interleaved layout (red, green, blue,
// alpha for each pixel) whatever the planes, then converted.
class BandReader {
 public:
  BandReader(TIFF* tif, const Kind& k, const std::string& name, TiffSaid& said)
      : tif_(tif), k_(k), name_(name), said_(said), sampleBytes_(k.bits / 8) {
    if (k.tiled) {
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &unitWidth_);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &unitHeight_);
      chunk_.resize(static_cast<size_t>(std::max<tmsize_t>(TIFFTileSize(tif), 0)));
    } else if (!k.separate) {
      // Interleaved strips are read a row at a time (libtiff decodes a
      // strip as its rows are asked for), a few MiB of rows a band, so even
      // a file of one strip costs about one decoded image.
      scanlines_ = true;
      unitWidth_ = k.width;
      const int64_t rowBytes = int64_t{k.width} * k.samples * static_cast<int64_t>(sampleBytes_);
      unitHeight_ = static_cast<uint32_t>(std::clamp<int64_t>(BAND_BYTES / std::max<int64_t>(rowBytes, 1), 1, k.height));
      chunk_.resize(1);
    } else {
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unitHeight_);
      unitHeight_ = std::clamp<uint32_t>(unitHeight_, 1, k.height);
      unitWidth_ = k.width;
      chunk_.resize(static_cast<size_t>(std::max<tmsize_t>(TIFFStripSize(tif), 0)));
    }
    if (unitWidth_ == 0 || unitHeight_ == 0 || chunk_.empty())
      throw Failure("cannot read " + name + ": the file is damaged (it gives no size to its strips or tiles)");
    rowSamples_ = size_t{k.width} * k.samples;
    band_.resize(rowSamples_ * unitHeight_ * sampleBytes_);
  }
  uint32_t bandRows() const { return unitHeight_; }

  // Rows [y0, y0 + rows) into the band.
  const unsigned char* read(uint32_t y0, uint32_t rows) {
    if (scanlines_) {
      const size_t rowBytes = rowSamples_ * sampleBytes_;
      for (uint32_t y = 0; y < rows; ++y)
        check(TIFFReadScanline(tif_, band_.data() + y * rowBytes, y0 + y, 0) < 0 ? -1 : 1);
      return band_.data();
    }
    const uint16_t planes = k_.separate ? k_.samples : 1;
    for (uint16_t plane = 0; plane < planes; ++plane)
      for (uint32_t x0 = 0; x0 < k_.width; x0 += unitWidth_) {
        const uint32_t unit = k_.tiled ? TIFFComputeTile(tif_, x0, y0, 0, plane) : TIFFComputeStrip(tif_, y0, plane);
        const tmsize_t n = k_.tiled ? TIFFReadEncodedTile(tif_, unit, chunk_.data(), static_cast<tmsize_t>(chunk_.size()))
                                    : TIFFReadEncodedStrip(tif_, unit, chunk_.data(), static_cast<tmsize_t>(chunk_.size()));
        check(n);
        place(plane, x0, rows, static_cast<size_t>(n));
      }
    return band_.data();
  }

 private:
  // A read that failed is the file's damage in libtiff's words; one that
  // gave its rows with a complaint is damage too.
  void check(tmsize_t n) const {
    if (n < 0)
      throw Failure("cannot read " + name_ + ": " + (said_.text.empty() ? "the file is damaged or cut short" : said_.text));
    if (said_.any) throw Failure("cannot read " + name_ + ": the file is damaged or cut short (" + said_.text + ")");
  }

  // The chunk just read (`got` bytes of it decoded) into the band, at
  // column x0 and sample `plane` (separate planes) or all samples.
  void place(uint16_t plane, uint32_t x0, uint32_t rows, size_t got) {
    const uint32_t cols = std::min(unitWidth_, k_.width - x0);
    const size_t perPixel = k_.separate ? 1 : k_.samples;
    const size_t chunkRow = size_t{unitWidth_} * perPixel * sampleBytes_;
    std::fill(chunk_.begin() + static_cast<ptrdiff_t>(std::min(got, chunk_.size())), chunk_.end(), 0);
    for (uint32_t y = 0; y < rows; ++y) {
      const unsigned char* from = chunk_.data() + y * chunkRow;
      unsigned char* to = band_.data() + (y * rowSamples_ + size_t{x0} * k_.samples) * sampleBytes_;
      if (!k_.separate) {
        std::memcpy(to, from, size_t{cols} * k_.samples * sampleBytes_);
        continue;
      }
      to += plane * sampleBytes_;
      for (uint32_t x = 0; x < cols; ++x, from += sampleBytes_, to += size_t{k_.samples} * sampleBytes_)
        std::memcpy(to, from, sampleBytes_);
    }
  }

  TIFF* tif_;
  const Kind& k_;
  const std::string& name_;
  TiffSaid& said_;
  size_t sampleBytes_, rowSamples_ = 0;
  bool scanlines_ = false;
  uint32_t unitWidth_ = 0, unitHeight_ = 0;
  std::vector<unsigned char> chunk_, band_;
};

Raster readKind(TIFF* tif, const Kind& k, const fs::path& file, const std::string& name, TiffSaid& said) {
  // The module gives these complaints in this order; so does this reader.
  const std::optional<TiffLayout> layout = readTiffLayout(file);
  if (layout && layout->dataEnd > layout->fileBytes)
    throw Failure("cannot read " + name + ": the file is cut short (its image data runs to byte " +
                  std::to_string(layout->dataEnd) + ", the file has " + std::to_string(layout->fileBytes) + ")");
  // libtiff reads a palette image without a colour map as grey.
  if ((k.palette || (layout && layout->photometric == PHOTOMETRIC_PALETTE)) &&
      (!layout || layout->colourMap.size() < 3))
    throw Failure("cannot read " + name + ": it is a palette image without a readable colour map (the file is damaged)");
  const std::vector<uint16_t> map = k.palette ? layout->colourMap : std::vector<uint16_t>{};
  BandReader bands(tif, k, name, said);
  std::optional<Raster> r;
  for (uint32_t y0 = 0; y0 < k.height; y0 += bands.bandRows()) {
    const uint32_t rows = std::min(bands.bandRows(), k.height - y0);
    const unsigned char* band = bands.read(y0, rows);
    // Made once the first rows have come: a header that lies fails first.
    if (!r) r = Raster::make(k.width, k.height, k.depth, name);
    const auto y = static_cast<int32_t>(y0), n = static_cast<int32_t>(rows);
    if (k.palette) paletteToRaster(band, map, *r, y, n);
    else if (k.depth == DEPTH_8)
      toRaster<uint8_t, Pixel8>(band, k, *r, y, n, [](uint8_t v) { return v; }, uint8_t{255});
    else if (k.depth == DEPTH_16)
      toRaster<uint16_t, Pixel16>(reinterpret_cast<const uint16_t*>(band), k, *r, y, n, file16ToHost16,
                                  uint16_t{65535});
    else
      toRaster<float, PixelF>(reinterpret_cast<const float*>(band), k, *r, y, n, [](float v) { return v; }, 1.0f);
  }
  if (!r) r = Raster::make(k.width, k.height, k.depth, name);
  if (k.alpha >= 0 && k.associated) {
    if (k.depth == DEPTH_FLOAT) unpremultiplyFloat(*r);
    else unpremultiplyInteger(*r);
  }
  return std::move(*r);
}

}  // namespace

std::optional<Raster> readTiff(const fs::path& file, const std::string& name, int64_t maxPixels) {
  if (!isTiffFile(file)) return std::nullopt;
  Input in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) throw Failure("cannot read " + name + ": " + std::strerror(errno));
  in.size = static_cast<uint64_t>(st.st_size);
  TiffSaid said;
  // A file libtiff will not open, or opens only with a complaint, is the
  // module's to read: it says why as it always has.
  const TiffHandle tif = openTiff(name, "rm", &in, readIn, writeNothing, seekIn, sizeOfIn, said);
  Kind k;
  if (!tif || said.any || !kindOf(tif.get(), k)) return std::nullopt;
  checkImageSize(k.width, k.height, k.depth, name);
  checkPixelBudget(k.width, k.height, maxPixels, name);
  return readKind(tif.get(), k, file, name, said);
}

}  // namespace quiltora::cli
