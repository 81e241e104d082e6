// TIFF files read and written through libtiff in the command's own process:
// every kind read here gives exactly what the module of more formats gave
// for it, the kinds left to the module go there, the writer's files read
// back as rendered and hold the origin as the module wrote it, and a
// damaged file is one line naming it, with nothing printed.
#include "images/tiff_file.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "images/image_file.h"
#include "images/more_formats.h"
#include "images/partial_file.h"
#include "images/whole_file.h"
#include "values/errors.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
namespace OIIO = OIIO_NAMESPACE;

// A TIFF as libtiff writes it, 37x29 (so tiles of 16 overhang both edges),
// its samples a fixed pattern that runs over the whole range of each type.
struct Kind {
  // Used for the file name, for SCOPED_TRACE and in assertion messages, so it should differ
  // between kinds within one test.
  const char* name;
  // Written as the TIFF tags of every page; bits together with format picks which pattern
  // putSample writes.
  uint16_t photometric, samples, bits, format;
  int extra = -1;  // the ExtraSamples tag's one value; -1: no tag
  // True gives PLANARCONFIG_SEPARATE, where each sample lives in its own plane of strips or tiles.
  bool separate = false;
  uint32_t tile = 0;  // tile side; 0: strips of rowsPerStrip rows
  // The predictor tag is only set when this is not PREDICTOR_NONE.
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = PREDICTOR_NONE;
  const char* mode = "w";  // "wb": big-endian; "w8": BigTIFF
  // The tag is only written when this is not the default top-left.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // Each page repeats the same tags and samples in a directory of its own.
  int pages = 1;
  // With the default 5, the 29 rows make six strips, the last of them 4 rows (29 = 5 * 5 + 4).
  uint32_t rowsPerStrip = 5;
  float position = 0;  // an XPOSITION, when above 0
};
// Neither side is a multiple of 16: 16-wide tiles take 3 across (48 columns) and 2 down (32 rows),
// so the last tiles carry padding.
constexpr uint32_t WIDTH = 37, HEIGHT = 29;

// Sample i of the image, as the bytes of the kind's type.
void putSample(const Kind& k, size_t i, unsigned char* to) {
  // i counts samples through the whole image, interleaved, so a given sample gets the same value
  // whether the file is contiguous or planar; for 8 bits, i = 0 gives 11 and i = 1 gives 48, and
  // since 37 is odd, any 256 consecutive i give every byte once.
  if (k.bits == 8) {
    *to = static_cast<unsigned char>((i * 37 + 11) % 256);
  } else if (k.bits == 16 && k.format != SAMPLEFORMAT_IEEEFP) {
    // Multiplying by a large odd constant and keeping 16 bits after the shift spreads neighbouring
    // samples over the range; i = 1 gives 2654435761 >> 7 = 20737779, which is 28403 in 16 bits.
    const auto v = static_cast<uint16_t>((i * 2654435761u) >> 7);
    std::memcpy(to, &v, 2);
  } else if (k.bits == 32) {
    // (i * 7919) % 1000 lies in 0..999, so values run from -0.3 to 1.698, negatives and values
    // above 1 included; i = 1 gives 919 / 500 - 0.3 = 1.538.
    const float v = static_cast<float>((i * 7919) % 1000) / 500.0f - 0.3f;
    std::memcpy(to, &v, 4);
  } else if (k.bits == 16) {
    // Only 16-bit floats reach this branch, because the 16-bit branch above excludes
    // SAMPLEFORMAT_IEEEFP.
    const auto v = static_cast<uint16_t>(0x3000 + (i * 97) % 0x1000);  // halves from 0.125 to 0.5
    std::memcpy(to, &v, 2);
  } else {
    *to = static_cast<unsigned char>(i * 5);  // packed bits: any pattern
  }
}

