// PNG files in the command's own process: every kind of PNG a file may hold
// (bit depths, grey, palette, a transparent colour, interlacing) read through
// libpng as the host's pixels, and the command's own writer's files read back
// the same by libpng and by the general image library, at every level.
#include "images/png_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "images/image_file.h"
#include "images/pixel_convert.h"
#include "values/errors.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
namespace OIIO = OIIO_NAMESPACE;

// A PNG as libpng writes it from samples given row by row (packed to the
// bit depth here), with an optional palette and transparency chunk.
struct PngSpec {
  int width, height, bitDepth, colourType;
  bool interlaced = false;
  std::vector<uint16_t> samples;  // width * channels per row
  std::vector<png_color> palette = {};
  std::vector<uint8_t> paletteAlpha = {};  // tRNS of a palette image
  std::optional<uint16_t> transparentGrey = {};
};

int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

void writeTestPng(const fs::path& file, const PngSpec& s) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.bitDepth,
               s.colourType, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.paletteAlpha.empty())
    png_set_tRNS(png, info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()), nullptr);
  if (s.transparentGrey) {
    png_color_16 colour{};
    colour.gray = *s.transparentGrey;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  const int channels = channelsOf(s.colourType);
  const size_t rowBytes = (static_cast<size_t>(s.width) * channels * s.bitDepth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(s.height), std::vector<png_byte>(rowBytes));
  for (int y = 0; y < s.height; ++y)
    for (int i = 0; i < s.width * channels; ++i) {
      const uint16_t v = s.samples[static_cast<size_t>(y * s.width * channels + i)];
      png_byte* row = rows[static_cast<size_t>(y)].data();
      if (s.bitDepth == 16) {
        row[2 * i] = static_cast<png_byte>(v >> 8);
        row[2 * i + 1] = static_cast<png_byte>(v & 0xFF);
      } else {
        const int bit = i * s.bitDepth;
        row[bit / 8] = static_cast<png_byte>(row[bit / 8] | v << (8 - s.bitDepth - bit % 8));
      }
    }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PngFile : public ::testing::Test {
 protected:
  quiltora::testing::TempFolder folder_{"png"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(PngFile, EveryKindOfPngIsReadAsTheHostsPixels) {
  // 2x2 images unless said; each expected pixel as (alpha, red, green, blue).
  using P8 = Pixel8;
  struct Case {
    const char* what;
    PngSpec spec;
    std::vector<P8> expected8;
    std::vector<Pixel16> expected16 = {};
  };
  const uint16_t h = file16ToHost16(0x1234), k = file16ToHost16(0xFEDC);
  const Case cases[] = {
      {"1-bit grey, scaled to 8 bits", {4, 1, 1, PNG_COLOR_TYPE_GRAY, false, {0, 1, 1, 0}},
       {{255, 0, 0, 0}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 0, 0, 0}}},
      {"4-bit grey", {2, 1, 4, PNG_COLOR_TYPE_GRAY, false, {3, 15}}, {{255, 51, 51, 51}, {255, 255, 255, 255}}},
      {"8-bit grey with a transparent grey", {2, 1, 8, PNG_COLOR_TYPE_GRAY, false, {7, 9}, {}, {}, 7},
       {{0, 7, 7, 7}, {255, 9, 9, 9}}},
      {"grey and alpha", {2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {10, 20, 30, 40}},
       {{20, 10, 10, 10}, {40, 30, 30, 30}}},
      {"2-bit palette with alpha entries",
       {3, 1, 2, PNG_COLOR_TYPE_PALETTE, false, {2, 0, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {50, 100}},
       {{255, 7, 8, 9}, {50, 1, 2, 3}, {100, 4, 5, 6}}},
      {"8-bit colour", {2, 1, 8, PNG_COLOR_TYPE_RGB, false, {1, 2, 3, 4, 5, 6}}, {{255, 1, 2, 3}, {255, 4, 5, 6}}},
      {"8-bit colour and alpha, straight as stored",
       {2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {200, 100, 50, 0, 1, 2, 3, 128}},
       {{0, 200, 100, 50}, {128, 1, 2, 3}}},
      {"16-bit colour, on the host's 16-bit scale",
       {1, 1, 16, PNG_COLOR_TYPE_RGB, false, {0x1234, 0xFEDC, 0xFFFF}}, {}, {{32768, h, k, 32768}}},
      {"16-bit colour and alpha",
       {1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, false, {0, 0x1234, 0xFFFF, 0xFEDC}}, {}, {{k, 0, h, 32768}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir_ / "in.png";
    writeTestPng(file, c.spec);
    const Raster r = readImage(file);
    ASSERT_EQ(r.width, c.spec.width);
    ASSERT_EQ(r.height, c.spec.height);
    ASSERT_EQ(r.depth, c.expected16.empty() ? DEPTH_8 : DEPTH_16);
    for (int x = 0; x < r.width; ++x) {
      if (r.depth == DEPTH_8) {
        const P8 got = r.view().at<P8>(x, 0), want = c.expected8[static_cast<size_t>(x)];
        EXPECT_EQ(std::vector<int>({got.alpha, got.red, got.green, got.blue}),
                  std::vector<int>({want.alpha, want.red, want.green, want.blue}))
            << "pixel " << x;
      } else {
        const Pixel16 got = r.view().at<Pixel16>(x, 0), want = c.expected16[static_cast<size_t>(x)];
        EXPECT_EQ(std::vector<int>({got.alpha, got.red, got.green, got.blue}),
                  std::vector<int>({want.alpha, want.red, want.green, want.blue}))
            << "pixel " << x;
      }
    }
  }
}

TEST_F(PngFile, AnInterlacedFileReadsAsThePlainOne) {
  PngSpec spec{13, 11, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {}};
  for (int i = 0; i < 13 * 11 * 4; ++i) spec.samples.push_back(static_cast<uint16_t>((i * 37) % 256));
  writeTestPng(dir_ / "plain.png", spec);
  spec.interlaced = true;
  writeTestPng(dir_ / "interlaced.png", spec);
  ASSERT_NE(bytesOf(dir_ / "plain.png"), bytesOf(dir_ / "interlaced.png"));
  EXPECT_EQ(readImage(dir_ / "interlaced.png").bytes, readImage(dir_ / "plain.png").bytes);
}

TEST_F(PngFile, DamagedFilesAreRefusedInOneLineNamingTheFile) {
  Raster image = Raster::make(64, 48, DEPTH_8, "the image");
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x)
      image.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), static_cast<uint8_t>(x ^ y)};
  writeImage(image, dir_ / "whole.png");
  const std::string whole = bytesOf(dir_ / "whole.png");
  const std::string name = (dir_ / "bad.png").string();
  std::string badCrc = whole;
  badCrc[whole.find("IDAT") + 40] ^= 0x55;  // inside the image data: its checksum fails
  // Each case's bytes and the start of its message (the library's own words
  // follow for damage).
  const std::pair<std::string, std::string> cases[] = {
      {whole.substr(0, whole.size() / 2), "cannot read " + name + ": the file is cut short"},
      {whole.substr(0, 20), "cannot read " + name + ": the file is cut short"},
      {badCrc, "cannot read " + name + ": the file is damaged or cut short (IDAT: "},
  };
  for (const auto& [bytes, message] : cases) {
    std::ofstream(dir_ / "bad.png", std::ios::binary | std::ios::trunc) << bytes;
    try {
      readImage(dir_ / "bad.png");
      ADD_FAILURE() << "read: " << message;
    } catch (const Failure& e) {
      const std::string said = e.what();
      EXPECT_EQ(said.substr(0, message.size()), message) << said;
      EXPECT_EQ(said.find('\n'), std::string::npos) << said;
      if (message.back() == ' ') EXPECT_EQ(said.back(), ')') << said;
      else EXPECT_EQ(said, message);
    }
  }
}

TEST_F(PngFile, AHeaderClaimingTooLargeAnImageIsRefusedBeforeAnythingIsMade) {
  // 70000 x 1 is beyond the side the command makes; the header alone says so.
  PngSpec spec{70000, 1, 1, PNG_COLOR_TYPE_GRAY, false, std::vector<uint16_t>(70000, 0)};
  writeTestPng(dir_ / "wide.png", spec);
  try {
    readImage(dir_ / "wide.png");
    ADD_FAILURE() << "a 70000-pixel row was read";
  } catch (const Failure& e) {
    EXPECT_NE(std::string(e.what()).find("is too large to render: 70000x1"), std::string::npos) << e.what();
  }
}

// What the writer makes reads back, through the general image library, as
// the channels and bit depth each render depth asks for, colour straight.
TEST_F(PngFile, WrittenFilesKeepBitDepthAlphaAndStraightColour) {
  struct Case {
    PixelDepth depth;
    OIIO::TypeDesc type;
  };
  for (const Case& c : {Case{DEPTH_8, OIIO::TypeDesc::UINT8}, Case{DEPTH_16, OIIO::TypeDesc::UINT16},
                        Case{DEPTH_FLOAT, OIIO::TypeDesc::UINT16}}) {
    SCOPED_TRACE(static_cast<int>(c.depth));
    Raster image = Raster::make(5, 3, DEPTH_8, "the image");
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x)
        image.at<Pixel8>(x, y) = {static_cast<uint8_t>(x * 60), static_cast<uint8_t>(200 - x * 10),
                                  static_cast<uint8_t>(y * 100), 77};
    const offline::HostImage host = inRenderDepth(std::move(image), c.depth);
    writeImage(host.view(), dir_ / "out.png");
    // Read as stored: the library's reader premultiplies unless asked not to.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open((dir_ / "out.png").string(), &config);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().nchannels, 4);
    EXPECT_EQ(in->spec().format, c.type);
    std::vector<float> back(5 * 3 * 4);
    ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, back.data()));
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        const float* p = &back[static_cast<size_t>((y * 5 + x) * 4)];
        EXPECT_NEAR(p[0], (200 - x * 10) / 255.0f, 1e-3f) << x << "," << y << ": straight, not premultiplied";
        EXPECT_NEAR(p[1], y * 100 / 255.0f, 1e-3f);
        EXPECT_NEAR(p[2], 77 / 255.0f, 1e-3f);
        EXPECT_NEAR(p[3], x * 60 / 255.0f, 1e-3f);
      }
    // And back through the command's own reader, at the file's depth.
    const Raster again = readImage(dir_ / "out.png");
    EXPECT_EQ(again.depth, c.type == OIIO::TypeDesc::UINT8 ? DEPTH_8 : DEPTH_16);
  }
}

