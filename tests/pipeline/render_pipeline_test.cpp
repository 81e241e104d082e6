/*
 * Tests renderPattern against reference frames and against the calls it makes to
 * OfflineRenderServices, at 8-bit, 16-bit and float depth. Each test starts from baseSettings,
 * changes a few fields, renders a small input, and then checks the pixels, the call counts and
 * outstanding(). failOn injects an error at a chosen call of one operation, so the tests can check
 * that the error code comes back unchanged and that every acquired buffer and layer is returned.
 * SingleSamples turns each sample run into single samples, which lets the test compare the two
 * paths bit for bit.
 */
#include "engine/render_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>

#include "offline/offline_render_services.h"
#include "tests/pipeline/frame_reference.h"

namespace quiltora {
namespace {

using offline::OfflineRenderServices;
using offline::Operation;
using testing::OwnedImage;

// Frame size for every test; checkExactFrames widens only the output, by 3 columns.
constexpr int32_t W = 64, H = 48;

// A layer with something to show through: a colour ramp at varying opacity.
template <class T>
void fillInput(OwnedImage& input) {
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // The first field runs from 40 at y=0 to 181 at y=47, and the largest other values are
      // 4*63=252 and 5*47=235, so no channel wraps past 255.
      Pixel8 c{static_cast<uint8_t>(40 + 3 * y), static_cast<uint8_t>(4 * x), static_cast<uint8_t>(5 * y), 90};
      // T::color converts the 8-bit colour into the pixel type of the depth under test.
      input.at<typename T::Pixel>(x, y) = T::color(c);
    }
}

// Offsets are 16.16 fixed point, so 37 << 16 puts the lattice origin at pixel (37, 21), the point
// the layer test reads back.
RenderSettings baseSettings() {
  RenderParamValues v;
  v.tileSize = 20;
  v.angle = 0;
  v.offsetX = 37 << 16;
  v.offsetY = 21 << 16;
  v.color = {255, 30, 200, 90};
  v.strokeColor = {255, 250, 240, 10};
  v.dropshadowColor = {255, 5, 6, 7};
  v.dropshadowAngle = 180 << 16;
  v.dropshadowDistance = 4;
  return buildRenderSettings(v, 1, 1);
}

// A named variation: adjust edits the base settings in place before the frame is rendered.
struct FrameCase {
  const char* name;
  void (*adjust)(RenderSettings&);
};

const FrameCase frameCases[] = {
    {"default circles over the original", [](RenderSettings&) {}},
    {"stroke and opacities over transparency",
     [](RenderSettings& s) {
       s.strokeSize = 2;
       s.opacity = 0.6;
       s.strokeOpacity = 0.8;
       s.background = BACKGROUND_ON_TRANSPARENT;
     }},
    {"polygon ring with stroke and a sharp shadow",
     [](RenderSettings& s) {
       s.shape = SHAPE_POLYGON;
       s.edges = 5;
       s.inner = 0.4;
       s.strokeSize = 1;
       s.dropshadowOn = 1;
       s.dropshadowOpacity = 0.5;
     }},
    {"tiles far wider than their spacing",
     [](RenderSettings& s) {
       s.tileSize = 9;
       s.fillingRate = 6;
       s.inner = 0.7;
       // -5 << 16 is -5.0, which puts the lattice origin left of the frame, so the leftmost tiles
       // come from a point outside it.
       s.offsetX = -5 << 16;
       s.background = BACKGROUND_ON_TRANSPARENT;
     }},
};

template <class T>
void checkExactFrames() {
  for (const FrameCase& fc : frameCases) {
    SCOPED_TRACE(fc.name);
    RenderSettings s = baseSettings();
    fc.adjust(s);
    OwnedImage input(W, H, T::depth);
    fillInput<T>(input);
    // The reference gets the same wider size, so the 3 columns past the input's width are compared
    // exactly like the rest.
    OwnedImage output(W + 3, H, T::depth);  // an output wider than the input
    OwnedImage expected(W + 3, H, T::depth);
    OfflineRenderServices services;
    ASSERT_EQ(renderPattern(s, input.image, output.image, T::depth, services), 0);
    // An empty outstanding() means every image, layer and kernel the render took out was handed
    // back.
    EXPECT_TRUE(services.outstanding().empty());
    testing::referenceFrame<T>(s, input.image, expected.image);
    // memcmp compares raw bytes, so float pixels must match bit for bit, not only within a
    // tolerance; the first mismatch stops the case and reports its coordinates.
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W + 3; ++x)
        ASSERT_EQ(std::memcmp(&output.at<typename T::Pixel>(x, y), &expected.at<typename T::Pixel>(x, y),
                              sizeof(typename T::Pixel)),
                  0)
            << "pixel " << x << "," << y;
  }
}

