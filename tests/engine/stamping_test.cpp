#include "engine/stamping.h"

#include <gtest/gtest.h>

#include "tests/support/owned_image.h"
#include "tests/support/recording_sampler.h"

namespace quiltora {
namespace {

using testing::OwnedImage;
using testing::RecordingSampler;

// A lattice so sparse that only the cell at the origin touches a 200 x 100 target.
Lattice singleCellLattice(int32_t tileSide) {
  RenderSettings s = buildRenderSettings(RenderParamValues{}, 1, 1);
  s.angle = 0;
  s.tileSize = 1000;
  return buildLattice(s, 200, 100, tileSide, tileSide / 2);
}

template <class T>
struct Stamp {
  OwnedImage source{41, 41, T::depth};
  OwnedImage target{205, 100, T::depth};  // wider than W, as an output may be
  RecordingSampler services;
  ErrorCode error = 0;

  void run(PointD cell, CellRounding rounding, int32_t r = 20) {
    const Lattice l = singleCellLattice(41);
    stampBuffer<T>(source.image, target.image, l, cell, r, rounding, [](auto p) { return p; }, services, error);
  }
};

TEST(StampBuffer, SubPixelPlacement) {
  Stamp<Traits8> st;
  st.run({100.25, 50.0}, CELL_FLOOR);
  ASSERT_EQ(st.services.positions.size(), 41u * 41u);
  // Row-major over j then i, each at (i + 20.25, j + 20.5) buffer pixels.
  for (int j = -20; j <= 20; ++j)
    for (int i = -20; i <= 20; ++i) {
      const auto& s = st.services.positions[(j + 20) * 41 + (i + 20)];
      ASSERT_EQ(s.sx, i * 65536 + 41 * 32768 - 16384);
      ASSERT_EQ(s.sy, j * 65536 + 41 * 32768);
    }
  EXPECT_EQ(st.services.positions[20 * 41 + 20].sx, 1327104);
  // Each target pixel holds its own sample (the target was transparent).
  EXPECT_EQ(st.target.at<Pixel8>(100, 50), RecordingSampler::encode<Pixel8>(1327104, 1343488));
  EXPECT_EQ(st.target.at<Pixel8>(79, 50), Pixel8{});
  EXPECT_EQ(st.target.at<Pixel8>(121, 50), Pixel8{});
}

// A cell left of the target: truncation moves the window one pixel right, and
// both roundings sample the same position for the same target pixel.
TEST(StampBuffer, NegativeCellByTruncationAndByFloor) {
  Stamp<Traits16> truncated;
  truncated.run({-3.4, 50.0}, CELL_TRUNCATE);
  Stamp<Traits8> floored;
  floored.run({-3.4, 50.0}, CELL_FLOOR);
  // The first sample of the centre row is target x = 0.
  EXPECT_EQ(truncated.services.positions[20 * 18].sx, 1566310);
  EXPECT_EQ(floored.services.positions[20 * 17].sx, 1566310);
  EXPECT_NE(truncated.target.at<Pixel16>(17, 50), Pixel16{});
  EXPECT_EQ(truncated.target.at<Pixel16>(18, 50), Pixel16{});
  EXPECT_NE(floored.target.at<Pixel8>(16, 50), Pixel8{});
  EXPECT_EQ(floored.target.at<Pixel8>(17, 50), Pixel8{});
  EXPECT_EQ(truncated.services.positions.size(), 41u * 18u);
  EXPECT_EQ(floored.services.positions.size(), 41u * 17u);
}

TEST(StampBuffer, WritesOnlyInsideTheInputsBounds) {
  Stamp<TraitsF> st;
  st.run({195.5, 98.0}, CELL_TRUNCATE);
  // Columns 175..199 and rows 78..99 of W x H = 200 x 100; the output's extra columns stay clear.
  EXPECT_EQ(st.services.positions.size(), 25u * 22u);
  for (int y = 0; y < 100; ++y)
    for (int x = 200; x < 205; ++x) ASSERT_EQ(st.target.at<PixelF>(x, y), PixelF{});
  EXPECT_NE(st.target.at<PixelF>(199, 99), PixelF{});
}

TEST(StampBuffer, AfterAnErrorNoFurtherSamplesButTheLoopsRunOn) {
  Stamp<Traits8> st;
  st.services.failSubpixelAt = 10;
  st.services.subpixelError = 4;
  st.run({100.0, 50.0}, CELL_FLOOR);
  EXPECT_EQ(st.error, 4);
  EXPECT_EQ(st.services.positions.size(), 11u);
  // Pixels after the failure are still composited (with the last good sample).
  EXPECT_EQ(st.target.at<Pixel8>(120, 70), st.target.at<Pixel8>(89, 30));
}

TEST(StampBuffer, LaterCellsLieOverEarlierOnes) {
  // Spacing 10 with a window of radius 20: each pixel lies under many stamps.
  RenderSettings s = buildRenderSettings(RenderParamValues{}, 1, 1);
  s.angle = 0;
  s.tileSize = 10;
  const Lattice l = buildLattice(s, 60, 30, 41, 20);
  OwnedImage source(41, 41, DEPTH_8);
  OwnedImage target(60, 30, DEPTH_8);
  RecordingSampler services;
  ErrorCode error = 0;
  stampBuffer<Traits8>(source.image, target.image, l, {0, 0}, 20, CELL_FLOOR, [](Pixel8 p) { return p; },
                       services, error);
  EXPECT_EQ(error, 0);
  // The samples are opaque, so each pixel shows the last stamp over it: rows
  // come in ascending y and cells within a row in ascending x, so for (30, 15)
  // that is the cell (50, 30), sampled at (30 - 50 + 20, 15 - 30 + 20).
  EXPECT_EQ(target.at<Pixel8>(30, 15), RecordingSampler::encode<Pixel8>(0 << 16, 5 << 16));
  EXPECT_EQ(target.at<Pixel8>(0, 0), RecordingSampler::encode<Pixel8>(0 << 16, 0 << 16));
}

TEST(CompositePattern, OverEveryPixelAndProgressPerRow) {
  OwnedImage pattern(3, 2, DEPTH_8);
  OwnedImage output(4, 2, DEPTH_8);
  pattern.at<Pixel8>(1, 1) = {128, 255, 0, 0};
  output.at<Pixel8>(1, 1) = {255, 0, 0, 255};
  output.at<Pixel8>(3, 0) = {7, 7, 7, 7};
  struct Progress : RecordingSampler {
    std::vector<std::pair<int32_t, int32_t>> reports;
    ErrorCode reportProgress(int32_t c, int32_t t) override {
      reports.emplace_back(c, t);
      return reports.size() == 1 ? 0 : 9;
    }
  } services;
  ErrorCode error = 0;
  compositePattern<Traits8>(pattern.image, output.image, services, error);
  EXPECT_EQ(output.at<Pixel8>(1, 1), (Pixel8{255, 128, 0, 127}));
  EXPECT_EQ(output.at<Pixel8>(0, 0), Pixel8{});  // transparent over transparent stays zero
  EXPECT_EQ(output.at<Pixel8>(3, 0), (Pixel8{7, 7, 7, 7}));  // beyond W untouched
  ASSERT_EQ(services.reports.size(), 2u);
  EXPECT_EQ(services.reports[0], std::make_pair(1, 2));  // rows done, of H
  EXPECT_EQ(services.reports[1], std::make_pair(2, 2));
  EXPECT_EQ(error, 9);
}

}  // namespace
}  // namespace quiltora

