// Runs of samples along a row: the offline services take a run in one go, and
// it must read exactly as the same samples asked one by one: the same bits
// (edges, every fraction, all-zero neighbourhoods), the same calls counted,
// the same planned failures at the same calls, and the pixel last sampled
// standing for the rest of the run once a call has failed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pixel_traits.h"
#include "offline/offline_render_services.h"
#include "tests/support/owned_image.h"

namespace quiltora::offline {
namespace {

using testing::OwnedImage;

// The same services, but a run is asked as single samples, as a host without
// runs of its own gives it.
class OneByOne : public OfflineRenderServices {
 public:
  template <class Pixel>
  ErrorCode run(const Image& image, Fixed sx, Fixed sy, int32_t count, Pixel* out, Pixel& last) {
    return sampleRowByPixel(image, sx, sy, count, out, last);
  }
};

template <class T>
typename T::Pixel randomPixel(std::mt19937& random) {
  using P = typename T::Pixel;
  using C = typename T::Channel;
  const uint32_t kind = random() % 4;
  if (kind == 0) return P{};
  auto channel = [&]() -> C {
    const uint32_t r = random();
    if constexpr (std::is_same_v<C, float>) {
      const float specials[] = {0.0f, -0.0f, 1.0f, 0.5f, -3.25f, 1e-40f};
      if (r % 3 == 0) return specials[(r >> 8) % 6];
      return std::uniform_real_distribution<float>(-0.5f, 1.5f)(random);
    } else {
      if (r % 5 == 0) return 0;
      if (r % 5 == 1) return static_cast<C>(~C{0});  // the channel's largest value
      return static_cast<C>(r >> 8);
    }
  };
  return P{channel(), channel(), channel(), channel()};
}

template <class T>
class SampleRow : public ::testing::Test {};
using Depths = ::testing::Types<Traits8, Traits16, TraitsF>;
TYPED_TEST_SUITE(SampleRow, Depths);

// Random images (with zero stretches and padded rows), runs starting before
// the left edge and ending past the right one, rows above, inside and below
// the image, every fraction.
TYPED_TEST(SampleRow, GivesTheBitsOfTheSamplesOneByOne) {
  using T = TypeParam;
  using P = typename T::Pixel;
  std::mt19937 random(2718);
  for (int shape = 0; shape < 40; ++shape) {
    const auto width = static_cast<int32_t>(1 + random() % 37), height = static_cast<int32_t>(1 + random() % 9);
    OwnedImage image(width, height, T::depth, static_cast<int32_t>(random() % 3));
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) image.at<P>(x, y) = random() % 3 == 0 ? P{} : randomPixel<T>(random);
    OfflineRenderServices runs;
    OneByOne single;
    for (int i = 0; i < 300; ++i) {
      Fixed sx = static_cast<Fixed>(random() % ((width + 8) * 65536)) - 6 * 65536;
      Fixed sy = static_cast<Fixed>(random() % ((height + 4) * 65536)) - 2 * 65536;
      if (i % 8 == 0) sx &= ~0x7FFF;  // on a centre or half way between
      if (i % 8 == 1) sy &= ~0x7FFF;
      const auto count = static_cast<int32_t>(random() % (width + 12));
      std::vector<P> got(static_cast<size_t>(count) + 1), want(static_cast<size_t>(count) + 1);
      const P before = randomPixel<T>(random);
      P lastGot = before, lastWant = before;
      ASSERT_EQ(runs.subpixelSampleRow(image.image, sx, sy, count, got.data(), lastGot), ERR_NONE);
      ASSERT_EQ(single.run(image.image, sx, sy, count, want.data(), lastWant), ERR_NONE);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(P) * got.size()), 0)
          << width << "x" << height << " from " << sx << "," << sy << ", " << count << " samples";
      ASSERT_EQ(std::memcmp(&lastGot, &lastWant, sizeof(P)), 0);
      // Every sample is also the host-free sampler's own.
      for (int32_t k = 0; k < count; ++k) {
        P one{};
        ASSERT_EQ(subpixelSample(image.image, sx + k * 65536, sy, one), ERR_NONE);
        ASSERT_EQ(std::memcmp(&one, &got[static_cast<size_t>(k)], sizeof(P)), 0) << "sample " << k;
      }
    }
    EXPECT_EQ(runs.callCount(Operation::SubpixelSample), single.callCount(Operation::SubpixelSample));
  }
}

