// TIFF files written through libtiff, strip by strip, as encodeTiff
// (tiff_file.h) promises.
#include <algorithm>
#include <exception>
#include <type_traits>
#include <vector>

#include "values/errors.h"
#include "images/file_rows.h"
#include "images/tiff_file.h"
#include "images/tiff_io.h"

namespace quiltora::cli {

namespace {

// Rows a strip: the module of more formats wrote strips of 32 rows.
constexpr uint32_t ROWS_PER_STRIP = 32;

// The file as libtiff writes it: bytes at the end are appended to the sink,
// bytes before it (the header's pointer to the directory) rewritten in place.
// What the sink throws is kept and thrown again once out of libtiff.
struct Output {
  const TiffSink* sink = nullptr;
  uint64_t at = 0, end = 0;
  std::exception_ptr error;
};

tmsize_t writeOut(thandle_t h, void* data, tmsize_t size) {
  Output& o = *static_cast<Output*>(h);
  if (o.error || size < 0) return -1;
  try {
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto n = static_cast<uint64_t>(size);
    if (o.at < o.end) {
      const uint64_t over = std::min(n, o.end - o.at);
      o.sink->rewrite(o.at, bytes, static_cast<size_t>(over));
      o.at += over;
      bytes += over;
      n -= over;
    }
    if (n > 0) {
      // A gap libtiff seeked over (it starts the directory on an even byte).
      if (o.at > o.end) {
        const std::vector<unsigned char> gap(static_cast<size_t>(o.at - o.end), 0);
        o.sink->append(gap.data(), gap.size());
      }
      o.sink->append(bytes, static_cast<size_t>(n));
      o.at += n;
      o.end = o.at;
    }
    return size;
  } catch (...) {
    o.error = std::current_exception();
    return -1;
  }
}
tmsize_t readNothing(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekOut(thandle_t h, toff_t offset, int whence) {
  Output& o = *static_cast<Output*>(h);
  o.at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? o.at + offset : o.end + offset;
  return o.at;
}
toff_t sizeOfOut(thandle_t h) { return static_cast<Output*>(h)->end; }

}  // namespace

void encodeTiff(const Image& image, FileType type, int32_t originX, int32_t originY, const TiffSink& sink,
                const std::string& name) {
  Output out;
  out.sink = &sink;
  TiffSaid said;
  const uint16_t bits = type == FileType::U8 ? 8 : type == FileType::U16 ? 16 : 32;
  // A classic TIFF holds at most 4 GiB: an image near that size is written
  // as a big TIFF, whose offsets have 64 bits, in case it does not compress.
  const uint64_t rawBytes = uint64_t(image.width) * uint64_t(image.height) * 4 * (bits / 8);
  const char* mode = rawBytes >= (uint64_t{1} << 32) - (uint64_t{1} << 26) ? "w8" : "w";
  const TiffHandle tif = openTiff(name, mode, &out, readNothing, writeOut, seekOut, sizeOfOut, said);
  auto failed = [&]() -> Failure {
    if (out.error) std::rethrow_exception(out.error);
    return Failure("cannot write " + name + ": " + (said.text.empty() ? "libtiff could not encode it" : said.text));
  };
  if (!tif) throw failed();
  TIFF* t = tif.get();
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  const bool fields =
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width)) &&
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height)) &&
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) &&
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, type == FileType::FLOAT ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra) &&
      TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4) &&
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, ROWS_PER_STRIP) &&
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(t, TIFFTAG_PREDICTOR, type == FileType::FLOAT ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  if (!fields) throw failed();
  // The origin as the module of more formats wrote it, and reads it: a
  // position in pixels (none below 0: a position has no sign) and a full
  // frame reaching to the image's far corner.
  if (originX != 0 || originY != 0) {
    const bool origin =
        TIFFSetField(t, TIFFTAG_XPOSITION, static_cast<float>(std::max(0, originX))) &&
        TIFFSetField(t, TIFFTAG_YPOSITION, static_cast<float>(std::max(0, originY))) &&
        TIFFSetField(t, TIFFTAG_PIXAR_IMAGEFULLWIDTH, static_cast<uint32_t>(int64_t{originX} + image.width)) &&
        TIFFSetField(t, TIFFTAG_PIXAR_IMAGEFULLLENGTH, static_cast<uint32_t>(int64_t{originY} + image.height));
    if (!origin) throw failed();
  }
  const size_t pixelBytes = size_t{4} * bits / 8;
  // The rows are the encoder's scratch strip, made anew for each strip:
  // libtiff's predictor may work on them in place.
  encodeImageRows(image, type, false, 4, static_cast<int32_t>(ROWS_PER_STRIP),
                  [&](const auto* rows, int32_t y0, int32_t count) {
                    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<std::remove_const_t<
                        std::remove_pointer_t<decltype(rows)>>*>(rows));
                    const size_t rowBytes = static_cast<size_t>(image.width) * pixelBytes;
                    for (int32_t y = 0; y < count; y += static_cast<int32_t>(ROWS_PER_STRIP)) {
                      const int32_t n = std::min(count - y, static_cast<int32_t>(ROWS_PER_STRIP));
                      const uint32_t strip = static_cast<uint32_t>(y0 + y) / ROWS_PER_STRIP;
                      if (TIFFWriteEncodedStrip(t, strip, bytes + static_cast<size_t>(y) * rowBytes,
                                                static_cast<tmsize_t>(static_cast<size_t>(n) * rowBytes)) < 0)
                        throw failed();
                    }
                  });
  // The directory, then the header's pointer to it; checked, as closing is not.
  if (!TIFFFlush(t) || out.error || said.any) throw failed();
}

}  // namespace quiltora::cli
