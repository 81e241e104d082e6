#include "engine/pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quiltora {
namespace {

TEST(PixelLayout, AlphaFirstAndPackedColourIsLittleEndianArgb) {
  const Pixel8 p{0x11, 0x22, 0x33, 0x44};
  uint32_t packed;
  std::memcpy(&packed, &p, 4);
  EXPECT_EQ(packed, 0x44332211u);  // alpha is the lowest byte
  EXPECT_EQ(pixelSize(DEPTH_8), 4);
  EXPECT_EQ(pixelSize(DEPTH_16), 8);
  EXPECT_EQ(pixelSize(DEPTH_FLOAT), 16);
}

TEST(ToPixel16, RoundsWithTheFixedBias) {
  const struct { uint8_t v; uint16_t expected; } cases[] = {
      {0, 0}, {1, 129}, {2, 257}, {127, 16320}, {128, 16448},
      {129, 16577}, {200, 25700}, {254, 32640}, {255, 32768},
  };
  for (const auto& c : cases) {
    const Pixel16 p = toPixel16({c.v, c.v, c.v, c.v});
    EXPECT_EQ(p, (Pixel16{c.expected, c.expected, c.expected, c.expected})) << int(c.v);
  }
  // Channels convert independently.
  EXPECT_EQ(toPixel16({255, 0, 128, 1}), (Pixel16{32768, 0, 16448, 129}));
}

TEST(ToPixelF, DividesInDoubleThenRoundsToFloat) {
  const PixelF p = toPixelF({255, 0, 128, 1});
  EXPECT_EQ(p.alpha, 1.0f);
  EXPECT_EQ(p.red, 0.0f);
  EXPECT_EQ(p.green, static_cast<float>(128 / 255.0));
  EXPECT_FLOAT_EQ(p.green, 0.50196081f);
  EXPECT_EQ(p.blue, static_cast<float>(1 / 255.0));
}

TEST(Clamp, ToChannelRanges) {
  const struct { int32_t v; uint8_t c8; uint16_t c16; } cases[] = {
      {-1, 0, 0}, {0, 0, 0}, {255, 255, 255}, {256, 255, 256},
      {32768, 255, 32768}, {32769, 255, 32768}, {INT32_MIN, 0, 0}, {INT32_MAX, 255, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp8(c.v), c.c8) << c.v;
    EXPECT_EQ(clamp16(c.v), c.c16) << c.v;
  }
}

TEST(Over8, Table) {
  const struct { Pixel8 dst, src, expected; } cases[] = {
      // Transparent destination: src verbatim, colour included even at alpha 0.
      {{0, 9, 9, 9}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {{0, 9, 9, 9}, {77, 1, 2, 3}, {77, 1, 2, 3}},
      // Opaque source replaces.
      {{200, 9, 9, 9}, {255, 1, 2, 3}, {255, 1, 2, 3}},
      // Transparent source keeps dst.
      {{200, 9, 8, 7}, {0, 1, 2, 3}, {200, 9, 8, 7}},
      {{255, 0, 0, 255}, {128, 255, 0, 0}, {255, 128, 0, 127}},
      {{128, 0, 0, 255}, {128, 255, 0, 0}, {192, 170, 0, 85}},
      // The 256 scale and truncation darken slightly instead of returning src's colour.
      {{255, 10, 20, 30}, {254, 200, 100, 50}, {255, 199, 99, 49}},
      {{255, 0, 0, 0}, {1, 255, 255, 255}, {255, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(over8(c.dst, c.src), c.expected)
        << int(c.dst.alpha) << "," << int(c.src.alpha) << "," << int(c.src.red);
  }
}

// The operators divide in floating point; these are their integer forms, the
// arithmetic they must reproduce bit for bit.
Pixel8 integerOver8(Pixel8 dst, Pixel8 src) {
  const int32_t sA = src.alpha, dA = dst.alpha;
  if (dA == 0 || sA == 255) return src;
  if (sA == 0) return dst;
  const int32_t t = ((256 - sA) * dA) >> 8;
  const int32_t oA = std::min(sA + t, 255);
  auto mix = [&](int32_t sC, int32_t dC) { return clamp8((sC * sA + dC * t) / oA); };
  return {static_cast<uint8_t>(oA), mix(src.red, dst.red), mix(src.green, dst.green), mix(src.blue, dst.blue)};
}

TEST(Over8, EqualsTheIntegerDivisionForEveryAlphaPair) {
  const uint8_t colours[] = {0, 1, 2, 64, 127, 128, 129, 200, 253, 254, 255};
  for (int sA = 0; sA < 256; ++sA) {
    for (int dA = 0; dA < 256; ++dA) {
      for (uint8_t sC : colours) {
        for (uint8_t dC : colours) {
          const Pixel8 dst{uint8_t(dA), dC, uint8_t(255 - dC), uint8_t(dC / 2)};
          const Pixel8 src{uint8_t(sA), sC, uint8_t(255 - sC), uint8_t(sC / 3)};
          ASSERT_EQ(over8(dst, src), integerOver8(dst, src)) << sA << " over " << dA << ": " << int(sC) << ", "
                                                             << int(dC);
        }
      }
    }
  }
}

// An opaque destination takes a shorter way; every source alpha and every
// pair of source and destination channel values still gives the integer
// arithmetic's bits.
TEST(Over8, OverAnOpaqueDestinationEqualsTheIntegerDivisionForEveryChannelPair) {
  for (int sA = 0; sA < 256; ++sA) {
    for (int sC = 0; sC < 256; ++sC) {
      for (int dC = 0; dC < 256; ++dC) {
        const Pixel8 dst{255, uint8_t(dC), uint8_t(255 - dC), uint8_t(dC ^ 0x5A)};
        const Pixel8 src{uint8_t(sA), uint8_t(sC), uint8_t(sC), uint8_t(255 - sC)};
        const Pixel8 got = over8(dst, src), want = integerOver8(dst, src);
        if (got != want) {
          FAIL() << sA << " over 255: " << sC << ", " << dC;
        }
      }
    }
  }
}

TEST(Over16, FloatingDivisionEqualsTheIntegerOneAtEveryDivisor) {
  // over16 divides numerators below 2^33 by alphas up to 32768 in double.
  // The quotients most at risk lie just below and on each multiple of the
  // divisor; every divisor is tried there, across the range of quotients.
  const uint64_t quotients[] = {0, 1, 2, 255, 32767, 32768, 65534, 65535, 131071, 262143};
  for (uint64_t d = 1; d <= 32768; ++d) {
    for (uint64_t q : quotients) {
      for (uint64_t n : {q * d, q * d + 1, q * d + d - 1}) {
        if (n >= (uint64_t{1} << 33)) continue;
        ASSERT_EQ(static_cast<uint64_t>(static_cast<double>(n) / static_cast<double>(d)), n / d) << n << " / " << d;
      }
    }
  }
  // And the operator itself against its integer form, over full-scale pairs.
  for (uint32_t sA : {1u, 2u, 255u, 16384u, 32767u}) {
    for (uint32_t dA : {1u, 3u, 16385u, 32768u}) {
      const Pixel16 dst{uint16_t(dA), 65535, 32768, 1}, src{uint16_t(sA), 32768, 0, 65535};
      const uint32_t t = ((32768 - sA) * dA) >> 15, oA = std::min(sA + t, 32768u);
      auto mix = [&](uint64_t sC, uint64_t dC) {
        return clamp16(int32_t(std::min<uint64_t>((sC * sA + dC * t) / oA, 65535)));
      };
      const Pixel16 expected{uint16_t(oA), mix(32768, 65535), mix(0, 32768), mix(65535, 1)};
      EXPECT_EQ(over16(dst, src), expected) << sA << " over " << dA;
    }
  }
}

TEST(Over16, Table) {
  const struct { Pixel16 dst, src, expected; } cases[] = {
      {{0, 9, 9, 9}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {{100, 9, 9, 9}, {32768, 1, 2, 3}, {32768, 1, 2, 3}},
      {{100, 9, 8, 7}, {0, 1, 2, 3}, {100, 9, 8, 7}},
      {{32768, 0, 0, 32768}, {16384, 32768, 0, 0}, {32768, 16384, 0, 16384}},
      // t = (16384 * 16384) >> 15 = 8192; oA = 24576; red = 32768*16384/24576.
      {{16384, 0, 0, 32768}, {16384, 32768, 0, 0}, {24576, 21845, 0, 10922}},
      {{32768, 0, 0, 0}, {1, 32768, 32768, 32768}, {32768, 1, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(over16(c.dst, c.src), c.expected) << c.dst.alpha << "," << c.src.alpha;
}

TEST(Over16, ChannelsAboveFullScaleGiveAClampedResult) {
  // Outside the pixel model, but it must not wrap into nonsense.
  const Pixel16 r = over16({65535, 65535, 65535, 65535}, {16384, 65535, 0, 0});
  EXPECT_EQ(r.alpha, 32768);
  EXPECT_EQ(r.red, 32768);
  EXPECT_LE(r.green, 32768);
  EXPECT_EQ(over16({5, 0, 0, 0}, {40000, 1, 2, 3}), (Pixel16{40000, 1, 2, 3}));
}

TEST(OverFloat, Table) {
  const struct { PixelF dst, src, expected; } cases[] = {
      {{0, 9, 9, 9}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {{0.5f, 9, 9, 9}, {1, 1, 2, 3}, {1, 1, 2, 3}},
      {{0.5f, 9, 8, 7}, {0, 1, 2, 3}, {0.5f, 9, 8, 7}},
      {{1, 0, 0, 1}, {0.5f, 1, 0, 0}, {1.0f, 0.5f, 0.0f, 0.5f}},
      {{0.5f, 0, 0, 1}, {0.5f, 1, 0, 0}, {0.75f, 0.5f / 0.75f, 0.0f, 0.25f / 0.75f}},
  };
  for (const auto& c : cases) EXPECT_EQ(overFloat(c.dst, c.src), c.expected) << c.dst.alpha << "," << c.src.alpha;
  const PixelF r = overFloat({0.5f, 0, 0, 1}, {0.5f, 1, 0, 0});
  EXPECT_FLOAT_EQ(r.red, 0.6666667f);
  EXPECT_FLOAT_EQ(r.blue, 0.3333333f);
}

TEST(OverFloat, ColoursAboveOneAreNotClamped) {
  const PixelF r = overFloat({0.25f, 0.2f, 0.4f, 0.6f}, {0.75f, 1.5f, 0.0f, 0.5f});
  EXPECT_EQ(r.alpha, 0.8125f);
  EXPECT_EQ(r.red, 1.4000001f);
}

TEST(OverFloat, OnlyExactlyOneIsOpaque) {
  const PixelF dst{1, 0, 0, 0};
  const PixelF almost{0.9999999f, 1, 1, 1};
  const PixelF general = overFloat(dst, almost);
  EXPECT_EQ(general.alpha, 1.0f);
  EXPECT_NE(general.red, 1.0f);  // the general path mixes in a little of dst
  EXPECT_EQ(overFloat(dst, PixelF{1, 2, 3, 4}), (PixelF{1, 2, 3, 4}));
}

TEST(Image, RowStrideFollowsRowBytes) {
  alignas(8) unsigned char bytes[3 * 16] = {};
  Image im{2, 3, 16, DEPTH_8, bytes};  // 4 pixels per row, 2 used
  im.at<Pixel8>(1, 2) = {1, 2, 3, 4};
  EXPECT_EQ(bytes[2 * 16 + 4], 1);
  EXPECT_EQ(bytes[2 * 16 + 7], 4);
}

}  // namespace
}  // namespace quiltora