// A frame's origin (from an input's display window) is kept in the file and
// read back as the frame's origin, the pixels where they were.
TEST_F(PngFile, TheFramesOriginGoesIntoTheFileAndComesBack) {
  Raster image = Raster::make(4, 3, DEPTH_8, "the image");
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) image.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 80), 9};
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{5, -7}}) {
    image.originX = x;
    image.originY = y;
    writeImage(image, dir_ / "origin.png");
    const Raster back = readImage(dir_ / "origin.png");
    EXPECT_EQ(back.originX, x);
    EXPECT_EQ(back.originY, y);
    EXPECT_EQ(back.bytes, image.bytes);
    EXPECT_EQ(bytesOf(dir_ / "origin.png").find("oFFs") != std::string::npos, x != 0) << "an origin of 0,0 is not written";
  }
}

// Every level, both depths and both ways of compressing (whole, and as a
// stream for filtered rows over 48 MiB) give the image's own pixels back
// through libpng, whose reader checks every chunk's CRC and the zlib stream's
// checksum. The pixels vary in every direction, so each of the five filters
// wins some rows at the levels that choose them.
TEST_F(PngFile, EveryLevelKeepsThePixelsWhetherCompressedWholeOrAsAStream) {
  struct Case {
    int32_t width, height;
    PixelDepth depth;
    std::vector<int> levels;
  };
  const Case cases[] = {{37, 23, DEPTH_8, {0, 1, 5, 6, 9}},
                        {37, 23, DEPTH_16, {0, 1, 5, 6, 9}},
                        {1, 1, DEPTH_8, {1, 6}},
                        // (3000 * 8 + 1) * 2100 bytes filtered: over 48 MiB, compressed as a stream.
                        {3000, 2100, DEPTH_16, {1}}};
  for (const Case& c : cases) {
    Raster image = Raster::make(c.width, c.height, c.depth, "the image");
    uint32_t seed = 12345;
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t noise = (seed >> 24) & 7;
        if (c.depth == DEPTH_8)
          image.at<Pixel8>(x, y) = {static_cast<uint8_t>(255 - y * 3), static_cast<uint8_t>(x * 7 + noise),
                                    static_cast<uint8_t>(x * y + noise), static_cast<uint8_t>((x + y) * 5)};
        else
          image.at<Pixel16>(x, y) = {static_cast<uint16_t>(32768 - (y % 64) * 500), static_cast<uint16_t>((x * 97 + noise) % 32769),
                                     static_cast<uint16_t>((x * y + noise) % 32769), static_cast<uint16_t>((x + y * 11) % 32769)};
      }
    for (const int level : c.levels) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " +
                   std::to_string(static_cast<int>(c.depth)) + " level " + std::to_string(level));
      std::string file;
      encodePng(image.view(), c.depth == DEPTH_8 ? FileType::U8 : FileType::U16, level, 0, 0,
                [&](const unsigned char* data, size_t size) {
                  file.append(reinterpret_cast<const char*>(data), size);
                  return true;
                },
                "out.png");
      std::ofstream(dir_ / "level.png", std::ios::binary) << file;
      const Raster back = readPng(dir_ / "level.png", "level.png");
      EXPECT_EQ(back.depth, c.depth);
      ASSERT_EQ(back.bytes.size(), image.bytes.size());
      EXPECT_TRUE(back.bytes == image.bytes);
    }
  }
}

// A sink that takes no more ends the encoding naming the output, and what it
// throws itself comes out as itself.
TEST_F(PngFile, ASinkThatRefusesEndsTheEncoding) {
  const Raster image = Raster::make(8, 8, DEPTH_8, "the image");
  size_t taken = 0;
  try {
    encodePng(image.view(), FileType::U8, std::nullopt, 0, 0,
              [&](const unsigned char*, size_t size) { return (taken += size) < 40; }, "out.png");
    ADD_FAILURE() << "the encoding went on";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write out.png: the encoded file could not be kept");
  }
  struct Full : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(encodePng(image.view(), FileType::U8, 1, 0, 0,
                         [](const unsigned char*, size_t) -> bool { throw Full("disk full"); }, "out.png"),
               Full);
}

}  // namespace
}  // namespace quiltora::cli