TEST(RenderPattern, ExactFrames8) { checkExactFrames<Traits8>(); }
TEST(RenderPattern, ExactFrames16) { checkExactFrames<Traits16>(); }
TEST(RenderPattern, ExactFramesFloat) { checkExactFrames<TraitsF>(); }

// The same services, but every run of samples is asked one sample at a time,
// as of a host that takes no runs of its own.
class SingleSamples : public OfflineRenderServices {
 public:
  // Each overload hands the run to sampleRowByPixel, so the render path that asks for runs is
  // served one sample per call.
  ErrorCode subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count, Pixel8* out,
                              Pixel8& last) override {
    return sampleRowByPixel(image, sx, sy, count, out, last);
  }
  ErrorCode subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count, Pixel16* out,
                              Pixel16& last) override {
    return sampleRowByPixel(image, sx, sy, count, out, last);
  }
  ErrorCode subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count, PixelF* out,
                              PixelF& last) override {
    return sampleRowByPixel(image, sx, sy, count, out, last);
  }
};

// Rotated lattices at fractional places, strokes and blurred shadows, tiles
// wider than a run, and a sample that fails mid-frame (after which 8 bits
// stamp on with the pixel last sampled): the frames the offline services give
// from runs are those of the same samples asked one by one, bit for bit, with
// as many samples counted.
TEST(RenderPattern, RunsOfSamplesGiveTheFramesOfSingleSamples) {
  struct Case {
    double angle, tileSize, fillingRate;
    int32_t stroke, blur;
    // 1-based index of the SubpixelSample call that returns error 99.
    int64_t failingSample;  // 0: none
  };
  const Case cases[] = {
      {17.5, 13.25, 1.3, 0, 0, 0},   {230.0, 21.7, 2.2, 2, 3, 0},  {90.0, 7.5, 3.0, 1, 0, 0},
      {333.3, 300.0, 1.0, 3, 5, 0},  {45.0, 11.0, 1.6, 1, 2, 777}, {123.0, 19.0, 1.1, 2, 4, 1},
  };
  for (const PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth << " angle " << c.angle << " tile " << c.tileSize);
      RenderSettings s = baseSettings();
      s.angle = c.angle;
      s.tileSize = c.tileSize;
      s.fillingRate = c.fillingRate;
      // 12345/65536 is about 0.19 and 40000/65536 about 0.61, so the origin lands at roughly
      // (37.19, 20.39), between pixel centres.
      s.offsetX = (37 << 16) + 12345;
      s.offsetY = (21 << 16) - 40000;
      s.strokeSize = c.stroke;
      s.dropshadowOn = c.blur > 0 ? 1 : 0;
      s.dropshadowBlur = c.blur;
      s.dropshadowDistance = 3.3;
      OwnedImage input(W, H, depth), fromRuns(W, H, depth), fromSingles(W, H, depth);
      withDepthTraits(depth, [&](auto traits) { fillInput<decltype(traits)>(input); });
      OfflineRenderServices runs;
      SingleSamples singles;
      // Both services fail at the same sample index, so their frames must still agree up to and
      // after the failure.
      if (c.failingSample > 0) {
        ASSERT_TRUE(runs.failOn(Operation::SubpixelSample, c.failingSample, 99));
        ASSERT_TRUE(singles.failOn(Operation::SubpixelSample, c.failingSample, 99));
      }
      const ErrorCode expected = c.failingSample > 0 ? 99 : ERR_NONE;
      ASSERT_EQ(renderPattern(s, input.image, fromSingles.image, depth, singles), expected);
      ASSERT_EQ(renderPattern(s, input.image, fromRuns.image, depth, runs), expected);
      if (c.failingSample > 0) {
        // Exactly failingSample calls means sampling stopped at the failing sample.
        EXPECT_EQ(singles.callCount(Operation::SubpixelSample), c.failingSample);
      } else {
        // More than 1000 single calls confirms the per-sample path really ran on this 64x48 frame.
        EXPECT_GT(singles.callCount(Operation::SubpixelSample), 1000);
      }
      // Equal counts mean the run-based services tally each sample in a run, exactly as the single
      // calls do.
      EXPECT_EQ(runs.callCount(Operation::SubpixelSample), singles.callCount(Operation::SubpixelSample));
      EXPECT_EQ(fromRuns.bytes, fromSingles.bytes);
    }
  }
}

