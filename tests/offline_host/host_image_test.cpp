// Host images: conversions between depths and the box-average reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "offline/host_image.h"

namespace quiltora::offline {
namespace {

HostImage onePixel(PixelDepth depth) { return HostImage(1, 1, depth); }

TEST(HostImage, ConvertsChannelsAsDocumented) {
  struct Case {
    uint8_t v8;
    uint16_t v16;
    float vf;
  };
  // 8 -> 16 rounds (v * 32768 + 127) / 255; 16 -> 8 rounds (v * 255 + 16384) / 32768.
  for (const Case& c : {Case{0, 0, 0.0f}, Case{1, 129, 1 / 255.0f}, Case{128, 16448, 128 / 255.0f},
                        Case{255, 32768, 1.0f}}) {
    HostImage image = onePixel(DEPTH_8);
    image.view().at<Pixel8>(0, 0) = Pixel8{c.v8, c.v8, 0, 255};
    const Pixel16 p16 = image.converted(DEPTH_16).view().at<Pixel16>(0, 0);
    EXPECT_EQ(p16, (Pixel16{c.v16, c.v16, 0, 32768})) << int(c.v8);
    const PixelF pf = image.converted(DEPTH_FLOAT).view().at<PixelF>(0, 0);
    EXPECT_FLOAT_EQ(pf.alpha, c.vf);
    EXPECT_EQ(image.converted(DEPTH_16).converted(DEPTH_8).view().at<Pixel8>(0, 0), image.view().at<Pixel8>(0, 0));
  }
  HostImage h = onePixel(DEPTH_16);
  h.view().at<Pixel16>(0, 0) = Pixel16{64, 65, 16384, 32768};  // 64 * 255 / 32768 = 0.498 -> 0; 65 -> 1
  EXPECT_EQ(h.converted(DEPTH_8).view().at<Pixel8>(0, 0), (Pixel8{0, 1, 128, 255}));
  EXPECT_FLOAT_EQ(h.converted(DEPTH_FLOAT).view().at<PixelF>(0, 0).green, 0.5f);

  HostImage f = onePixel(DEPTH_FLOAT);
  f.view().at<PixelF>(0, 0) = PixelF{-0.5f, 2.0f, 0.5f, NAN};  // clamped, NaN as 0, rounded to nearest
  EXPECT_EQ(f.converted(DEPTH_8).view().at<Pixel8>(0, 0), (Pixel8{0, 255, 128, 0}));
  EXPECT_EQ(f.converted(DEPTH_16).view().at<Pixel16>(0, 0), (Pixel16{0, 32768, 16384, 0}));
}

TEST(HostImage, DownsamplesByBoxAverageWithPartialEdgeBlocks) {
  HostImage image(5, 3, DEPTH_8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) image.view().at<Pixel8>(x, y) = Pixel8{255, uint8_t(10 * x + 100 * y), 0, 0};
  const HostImage half = image.downsampled(2);
  ASSERT_EQ(half.width(), 3);
  ASSERT_EQ(half.height(), 2);
  // Block (0,0): x 0..1, y 0..1 -> (0 + 10 + 100 + 110) / 4 = 55.
  EXPECT_EQ(half.view().at<Pixel8>(0, 0).red, 55);
  // Block (2,0): only x 4, y 0..1 -> (40 + 140) / 2 = 90.
  EXPECT_EQ(half.view().at<Pixel8>(2, 0).red, 90);
  // Block (2,1): the single pixel (4, 2).
  EXPECT_EQ(half.view().at<Pixel8>(2, 1).red, 240);
  // Block (1,1): x 2..3, y 2 -> (220 + 230) / 2 = 225.
  EXPECT_EQ(half.view().at<Pixel8>(1, 1).red, 225);
  EXPECT_EQ(image.downsampled(1).view().at<Pixel8>(3, 2), image.view().at<Pixel8>(3, 2));
  EXPECT_THROW(image.downsampled(0), HostError);
}

TEST(HostImage, AtFactorOneEachChannelIsItsOwnAverage) {
  // The average of one pixel, as the reduction computes it: a sum from +0.0
  // in double, divided by 1.
  auto average = [](float v) { return static_cast<float>((0.0 + double{v}) / 1.0); };
  auto bits = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  auto fromBits = [](uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  };
  struct Case {
    uint32_t bits;
    bool unchanged;  // the image may stand for its own reduction
  };
  for (const Case& c : {Case{0x00000000u, true}, Case{0x80000000u, false} /* -0.0 */, Case{0x3F000000u, true},
                        Case{0xBF800000u, true}, Case{0x00000001u, true} /* subnormal */,
                        Case{0x7F800000u, true} /* infinity */, Case{0x7FC01234u, true} /* quiet NaN */,
                        Case{0x7F801234u, false} /* signalling NaN */, Case{0xFF800001u, false}}) {
    HostImage image(2, 1, DEPTH_FLOAT);
    image.view().at<PixelF>(1, 0) = PixelF{1.0f, fromBits(c.bits), 0.25f, 0.5f};
    EXPECT_EQ(image.unchangedAtFactorOne(), c.unchanged) << std::hex << c.bits;
    const PixelF p = image.downsampled(1).view().at<PixelF>(1, 0);
    EXPECT_EQ(bits(p.red), bits(average(fromBits(c.bits)))) << std::hex << c.bits;
    EXPECT_EQ(bits(p.green), bits(0.25f));
  }
  HostImage integer(3, 2, DEPTH_16);
  integer.view().at<Pixel16>(2, 1) = Pixel16{32768, 40000, 1, 0};  // above 32768 too: kept as it is
  EXPECT_TRUE(integer.unchangedAtFactorOne());
  EXPECT_EQ(integer.downsampled(1).view().at<Pixel16>(2, 1), (Pixel16{32768, 40000, 1, 0}));
}

TEST(HostImage, TakesOverPixelsOfItsOwnSizeOnly) {
  PixelBytes bytes(3 * 2 * 8, 0);
  bytes[8] = 7;  // the second pixel's alpha, low byte
  const uint8_t* data = bytes.data();
  const HostImage image(3, 2, DEPTH_16, std::move(bytes));
  EXPECT_EQ(image.view().data, data) << "the pixels are taken over, not copied";
  EXPECT_EQ(image.view().at<Pixel16>(1, 0).alpha, 7);
  EXPECT_THROW(HostImage(3, 3, DEPTH_16, PixelBytes(48)), HostError);
  EXPECT_THROW(HostImage(-1, 2, DEPTH_8, PixelBytes()), HostError);
}

TEST(HostImage, RefusesImpossibleSizes) {
  EXPECT_THROW(HostImage(-1, 2, DEPTH_8), HostError);
  EXPECT_THROW(HostImage(1 << 20, 1 << 20, DEPTH_FLOAT), HostError);
  const HostImage image(3, 2, DEPTH_FLOAT);
  EXPECT_EQ(image.rowBytes(), 48);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image.view().data) % 16, 0u);
}

