#include "images/pixel_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "images/background.h"

namespace quiltora::cli {
namespace {

TEST(PixelConvert, SixteenBitScalesRoundToNearestAndHostValuesSurviveAFile) {
  for (uint32_t v = 0; v <= 32768; ++v) {
    const uint16_t file = host16ToFile16(static_cast<uint16_t>(v));
    EXPECT_EQ(file, static_cast<uint16_t>(std::floor(v * 65535.0 / 32768.0 + 0.5))) << v;
    ASSERT_EQ(file16ToHost16(file), v) << "host " << v << " -> file " << file;
  }
  for (uint32_t v = 0; v <= 65535; ++v)
    ASSERT_EQ(file16ToHost16(static_cast<uint16_t>(v)), static_cast<uint16_t>(std::floor(v * 32768.0 / 65535.0 + 0.5))) << v;
  const std::tuple<uint16_t, uint16_t, uint8_t> ends[] = {{0, 0, 0}, {32768, 65535, 255}, {16384, 32768, 128}, {40000, 65535, 255}};
  for (const auto& [host, file, eight] : ends) {
    EXPECT_EQ(host16ToFile16(host), file) << host;
    EXPECT_EQ(host16To8(host), eight) << host;
  }
  // 8-bit values written at 16 bits and brought back to 8 bits are unchanged.
  for (uint32_t v = 0; v <= 255; ++v) {
    const Pixel16 p = toPixel16(Pixel8{static_cast<uint8_t>(v), 0, 0, 0});
    EXPECT_EQ(host16To8(p.alpha), v);
  }
}

TEST(PixelConvert, FloatToIntegerClampsAndRounds) {
  const std::tuple<float, uint8_t, uint16_t> cases[] = {
      {-0.5f, 0, 0}, {0.0f, 0, 0}, {0.5f, 128, 32768}, {1.0f, 255, 65535}, {3.0f, 255, 65535},
      {NAN, 0, 0}, {1.0f / 255.0f, 1, 257}, {0.499f / 255.0f, 0, 128},
  };
  for (const auto& [v, eight, sixteen] : cases) {
    EXPECT_EQ(floatTo8(v), eight) << v;
    EXPECT_EQ(floatToFile16(v), sixteen) << v;
  }
}

TEST(PixelConvert, PremultiplicationBothWaysAndTransparentPixels) {
  Raster r = Raster::make(3, 1, DEPTH_FLOAT, "test");
  r.at<PixelF>(0, 0) = {0.5f, 1.0f, 0.5f, 0.25f};
  r.at<PixelF>(1, 0) = {0.0f, 0.7f, 0.7f, 0.7f};
  r.at<PixelF>(2, 0) = {1.0f, 0.3f, 2.0f, -0.5f};
  premultiplyFloat(r);
  EXPECT_EQ(r.at<PixelF>(0, 0), (PixelF{0.5f, 0.5f, 0.25f, 0.125f}));
  EXPECT_EQ(r.at<PixelF>(1, 0), (PixelF{0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(r.at<PixelF>(2, 0), (PixelF{1.0f, 0.3f, 2.0f, -0.5f}));
  r.at<PixelF>(1, 0) = {0.0f, 0.2f, 0.2f, 0.2f};  // colour under zero alpha
  unpremultiplyFloat(r);
  EXPECT_EQ(r.at<PixelF>(0, 0), (PixelF{0.5f, 1.0f, 0.5f, 0.25f}));
  EXPECT_EQ(r.at<PixelF>(1, 0), (PixelF{0.0f, 0.0f, 0.0f, 0.0f}));

  Raster i8 = Raster::make(2, 1, DEPTH_8, "test");
  i8.at<Pixel8>(0, 0) = {128, 64, 128, 200};  // 200 > alpha: clamps to full
  i8.at<Pixel8>(1, 0) = {0, 9, 9, 9};
  unpremultiplyInteger(i8);
  EXPECT_EQ(i8.at<Pixel8>(0, 0), (Pixel8{128, 128, 255, 255}));
  EXPECT_EQ(i8.at<Pixel8>(1, 0), (Pixel8{0, 0, 0, 0}));
  Raster i16 = Raster::make(1, 1, DEPTH_16, "test");
  i16.at<Pixel16>(0, 0) = {16384, 8192, 1, 16384};
  unpremultiplyInteger(i16);
  EXPECT_EQ(i16.at<Pixel16>(0, 0), (Pixel16{16384, 16384, 2, 32768}));
}

}  // namespace
}  // namespace quiltora::cli

namespace quiltora::cli {
namespace {

// The built-in background, made a row at a time without division, is its
// formula at every pixel: at sizes where a pixel's step moves each channel
// by more than one level (narrow) or by a small fraction (wide), in a single
// row or column, and at the default size. Its corners are its two colours.
TEST(Background, EveryPixelIsTheGradientsFormula) {
  for (const auto& [width, height] : {std::pair{1, 1}, std::pair{1, 7}, std::pair{7, 1}, std::pair{2, 2},
                                      std::pair{3, 5}, std::pair{80, 60}, std::pair{4001, 3}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Raster image = makeBackground(width, height);
    int64_t mismatches = 0;
    std::string firstWrong;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const Pixel8 got = image.at<Pixel8>(x, y), want = backgroundPixel(x, y, width, height);
        if (got.alpha != want.alpha || got.red != want.red || got.green != want.green || got.blue != want.blue)
          if (mismatches++ == 0) firstWrong = std::to_string(x) + "," + std::to_string(y);
      }
    EXPECT_EQ(mismatches, 0) << "first at " << firstWrong;
    const Pixel8 first = image.at<Pixel8>(0, 0);
    EXPECT_EQ(first.red, 38);
    EXPECT_EQ(first.blue, 77);
    if (width > 1 && height > 1) {
      const Pixel8 last = image.at<Pixel8>(width - 1, height - 1);
      EXPECT_EQ(last.red, 196);
      EXPECT_EQ(last.green, 210);
      EXPECT_EQ(last.blue, 222);
    }
  }
}

}  // namespace
}  // namespace quiltora::cli