// Circles of radius 10 on a lattice of spacing 10 cover the plane with full
// alpha: no band along any edge may be left out, at any angle.
TEST(RenderPattern, OverlappingTilesCoverTheWholeFrame) {
  for (const PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    for (const double angle : {0.0, 30.0, 135.0, 260.0, 355.0}) {
      RenderSettings s = baseSettings();
      // Per the comment above, size 10 with filling rate 4 gives circles of radius 10 on spacing
      // 10, so no pixel is left uncovered.
      s.tileSize = 10;
      s.fillingRate = 4;
      s.angle = angle;
      s.background = BACKGROUND_ON_TRANSPARENT;
      OwnedImage input(W, H, depth), output(W, H, depth);
      OfflineRenderServices services;
      ASSERT_EQ(renderPattern(s, input.image, output.image, depth, services), 0);
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          // Full alpha differs by depth: 255 at 8 bits, 32768 at 16 bits and 1.0f for float.
          const bool opaque = depth == DEPTH_8    ? output.at<Pixel8>(x, y).alpha == 255
                              : depth == DEPTH_16 ? output.at<Pixel16>(x, y).alpha == 32768
                                                  : output.at<PixelF>(x, y).alpha == 1.0f;
          ASSERT_TRUE(opaque) << "depth " << depth << " angle " << angle << " at " << x << "," << y;
        }
    }
  }
}

TEST(RenderPattern, EveryServiceFailureEndsTheFrameAndReleasesEverything) {
  // Each entry fails one operation at one 1-based call; late calls such as sample 5000 and
  // progress report 30 hit a frame already part done.
  const struct { Operation op; int64_t call; } failures[] = {
      {Operation::NewImage, 1}, {Operation::NewImage, 2}, {Operation::NewImage, 3},
      {Operation::AcquireLayer, 1}, {Operation::CheckAbort, 1}, {Operation::AreaSample, 7},
      {Operation::Unpremultiply, 1}, {Operation::CopyImage, 1}, {Operation::SubpixelSample, 1},
      {Operation::SubpixelSample, 5000}, {Operation::ConvolveImage, 1}, {Operation::ConvolveImage, 2},
      {Operation::ReportProgress, 1}, {Operation::ReportProgress, 30},
  };
  OwnedImage layer(30, 20, DEPTH_8);
  for (const PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    OwnedImage layerImage(30, 20, depth);
    for (const auto& f : failures) {
      RenderSettings s = baseSettings();
      s.shape = SHAPE_LAYER;
      s.strokeSize = 1;
      s.dropshadowOn = 1;
      s.dropshadowBlur = 2;
      OwnedImage input(W, H, depth), output(W, H, depth);
      OfflineRenderServices services;
      services.setLayer(layerImage.image);
      // The injected code 1234 must come back from renderPattern unchanged.
      ASSERT_TRUE(services.failOn(f.op, f.call, 1234));
      EXPECT_EQ(renderPattern(s, input.image, output.image, depth, services), 1234)
          << offline::operationName(f.op) << " #" << f.call << " depth " << depth;
      EXPECT_TRUE(services.outstanding().empty()) << offline::operationName(f.op);
      // Once an error is pending no further sampling or progress call is made.
      if (f.op == Operation::SubpixelSample || f.op == Operation::ReportProgress) {
        // A call count equal to the failing index shows no sample or progress call followed the
        // failure.
        EXPECT_EQ(services.callCount(f.op), f.call);
      }
    }
  }
}

// A release error counts only when nothing failed before, and the other
// buffers are still released.
TEST(RenderPattern, DisposeErrors) {
  for (const bool earlierError : {false, true}) {
    OwnedImage input(W, H, DEPTH_8), output(W, H, DEPTH_8);
    OfflineRenderServices services;
    // The second release fails with 77; the optional copy failure happens earlier, with code 5.
    services.failOn(Operation::DisposeImage, 2, 77);
    if (earlierError) services.failOn(Operation::CopyImage, 1, 5);
    // The earlier error wins; 77 is returned only when nothing else failed.
    EXPECT_EQ(renderPattern(baseSettings(), input.image, output.image, DEPTH_8, services), earlierError ? 5 : 77);
    // All three releases are still attempted after the failing one.
    EXPECT_EQ(services.callCount(Operation::DisposeImage), 3);
    EXPECT_EQ(services.liveImageCount(), 1u);  // the one whose release failed
  }
}

TEST(RenderPattern, AnInterruptionBeforeTheTileMakesNoTileBuffers) {
  OwnedImage input(W, H, DEPTH_16), output(W, H, DEPTH_16);
  OfflineRenderServices services;
  // The first abort check fails, before any tile buffer is requested.
  services.failOn(Operation::CheckAbort, 1, 42);
  EXPECT_EQ(renderPattern(baseSettings(), input.image, output.image, DEPTH_16, services), 42);
  // Only the pattern buffer was created, and it is released along with the layer.
  EXPECT_EQ(services.callCount(Operation::NewImage), 1);  // the pattern buffer only
  EXPECT_EQ(services.callCount(Operation::DisposeImage), 1);
  EXPECT_EQ(services.callCount(Operation::ReleaseLayer), 1);
  EXPECT_TRUE(services.outstanding().empty());
}