void writeTiff(const fs::path& file, const Kind& k) {
  // The mode string goes to TIFFOpen as it stands, which is how a kind picks byte order or
  // BigTIFF.
  TIFF* tif = TIFFOpen(file.c_str(), k.mode);
  ASSERT_NE(tif, nullptr);
  // All tags are set again on every page, because TIFFWriteDirectory leaves the next directory to
  // be filled from scratch.
  for (int page = 0; page < k.pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, k.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, k.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    if (k.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, k.predictor);
    if (k.orientation != ORIENTATION_TOPLEFT) TIFFSetField(tif, TIFFTAG_ORIENTATION, k.orientation);
    if (k.position > 0) TIFFSetField(tif, TIFFTAG_XPOSITION, k.position);
    if (k.extra >= 0) {
      // A single extra-sample value: the grey kinds carry 2 samples and the RGB kinds 4, so
      // exactly one sample is extra.
      const uint16_t extra[] = {static_cast<uint16_t>(k.extra)};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (k.photometric == PHOTOMETRIC_PALETTE) {
      // Palette colormap: red, green and blue each take 256 contiguous entries, one per 8-bit
      // index.
      std::vector<uint16_t> map(3 * 256);
      for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint16_t>(i * 40503u);  // any 16 bits
      TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
    }
    // Square tiles of k.tile; otherwise strips of rowsPerStrip rows.
    if (k.tile) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, k.tile);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, k.tile);
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.rowsPerStrip);
    }
    // Every unit (strip or tile, each plane) from the whole image's samples.
    const size_t bytes = (k.bits + 7u) / 8u, planes = k.separate ? k.samples : 1u;
    // In planar files each unit holds one sample per pixel, the plane's own.
    const size_t perPixel = k.separate ? 1u : k.samples;
    // A strip always spans the full image width, so for strips the x0 loop below runs once.
    const uint32_t unitWidth = k.tile ? k.tile : WIDTH, unitHeight = k.tile ? k.tile : k.rowsPerStrip;
    // This must come after the tags are set, because libtiff works out the unit's byte size from
    // them.
    const size_t unitSize = static_cast<size_t>(k.tile ? TIFFTileSize(tif) : TIFFStripSize(tif));
    // Planes are outermost, so in planar files every unit of plane 0 is written before any unit of
    // plane 1.
    for (uint16_t plane = 0; plane < planes; ++plane)
      for (uint32_t y0 = 0; y0 < HEIGHT; y0 += unitHeight)
        for (uint32_t x0 = 0; x0 < WIDTH; x0 += unitWidth) {
          // Zero-filled, so the parts of an edge tile beyond the image stay zero.
          std::vector<unsigned char> unit(unitSize, 0);
          // Only a strip shrinks at the bottom (4 rows for the last of 29 at 5 per strip); a tile
          // is always full height and padded.
          const uint32_t rows = k.tile ? unitHeight : std::min(unitHeight, HEIGHT - y0);
          // Below 8 bits the unit's bytes take the pattern byte by byte, not pixel by pixel,
          // offset by y0 * 1000 so that strips differ.
          if (k.bits < 8) {
            for (size_t i = 0; i < unit.size(); ++i) putSample(k, i + y0 * 1000, &unit[i]);
          } else {
            // Both bounds stop at the image edge, which keeps tile overhang at its zeros.
            for (uint32_t y = 0; y < rows && y0 + y < HEIGHT; ++y)
              for (uint32_t x = 0; x < unitWidth && x0 + x < WIDTH; ++x)
                for (size_t s = 0; s < perPixel; ++s) {
                  // In planar files perPixel is 1, so s is always 0 and the plane index gives the
                  // channel.
                  const size_t sample = k.separate ? plane : s;
                  // The interleaved index in the whole image: for RGBA, pixel (2,1) starts at (1 *
                  // 37 + 2) * 4 = 156.
                  const size_t i = (size_t{y0 + y} * WIDTH + x0 + x) * k.samples + sample;
                  // The offset within the unit: in a 16-bit contiguous RGB tile, pixel (1,0)
                  // sample 2 lands at ((0 + 1) * 3 + 2) * 2 = 10.
                  putSample(k, i, &unit[((size_t{y} * unitWidth + x) * perPixel + s) * bytes]);
                }
          }
          // A strip is written as bytes per row times its actual rows: for rgb8 that is 111 * 5 =
          // 555, and 111 * 4 = 444 for the last strip; a tile is always written whole.
          const tmsize_t size = static_cast<tmsize_t>(k.tile ? unit.size() : unitSize / unitHeight * rows);
          // TIFFComputeTile and TIFFComputeStrip turn the unit's top-left corner and plane into
          // the unit's index.
          const tmsize_t written =
              k.tile ? TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, plane), unit.data(), size)
                     : TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y0, plane), unit.data(), size);
          // The encode calls return a negative size on failure.
          ASSERT_EQ(written < 0, false) << k.name;
        }
    ASSERT_TRUE(TIFFWriteDirectory(tif)) << k.name;
  }
  TIFFClose(tif);
}