namespace quiltora {
namespace {

// A sampler that counts the abort checks and answers `stopAt` from the
// stopAt-th on (0: never).
struct AbortingSampler : testing::RecordingSampler {
  int checks = 0;
  int stopAt = 0;
  ErrorCode answer = ERR_INTERRUPT_CANCEL;
  ErrorCode checkAbort() override {
    ++checks;
    return stopAt > 0 && checks >= stopAt ? answer : ERR_NONE;
  }
};

// Tiles every 10 pixels over 600 x 400, each stamped through a 41 x 41
// window: about four million samples, in many small cells.
struct DenseStamp {
  Lattice lattice;
  testing::OwnedImage source{41, 41, DEPTH_8};
  testing::OwnedImage target{600, 400, DEPTH_8};
  AbortingSampler services;
  ErrorCode error = 0;
  AbortPoll poll;
  DenseStamp() {
    RenderSettings s = buildRenderSettings(RenderParamValues{}, 1, 1);
    s.angle = 0;
    s.tileSize = 10;
    lattice = buildLattice(s, 600, 400, 41, 20);
  }
  void run() {
    stampBuffer<Traits8>(source.image, target.image, lattice, {0, 0}, 20, CELL_FLOOR, [](Pixel8 p) { return p; },
                         services, error, poll);
  }
};

TEST(StampBuffer, AsksTheAbortCheckByTheSamplesTaken) {
  DenseStamp st;
  st.run();
  EXPECT_EQ(st.error, 0);
  const int64_t samples = static_cast<int64_t>(st.services.positions.size());
  ASSERT_GT(samples, 8 * AbortPoll::SAMPLES_PER_CHECK);
  // A check after every SAMPLES_PER_CHECK samples, counted row by row of a window.
  EXPECT_EQ(st.services.checks, samples / AbortPoll::SAMPLES_PER_CHECK);
}

TEST(StampBuffer, AnInterruptionEndsTheStampingAndTheFramesLaterPasses) {
  for (const ErrorCode answer : {ERR_INTERRUPT_CANCEL, ErrorCode{9}}) {
    SCOPED_TRACE(answer);
    DenseStamp st;
    st.services.stopAt = 2;
    st.services.answer = answer;
    st.run();
    EXPECT_EQ(st.error, answer);
    EXPECT_EQ(st.services.checks, 2);
    // At most one window row of samples past the second check, and then nothing.
    const int64_t samples = static_cast<int64_t>(st.services.positions.size());
    EXPECT_GE(samples, 2 * AbortPoll::SAMPLES_PER_CHECK);
    EXPECT_LT(samples, 2 * AbortPoll::SAMPLES_PER_CHECK + 41);
    // The frame's next pass (the tiles after the stroke, the shadows) stamps nothing.
    const std::vector<unsigned char> before = st.target.bytes;
    st.run();
    EXPECT_EQ(static_cast<int64_t>(st.services.positions.size()), samples);
    EXPECT_EQ(st.target.bytes, before);
  }
}

TEST(StampBuffer, TheHostsInterruptFromASampleEndsTheStampingOtherErrorsRunOn) {
  struct Case {
    ErrorCode error;
    bool runsOn;
  };
  for (const Case c : {Case{ERR_INTERRUPT_CANCEL, false}, Case{ErrorCode{3}, true}}) {
    SCOPED_TRACE(c.error);
    DenseStamp st;
    st.services.failSubpixelAt = 999;
    st.services.subpixelError = c.error;
    stampBuffer<Traits8>(st.source.image, st.target.image, st.lattice, {0, 0}, 20, CELL_FLOOR,
                         [](Pixel8) { return Pixel8{255, 1, 2, 3}; }, st.services, st.error, st.poll);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.services.positions.size(), 1000u);  // no sample after the error
    EXPECT_EQ(st.services.checks, 0);                 // nor an abort check
    // Running on, the loops still composite every pixel of every window.
    EXPECT_EQ(st.target.at<Pixel8>(599, 399) == (Pixel8{255, 1, 2, 3}), c.runsOn);
  }
}

}  // namespace
}  // namespace quiltora