TEST(RenderPattern, KernelMemoryExhausted) {
  RenderSettings s = baseSettings();
  s.dropshadowBlur = 3;
  OwnedImage input(W, H, DEPTH_8), output(W, H, DEPTH_8);
  OfflineRenderServices services;
  // The kernel failure is injected with code 1, but the expected result is 512 plus a "Memory
  // Error!" message, not the injected code.
  services.failOn(Operation::NewKernel, 1, 1);
  EXPECT_EQ(renderPattern(s, input.image, output.image, DEPTH_8, services), 512);
  ASSERT_EQ(services.errorMessages().size(), 1u);
  EXPECT_EQ(services.errorMessages()[0], "Memory Error!");
  // The render stops after the pattern buffer, before any copy.
  EXPECT_EQ(services.callCount(Operation::NewImage), 1);
  EXPECT_EQ(services.callCount(Operation::CopyImage), 0);
  // The layer checked out before the kernel is given back too.
  EXPECT_TRUE(services.outstanding().empty());
}

TEST(RenderPattern, KernelOnlyForABlurAndShadowOnlyWhenOn) {
  // No blur means no kernel; a blur with the shadow off still makes the kernel but convolves
  // nothing; both on give one kernel and two convolutions.
  const struct { int32_t blur, on; int64_t kernels, convolutions; } cases[] = {
      {0, 1, 0, 0}, {5, 0, 1, 0}, {5, 1, 1, 2},
  };
  for (const auto& c : cases) {
    RenderSettings s = baseSettings();
    s.dropshadowBlur = c.blur;
    s.dropshadowOn = c.on;
    OwnedImage input(W, H, DEPTH_8), output(W, H, DEPTH_8);
    OfflineRenderServices services;
    ASSERT_EQ(renderPattern(s, input.image, output.image, DEPTH_8, services), 0);
    EXPECT_EQ(services.callCount(Operation::NewKernel), c.kernels) << c.blur << " " << c.on;
    EXPECT_EQ(services.callCount(Operation::ConvolveImage), c.convolutions) << c.blur << " " << c.on;
    EXPECT_TRUE(services.outstanding().empty());
  }
}

TEST(RenderPattern, ProgressAfterEveryRow) {
  OwnedImage input(W, H, DEPTH_FLOAT), output(W, H, DEPTH_FLOAT);
  OfflineRenderServices services;
  ASSERT_EQ(renderPattern(baseSettings(), input.image, output.image, DEPTH_FLOAT, services), 0);
  // Rows done of the frame's rows: 1 of H after the first, H of H at the end.
  ASSERT_EQ(services.progressReports().size(), size_t(H));
  // Report y counts y + 1 rows done out of H.
  for (int32_t y = 0; y < H; ++y)
    EXPECT_EQ(services.progressReports()[size_t(y)], (offline::ProgressReport{y + 1, H})) << y;
}

TEST(RenderPattern, LayerShapeSamplesTheLayerAndReleasesIt) {
  RenderSettings s = baseSettings();
  s.shape = SHAPE_LAYER;
  OwnedImage layer(30, 20, DEPTH_8);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) layer.at<Pixel8>(x, y) = {255, 0, 255, 0};
  OwnedImage input(W, H, DEPTH_8), output(W, H, DEPTH_8);
  OfflineRenderServices services;
  services.setLayer(layer.image);
  ASSERT_EQ(renderPattern(s, input.image, output.image, DEPTH_8, services), 0);
  EXPECT_GT(services.callCount(Operation::AreaSample), 0);
  EXPECT_EQ(services.callCount(Operation::Unpremultiply), 1);
  EXPECT_TRUE(services.outstanding().empty());
  // At the Offset point the tile shows the layer's green.
  EXPECT_EQ(output.at<Pixel8>(37, 21), (Pixel8{255, 0, 255, 0}));
}

TEST(RenderPattern, ImagesThatDoNotFitAreRefused) {
  // Output one column short, one row too tall, or of another depth than the one requested.
  OwnedImage input(W, H, DEPTH_8), narrow(W - 1, H, DEPTH_8), tall(W, H + 1, DEPTH_8), deep(W, H, DEPTH_16);
  OfflineRenderServices services;
  // 255 marks a refused image pair, returned before any buffer is made.
  EXPECT_EQ(renderPattern(baseSettings(), input.image, narrow.image, DEPTH_8, services), 255);
  EXPECT_EQ(renderPattern(baseSettings(), input.image, tall.image, DEPTH_8, services), 255);
  EXPECT_EQ(renderPattern(baseSettings(), input.image, deep.image, DEPTH_8, services), 255);
  EXPECT_EQ(services.callCount(Operation::NewImage), 0);
}

}  // namespace
}  // namespace quiltora
