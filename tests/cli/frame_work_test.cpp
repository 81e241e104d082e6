// The work a frame is foreseen to be, against what the module does: the
// samples it takes through the host, and the progress made of both reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "runs/frame_work.h"

namespace quiltora::cli {
namespace {

using offline::HostImage;
using offline::OfflineHost;
using offline::PluginModule;

// The module is loaded once, from QUILTORA_MODULE_PATH, and kept in a function-local static for
// every test that follows.
const PluginModule& loadedModule() {
  static const std::unique_ptr<PluginModule> module = PluginModule::load(QUILTORA_MODULE_PATH);
  return *module;
}

int32_t indexOf(const OfflineHost& host, const std::string& name) { return host.declaration(name).index; }

// Each case renders one frame at time 24 with the given settings. foreseeFrameWork must predict
// exactly the number of subpixel samples the host served, and one composited pixel for each output
// pixel.
TEST(FrameWork, ForeseesEverySampleTheModuleTakes) {
  struct Case {
    const char* what;
    PixelDepth depth;
    int32_t downsample;
    std::vector<std::pair<const char*, offline::ParamValue>> values;
  };
  const std::vector<Case> cases = {
      {"default", DEPTH_8, 1, {}},
      {"16-bit, angle 0", DEPTH_16, 1, {{"Angle", 0.0}}},
      {"float, stroke", DEPTH_FLOAT, 1, {{"Stroke Size", int32_t{3}}}},
      {"shadow", DEPTH_8, 1,
       {{"Dropshadow On", int32_t{1}}, {"Dropshadow Blur", int32_t{5}}, {"Dropshadow Distance", 8.0},
        {"Dropshadow Angle", 200.0}}},
      {"half, polygon, offset", DEPTH_16, 2,
       {{"Shape", int32_t{2}}, {"Edges", int32_t{6}}, {"Offset", offline::PointValue{31.5, 7.25}},
        {"Tile Size", 23.0}, {"Filling Rate", 1.7}, {"Phase", 40.0}}},
      {"third, big tiles past the edges", DEPTH_FLOAT, 3,
       {{"Tile Size", 300.0}, {"Angle", 33.0}, {"Stroke Size", int32_t{2}}, {"Dropshadow On", int32_t{1}}}},
      {"layer shape", DEPTH_8, 1, {{"Shape", int32_t{3}}, {"Layer", offline::LayerChoice{true}}}},
  };
  const HostImage input(203, 117, DEPTH_8), layer(40, 30, DEPTH_8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfflineHost host(loadedModule());
    host.start();
    for (const auto& [name, value] : c.values) host.setValue(indexOf(host, name), value);
    offline::FrameRequest request;
    request.input = &input;
    request.layer = &layer;
    request.depth = c.depth;
    request.downsample = c.downsample;
    request.time = 24;
    int64_t lastNotice = 0;
    host.setSampleHandler(1000, [&](int64_t served) {
      EXPECT_EQ(served, lastNotice + 1000);
      lastNotice = served;
    });
    const offline::FrameResult result = host.renderFrame(request);
    ASSERT_EQ(result.error(), PF_Err_NONE);
    // Downsampling rounds up. At a factor of 3, 203 becomes 68 and 117 becomes 39, and the layer
    // is reduced the same way.
    const int32_t w = (203 + c.downsample - 1) / c.downsample, h = (117 + c.downsample - 1) / c.downsample;
    const FrameWork work = foreseeFrameWork(host, 24, w, h, c.depth, c.downsample,
                                            std::pair{(40 + c.downsample - 1) / c.downsample, (30 + c.downsample - 1) / c.downsample});
    const int64_t served = host.callCount(offline::HostOperation::SubpixelSample);
    EXPECT_GT(served, 0);
    EXPECT_EQ(work.stampedPixels, served);
    EXPECT_EQ(work.compositedPixels, int64_t{w} * h);
    EXPECT_EQ(lastNotice, served / 1000 * 1000);
  }
}

TEST(FrameWork, ProgressCountsSamplesThenRowsAndNeverGoesBack) {
  // With 300 sample steps and 100 row steps, 150 samples give 150/400, rounded down to 37. Samples
  // count no further than the 300 foreseen (75). A quarter of the rows then adds 25 steps (325/400
  // = 81), and three quarters gives 375/400 = 93.
  FrameProgress p(FrameWork{300, 100});  // 400 steps
  EXPECT_EQ(p.afterSamples(0), 0);
  EXPECT_EQ(p.afterSamples(150), 37);
  // Progress keeps its highest value, so a smaller sample count leaves it unchanged.
  EXPECT_EQ(p.afterSamples(100), 37) << "a smaller count does not take it back";
  EXPECT_EQ(p.afterSamples(5000), 75) << "more samples than foreseen still leave the rows";
  EXPECT_EQ(p.afterRows(1, 4), 81);
  EXPECT_EQ(p.afterSamples(6000), 81);
  EXPECT_EQ(p.afterRows(3, 4), 93);
  EXPECT_EQ(p.afterRows(9, 4), 100) << "rows past the total stop at 100";

  FrameProgress fewer(FrameWork{1000, 100});  // the samples fell short of the forecast
  EXPECT_EQ(fewer.afterSamples(10), 0);
  // When samples fall short of the forecast, rows count on top of the full sample share: half the
  // rows gives (1000 + 50) / 1100, which is 95.
  EXPECT_EQ(fewer.afterRows(1, 2), 95);
  EXPECT_EQ(fewer.afterRows(2, 2), 100);

  // With no forecast, only rows count, so one row of two gives 50.
  FrameProgress nothing;  // no forecast: the rows alone count
  EXPECT_EQ(nothing.afterSamples(50), 0);
  EXPECT_EQ(nothing.afterRows(1, 2), 50);
}

// The watch a render and the preview put around a frame: the percentages it
// shows climb to 100 through most of the values between, and once it is gone
// the host's reports reach nobody, whether the render ended well or threw.
TEST(FrameWork, AWatchShowsTheFrameClimbingAndLetsGoOfTheHost) {
  OfflineHost host(loadedModule());
  host.start();
  host.setValue(indexOf(host, "Stroke Size"), int32_t{2});
  const HostImage input(160, 90, DEPTH_8);
  offline::FrameRequest request;
  request.input = &input;
  request.downsample = 2;
  std::vector<int32_t> shown;
  {
    // Every percent the watch reports is recorded while it lives, and the watch is destroyed at
    // the end of the block.
    FrameProgressWatch watch(host, request, 100, [&](int32_t percent) { shown.push_back(percent); });
    ASSERT_EQ(host.renderFrame(request).error(), PF_Err_NONE);
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(shown.back(), 100);
  // At least 50 distinct values are required, so both samples and rows must have moved the
  // progress.
  EXPECT_GE(std::set<int32_t>(shown.begin(), shown.end()).size(), 50u) << "samples and rows both counted";
  const size_t before = shown.size();
  // A second render after the watch's scope must add nothing, since the watch no longer reaches
  // the host.
  ASSERT_EQ(host.renderFrame(request).error(), PF_Err_NONE);
  EXPECT_EQ(shown.size(), before) << "a frame after the watch went shows nothing";

  try {
    // Here the watch is destroyed by unwinding from an exception, and it must let go of the host
    // just the same.
    FrameProgressWatch watch(host, request, 100, [&](int32_t percent) { shown.push_back(percent); });
    throw std::runtime_error("the render failed");
  } catch (const std::runtime_error&) {
  }
  const size_t afterThrow = shown.size();
  ASSERT_EQ(host.renderFrame(request).error(), PF_Err_NONE);
  EXPECT_EQ(shown.size(), afterThrow);
}

}  // namespace
}  // namespace quiltora::cli
