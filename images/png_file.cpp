#include "images/png_file.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "values/errors.h"
#include "images/file_text.h"
#include "images/file_rows.h"
#include "images/pixel_convert.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t SIGNATURE_BYTES = 8;

// The library reports an error by calling back, and the call must not
// return: it jumps back to the function that armed `jump`, which returns
// false. Every function that arms it holds nothing that needs destroying
// while the library runs; C++ exceptions never cross the library's frames.
struct Said {
  std::jmp_buf jump;
  char text[240] = {};
  bool cutShort = false;  // the file ended before the library was done
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  Said* said = static_cast<Said*>(png_get_error_ptr(png));
  std::snprintf(said->text, sizeof said->text, "%s", message ? message : "an unknown error");
  std::longjmp(said->jump, 1);
}

// A warning loses nothing (an ancillary chunk dropped); nothing is printed.
void onWarning(png_structp, png_const_charp) {}

struct Source {
  std::FILE* file;
  Said* said;
};

void readBytes(png_structp png, png_bytep data, size_t size) {
  const Source* source = static_cast<const Source*>(png_get_io_ptr(png));
  if (std::fread(data, 1, size, source->file) != size) {
    source->said->cutShort = true;
    png_error(png, "the file ends early");
  }
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The header, with the transformations that give 8 or 16-bit channels
// (1, 2, 3 or 4 of them). False when the library gave up.
bool readHeader(const Reader& r, Said& said, png_uint_32& width, png_uint_32& height, int& passes) {
  if (setjmp(said.jump)) return false;
  png_read_info(r.png, r.info);
  int bitDepth = 0, colourType = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
  if constexpr (std::endian::native == std::endian::little)
    if (bitDepth == 16) png_set_swap(r.png);
  passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  return true;
}

// Rows [first, first + count) of one pass into `rows` (rowBytes each).
bool readRows(const Reader& r, Said& said, unsigned char* rows, size_t rowBytes, png_uint_32 count) {
  if (setjmp(said.jump)) return false;
  for (png_uint_32 y = 0; y < count; ++y) png_read_row(r.png, rows + y * rowBytes, nullptr);
  return true;
}

// A file row of `channels` channels into the raster's row y (ARGB).
template <class Src, class P, class Convert>
void toRaster(const Src* s, int channels, Raster& image, int32_t y, Convert convert, Src opaque) {
  const bool grey = channels < 3;
  const int alpha = channels == 2 ? 1 : channels == 4 ? 3 : -1;
  P* row = image.view().row<P>(y);
  for (int32_t x = 0; x < image.width; ++x, s += channels) {
    row[x].red = convert(s[0]);
    row[x].green = convert(grey ? s[0] : s[1]);
    row[x].blue = convert(grey ? s[0] : s[2]);
    row[x].alpha = convert(alpha >= 0 ? s[alpha] : opaque);
  }
}

void rowToRaster(const unsigned char* data, int channels, Raster& image, int32_t y) {
  if (image.depth == DEPTH_8)
    toRaster<uint8_t, Pixel8>(data, channels, image, y, [](uint8_t v) { return v; }, uint8_t{255});
  else
    toRaster<uint16_t, Pixel16>(reinterpret_cast<const uint16_t*>(data), channels, image, y, file16ToHost16,
                                uint16_t{65535});
}

}  // namespace

bool isPngFile(const fs::path& file) {
  const std::string head = fileStart(file, SIGNATURE_BYTES);
  return head.size() == SIGNATURE_BYTES &&
         png_sig_cmp(reinterpret_cast<png_const_bytep>(head.data()), 0, SIGNATURE_BYTES) == 0;
}

Raster readPng(const fs::path& file, const std::string& name, int64_t maxPixels) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!in) throw Failure("cannot read " + name + ": " + std::strerror(errno));
  Said said;
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &said, onError, onWarning);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.info) throw Failure("cannot read " + name + ": out of memory");
  Source source{in.get(), &said};
  png_set_read_fn(r.png, &source, readBytes);
  auto failed = [&] {
    return Failure("cannot read " + name + ": " +
                   (said.cutShort ? std::string("the file is cut short")
                                  : "the file is damaged or cut short (" + std::string(said.text) + ")"));
  };
  png_uint_32 width = 0, height = 0;
  int passes = 1;
  if (!readHeader(r, said, width, height, passes)) throw failed();
  const int channels = png_get_channels(r.png, r.info);
  const PixelDepth depth = png_get_bit_depth(r.png, r.info) == 16 ? DEPTH_16 : DEPTH_8;
  // Checked before anything is made: the header alone may claim any size.
  checkImageSize(width, height, depth, name);
  checkPixelBudget(width, height, maxPixels, name);
  const size_t rowBytes = png_get_rowbytes(r.png, r.info);
  if (channels < 1 || channels > 4 || rowBytes != size_t{width} * static_cast<size_t>(channels) * (depth == DEPTH_16 ? 2 : 1))
    throw Failure("cannot read " + name + ": the file is damaged (its rows are not of the size its header gives)");
  std::optional<Raster> image;
  if (passes == 1) {
    // A row at a time; the image is made once the first row has come, so a
    // header that lies fails first.
    std::vector<unsigned char> row(rowBytes);
    for (png_uint_32 y = 0; y < height; ++y) {
      if (!readRows(r, said, row.data(), rowBytes, 1)) throw failed();
      if (!image) image = Raster::make(width, height, depth, name);
      rowToRaster(row.data(), channels, *image, static_cast<int32_t>(y));
    }
  } else {
    // Interlaced: each pass fills in rows all over the image, so the file's
    // rows are held whole until the last pass.
    std::vector<unsigned char> rows(rowBytes * height);
    for (int pass = 0; pass < passes; ++pass)
      if (!readRows(r, said, rows.data(), rowBytes, height)) throw failed();
    image = Raster::make(width, height, depth, name);
    for (png_uint_32 y = 0; y < height; ++y)
      rowToRaster(rows.data() + y * rowBytes, channels, *image, static_cast<int32_t>(y));
  }
  if (!image) image = Raster::make(width, height, depth, name);
  // Where the frame lies (an origin in pixels, as the writer keeps it).
  png_int_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_oFFs(r.png, r.info, &x, &y, &unit) && unit == PNG_OFFSET_PIXEL) {
    image->originX = x;
    image->originY = y;
  }
  return std::move(*image);
}

}  // namespace quiltora::cli