// folder_ is declared before dir_ so it is built first; dir_ refers to its path for as long as the
// fixture lives.
class TiffFile : public ::testing::Test {
 protected:
  quiltora::testing::TempFolder folder_{"tiff-file"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(TiffFile, EveryKindReadHereGivesWhatTheModuleGave) {
  constexpr uint16_t U = SAMPLEFORMAT_UINT, F = SAMPLEFORMAT_IEEEFP;
  constexpr uint16_t GREY = PHOTOMETRIC_MINISBLACK, RGB = PHOTOMETRIC_RGB;
  constexpr int ASSOCIATED = EXTRASAMPLE_ASSOCALPHA, STRAIGHT = EXTRASAMPLE_UNASSALPHA;
  // Aggregate initialisation fills Kind in field order: name, photometric, samples, bits, format,
  // extra, separate, tile, compression, predictor, mode, orientation, pages, rowsPerStrip; the
  // one-strip kind passes HEIGHT so all 29 rows form one strip.
  const Kind kinds[] = {
      {"grey8", GREY, 1, 8, U},
      {"grey8-straight-alpha", GREY, 2, 8, U, STRAIGHT},
      {"grey16-associated-alpha", GREY, 2, 16, U, ASSOCIATED, false, 0, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
      {"greyF", GREY, 1, 32, F, -1, false, 16, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_FLOATINGPOINT},
      {"rgb8-lzw", RGB, 3, 8, U, -1, false, 0, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
      {"rgba8-associated-deflate", RGB, 4, 8, U, ASSOCIATED, false, 0, COMPRESSION_ADOBE_DEFLATE},
      {"rgba8-straight-packbits", RGB, 4, 8, U, STRAIGHT, false, 0, COMPRESSION_PACKBITS},
      {"rgba8-straight-planes-tiled", RGB, 4, 8, U, STRAIGHT, true, 16},
      {"rgb16-tiled", RGB, 3, 16, U, -1, false, 16, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
      {"rgba16-associated-planes", RGB, 4, 16, U, ASSOCIATED, true},
      {"rgba16-big-endian", RGB, 4, 16, U, STRAIGHT, false, 0, COMPRESSION_NONE, PREDICTOR_NONE, "wb"},
      {"rgba8-bigtiff", RGB, 4, 8, U, ASSOCIATED, false, 32, COMPRESSION_LZW, PREDICTOR_NONE, "w8"},
      {"rgbF-big-endian", RGB, 3, 32, F, -1, false, 0, COMPRESSION_LZW, PREDICTOR_FLOATINGPOINT, "wb"},
      {"rgbaF-associated-tiled-planes", RGB, 4, 32, F, ASSOCIATED, true, 16, COMPRESSION_ADOBE_DEFLATE},
      {"rgbaF-straight-one-strip", RGB, 4, 32, F, STRAIGHT, false, 0, COMPRESSION_NONE, PREDICTOR_NONE, "w",
       ORIENTATION_TOPLEFT, 1, HEIGHT},
      {"palette8", PHOTOMETRIC_PALETTE, 1, 8, U, -1, false, 0, COMPRESSION_PACKBITS},
      {"rgb8-jpeg-tiled", RGB, 3, 8, U, -1, false, 16, COMPRESSION_JPEG},
      {"grey8-jpeg-strips", GREY, 1, 8, U, -1, false, 0, COMPRESSION_JPEG, PREDICTOR_NONE, "w", ORIENTATION_TOPLEFT, 1,
       16},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path file = dir_ / (std::string(k.name) + ".tif");
    writeTiff(file, k);
    // An empty optional would mean readTiff left the file to the module, which this test treats as
    // a failure for every kind listed.
    const std::optional<Raster> here = readTiff(file, file.string());
    ASSERT_TRUE(here.has_value()) << "read here, not by the module";
    const ImageRead module = readMoreFormats(file, {}, 0);
    EXPECT_EQ(module.warnings.size(), 0u);
    EXPECT_EQ(here->width, module.image.width);
    EXPECT_EQ(here->height, module.image.height);
    EXPECT_EQ(here->depth, module.image.depth);
    EXPECT_EQ(std::pair(here->originX, here->originY), std::pair(module.image.originX, module.image.originY));
    // Dimensions, depth and origin all match above, so equal bytes mean the pixels agree exactly.
    EXPECT_TRUE(here->bytes == module.image.bytes) << "the same pixels, bit for bit";
    // And through the command's own reading.
    EXPECT_TRUE(readImageQuietly(file).image.bytes == module.image.bytes);
  }
}

TEST_F(TiffFile, KindsNotReadHereAreLeftToTheModule) {
  constexpr uint16_t U = SAMPLEFORMAT_UINT, GREY = PHOTOMETRIC_MINISBLACK, RGB = PHOTOMETRIC_RGB;
  // Each of these differs from the accepted kinds in one property: sample format, bit depth,
  // photometric, extra-sample meaning, orientation, page count or an XPOSITION of 3.
  const Kind kinds[] = {
      {"signed16", GREY, 1, 16, SAMPLEFORMAT_INT},
      {"half", RGB, 3, 16, SAMPLEFORMAT_IEEEFP},
      {"grey4", GREY, 1, 4, U},
      {"bilevel", PHOTOMETRIC_MINISWHITE, 1, 1, U},
      {"cmyk", PHOTOMETRIC_SEPARATED, 4, 8, U},
      {"rgba-unspecified-extra", RGB, 4, 8, U, EXTRASAMPLE_UNSPECIFIED},
      {"rgba-no-extra-tag", RGB, 4, 8, U},
      {"uint32", RGB, 3, 32, U},
      {"turned", RGB, 3, 8, U, -1, false, 0, COMPRESSION_NONE, PREDICTOR_NONE, "w", ORIENTATION_BOTRIGHT},
      {"pages", RGB, 3, 8, U, -1, false, 0, COMPRESSION_NONE, PREDICTOR_NONE, "w", ORIENTATION_TOPLEFT, 2},
      {"placed", RGB, 3, 8, U, -1, false, 0, COMPRESSION_NONE, PREDICTOR_NONE, "w", ORIENTATION_TOPLEFT, 1, 5, 3},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path file = dir_ / (std::string(k.name) + ".tif");
    writeTiff(file, k);
    // Declining means returning an empty optional, not throwing, so the caller can hand the file
    // to the module.
    EXPECT_FALSE(readTiff(file, file.string()).has_value());
  }
  // A file libtiff will not open at all is the module's to explain.
  std::ofstream(dir_ / "header.tif", std::ios::binary) << std::string("II*\0\xFF\xFF\xFF\x7F", 8);
  EXPECT_FALSE(readTiff(dir_ / "header.tif", "header.tif").has_value());
  // Nor is anything but a TIFF read here.
  std::ofstream(dir_ / "text.tif") << "not a TIFF at all";
  EXPECT_FALSE(readTiff(dir_ / "text.tif", "text.tif").has_value());
}

// A frame whose channels run over each depth's whole range, alpha too.
Raster sampleFrame(PixelDepth depth) {
  // i runs from 0 to 37 * 29 - 1 = 1072, and the 8-bit casts wrap, so red, green, blue and alpha
  // all cycle through their values.
  Raster r = Raster::make(WIDTH, HEIGHT, depth, "frame");
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      const auto i = static_cast<uint32_t>(y * r.width + x);
      // 16-bit values are held to 0..32768 by the modulus; float green runs from -1 to about 2.57
      // and alpha steps by 0.5 up to 3.
      if (depth == DEPTH_8)
        r.at<Pixel8>(x, y) = {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i),
                              static_cast<uint8_t>(255 - i)};
      else if (depth == DEPTH_16)
        r.at<Pixel16>(x, y) = {static_cast<uint16_t>(i * 97 % 32769), static_cast<uint16_t>(i * 31 % 32769),
                               static_cast<uint16_t>(i * 1000 % 32769), static_cast<uint16_t>(32768 - i % 32769)};
      else
        r.at<PixelF>(x, y) = {static_cast<float>(i % 11) / 10.0f, static_cast<float>(i) / 300.0f - 1.0f, 0.25f,
                              static_cast<float>(i % 7) * 0.5f};
    }
  return r;
}

// The file as the module of more formats writes it.
void writeThroughModule(const Raster& image, const fs::path& file) {
  const std::string name = file.string();
  // The writer sits on the partial file; it is finished before publish is called on the path, so
  // the last bytes are in before publishing.
  PartialFile partial(file, true);
  PartialWriter out(partial, file, name);
  MoreWrite how;
  how.file = file;
  how.openName = file.filename().string();
  // The file type is chosen from the path and the frame's depth, the same inputs writeImage gets
  // through the file name.
  how.type = fileTypeFor(file, image.depth);
  writeMoreFormats(image.view(), image.originX, image.originY, how, &out, name);
  out.finish();
  partial.publish(file);
}

TEST_F(TiffFile, WrittenFilesReadBackAsRenderedAndAsTheModuleWroteThem) {
  struct Case {
    PixelDepth depth;
    int32_t originX, originY;
  };
  const Case cases[] = {{DEPTH_8, 0, 0},  {DEPTH_16, 0, 0},  {DEPTH_FLOAT, 0, 0},
                        {DEPTH_8, 5, 9},  {DEPTH_16, -4, 3}, {DEPTH_FLOAT, 7, -3}};
  for (const Case& c : cases) {
    // The tag also forms the file names, so each case writes files of its own.
    const std::string tag = std::to_string(c.depth) + "@" + std::to_string(c.originX) + "," + std::to_string(c.originY);
    SCOPED_TRACE(tag);
    Raster frame = sampleFrame(c.depth);
    frame.originX = c.originX;
    frame.originY = c.originY;
    const fs::path ours = dir_ / ("ours" + tag + ".tif"), theirs = dir_ / ("theirs" + tag + ".tif");
    writeImage(frame, ours);
    writeThroughModule(frame, theirs);
    // The module reads both alike: the same pixels, frame and origin.
    const ImageRead a = readMoreFormats(ours, {}, 0), b = readMoreFormats(theirs, {}, 0);
    EXPECT_EQ(std::tuple(a.image.width, a.image.height, a.image.depth, a.image.originX, a.image.originY),
              std::tuple(b.image.width, b.image.height, b.image.depth, b.image.originX, b.image.originY));
    EXPECT_TRUE(a.image.bytes == b.image.bytes);
    // Read here, a frame at 0,0 comes back as it was rendered, bit for bit.
    const std::optional<Raster> here = readTiff(ours, ours.string());
    // readTiff takes back only frames at origin 0,0; the offset ones are left to the module, as
    // the placed kind above is.
    EXPECT_EQ(here.has_value(), c.originX == 0 && c.originY == 0);
    if (here) {
      EXPECT_EQ(here->depth, c.depth);
      EXPECT_TRUE(here->bytes == frame.bytes);
    }
  }
}

TEST_F(TiffFile, AFileLargerThanTheWritersBufferIsPatchedOnTheDisk) {
  // Floats that hardly compress: the file passes the MiB the partial file's
  // writer holds, so the header's pointer to the directory is written again
  // in the file itself, not in memory.
  Raster frame = Raster::make(512, 512, DEPTH_FLOAT, "frame");
  // A linear congruential generator; state >> 8 keeps 24 bits, and dividing by 2^24 gives floats
  // in [0,1) that hardly compress.
  uint32_t state = 12345;
  for (int32_t y = 0; y < frame.height; ++y)
    for (int32_t x = 0; x < frame.width; ++x) {
      float c[4];
      for (float& v : c) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f;
      }
      frame.at<PixelF>(x, y) = {c[0], c[1], c[2], c[3]};
    }
  const fs::path file = dir_ / "large.tif";
  writeImage(frame, file);
  // 1 << 21 is 2 MiB, past the buffer the comment above names; the raw samples alone are 512 * 512
  // * 16 bytes = 4 MiB.
  EXPECT_GT(fs::file_size(file), uintmax_t{1} << 21);
  const std::optional<Raster> back = readTiff(file, file.string());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->bytes == frame.bytes);
}

TEST_F(TiffFile, AFailingSinkStopsTheWriter) {
  const Raster frame = sampleFrame(DEPTH_16);
  size_t taken = 0;
  // The first callback counts bytes and throws once more than 64 have been taken; the second,
  // given an offset, does nothing here.
  const TiffSink sink{[&](const unsigned char*, size_t size) {
                        taken += size;
                        if (taken > 64) throw Failure("cannot write x.tif: No space left on device");
                      },
                      [](uint64_t, const unsigned char*, size_t) {}};
  try {
    encodeTiff(frame.view(), FileType::U16, 0, 0, sink, "x.tif");
    ADD_FAILURE() << "no error";
  } catch (const Failure& e) {
    // The sink's Failure reaches the caller with its message unchanged.
    EXPECT_STREQ(e.what(), "cannot write x.tif: No space left on device");
  }
}

TEST_F(TiffFile, ADamagedFileIsOneLineAndNothingPrinted) {
  const fs::path file = dir_ / "frame.tif";
  writeImage(sampleFrame(DEPTH_8), file);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first strip's deflate data (after the 8-byte header) spoilt.
  for (size_t i = 10; i < 60; ++i) bytes[i] = static_cast<char>(0xA5);
  std::ofstream(dir_ / "spoilt.tif", std::ios::binary) << bytes;
  const std::string name = (dir_ / "spoilt.tif").string();
  struct Case {
    const char* what;
    int64_t maxPixels;
    std::string said;
  };
  const Case cases[] = {
      {"damaged", 0, "cannot read " + name + ": "},
      // The budget is held against the header before a strip is decoded.
      {"over the budget", 1000, name + " is 37x29 pixels, more than the "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    std::string message;
    try {
      readTiff(dir_ / "spoilt.tif", name, c.maxPixels);
    } catch (const Failure& e) {
      message = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "libtiff's complaints are kept, not printed";
    // Each message must begin with its expected prefix and be a single line with no newline.
    EXPECT_EQ(message.rfind(c.said, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quiltora::cli