// Planned failures inside, at the ends of and between runs, two on one call,
// and an image the samplers refuse: each run fails where the single calls do,
// with their code, their count of calls and their held pixel.
TYPED_TEST(SampleRow, FailsAtTheCallTheSamplesOneByOneFailAt) {
  using T = TypeParam;
  using P = typename T::Pixel;
  OwnedImage image(9, 4, T::depth);
  std::mt19937 random(31);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 9; ++x) image.at<P>(x, y) = randomPixel<T>(random);
  Image refused = image.image;
  refused.depth = T::depth == DEPTH_8 ? DEPTH_16 : DEPTH_8;  // not the pixel type asked for
  struct Plan {
    int64_t call;
    ErrorCode code;
  };
  const std::vector<std::vector<Plan>> plans = {
      {},                            // nothing fails
      {{1, 21}},                     // the first call of the first run
      {{5, 22}},                     // inside the first run
      {{7, 23}},                     // its last call
      {{8, 24}},                     // the first call of the second run
      {{12, 25}, {12, 26}},          // two on one call: the one planned first
      {{14, 27}, {10, 28}},          // planned out of order: the earlier call
      {{3, 29}, {15, 30}},           // a second failure after the first
  };
  // Runs of 7, 0 and 5 samples, one on the refused image, then 4 more.
  struct Run {
    bool refusedImage;
    int32_t count;
  };
  const Run runsAsked[] = {{false, 7}, {false, 0}, {false, 5}, {true, 3}, {false, 4}};
  for (size_t n = 0; n < plans.size(); ++n) {
    OfflineRenderServices runs;
    OneByOne single;
    for (const Plan& plan : plans[n]) {
      ASSERT_TRUE(runs.failOn(Operation::SubpixelSample, plan.call, plan.code));
      ASSERT_TRUE(single.failOn(Operation::SubpixelSample, plan.call, plan.code));
    }
    P lastGot = randomPixel<T>(random), lastWant = lastGot;
    Fixed sx = -65536 + 1000;  // the first sample past the left edge
    for (const Run& r : runsAsked) {
      const Image& source = r.refusedImage ? refused : image.image;
      std::vector<P> got(8), want(8);
      const ErrorCode gotError = runs.subpixelSampleRow(source, sx, 70000, r.count, got.data(), lastGot);
      const ErrorCode wantError = single.run(source, sx, 70000, r.count, want.data(), lastWant);
      EXPECT_EQ(gotError, wantError) << "plan " << n << " at call " << single.callCount(Operation::SubpixelSample);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(P) * got.size()), 0) << "plan " << n;
      EXPECT_EQ(std::memcmp(&lastGot, &lastWant, sizeof(P)), 0) << "plan " << n;
      EXPECT_EQ(runs.callCount(Operation::SubpixelSample), single.callCount(Operation::SubpixelSample))
          << "plan " << n;
      sx += 3 * 65536;
    }
  }
}

// A failure leaves the held pixel as it was: a run whose first call fails
// gives the pixel held before it for every sample.
TEST(SampleRow, AFailedFirstCallHoldsThePixelFromBefore) {
  OwnedImage image(4, 4, DEPTH_8);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) image.at<Pixel8>(x, y) = {255, 9, 9, 9};
  OfflineRenderServices services;
  ASSERT_TRUE(services.failOn(Operation::SubpixelSample, 3, 41));
  Pixel8 last{1, 2, 3, 4};
  Pixel8 out[3]{};
  ASSERT_EQ(services.subpixelSampleRow(image.image, 32768, 32768, 2, out, last), ERR_NONE);
  EXPECT_EQ(last, (Pixel8{255, 9, 9, 9}));
  last = {1, 2, 3, 4};
  EXPECT_EQ(services.subpixelSampleRow(image.image, 32768, 32768, 3, out, last), 41);
  for (const Pixel8& p : out) EXPECT_EQ(p, (Pixel8{1, 2, 3, 4}));
  EXPECT_EQ(last, (Pixel8{1, 2, 3, 4}));
  EXPECT_EQ(services.callCount(Operation::SubpixelSample), 3);
}

}  // namespace
}  // namespace quiltora::offline