// Every image starts at a multiple of the alignment the host promises, whatever
// its size and however it was made; all are kept at once, so the allocator
// hands out many blocks side by side (a heap that aligns to 8 puts some at
// 8 mod 16).
TEST(HostImage, PixelsStartAlignedWhateverTheSize) {
  std::vector<HostImage> images;
  for (PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    for (int32_t width = 1; width <= 24; ++width) {
      images.emplace_back(width, 1 + width % 3, depth);
      images.push_back(images.back().converted(depth == DEPTH_8 ? DEPTH_FLOAT : DEPTH_8));
      images.push_back(images.back().downsampled(2));
      images.emplace_back(width, 1, depth, PixelBytes(size_t(width) * size_t(pixelSize(depth))));
    }
  }
  for (const HostImage& image : images) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.view().data) % PIXEL_ALIGNMENT, 0u)
        << image.width() << "x" << image.height() << " in depth " << image.depth();
  }
}

// Within the allocation limit but beyond a 32-bit address space: 2^32 bytes
// exactly (which a 32-bit size_t wraps to 0) and 3 GiB (beyond the largest
// block a 32-bit program may have) are refused as too large, as anything over
// the limit is. A 64-bit build may make them, so it is not asked to.
TEST(HostImage, ImagesBeyondTheAddressSpaceAreRefusedNotWrapped) {
  if constexpr (sizeof(size_t) == 4) {
    EXPECT_THROW(HostImage(65536, 16384, DEPTH_8), HostError);   // 2^32 bytes
    EXPECT_THROW(HostImage(32768, 16384, DEPTH_16), HostError);  // 2^32 bytes
    EXPECT_THROW(HostImage(49152, 16384, DEPTH_8), HostError);   // 3 GiB
  } else {
    EXPECT_THROW(HostImage(65536, 16385, DEPTH_8), HostError);   // over the limit
  }
}

}  // namespace
}  // namespace quiltora::offline
