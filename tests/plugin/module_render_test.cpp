// Frames rendered through the module's two render calls, compared bit for bit
// with the engine rendering the same values directly; the order of the
// parameter reads, and every failure path of both calls.
#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace quiltora::testing {
namespace {

using offline::FrameRequest;
using offline::HostOperation;

// Each test starts the module once through start() and reuses that instance, so values set in one
// step carry into later steps. Frames come from a 120x90 gradient input, and a 37x23 gradient is
// available as the Layer image.
class RenderTest : public ModuleTest {
 protected:
  void SetUp() override { start(); }

  // Sets the frame time to 0 and stores the address of the fixture's input member, not a copy. A
  // test that assigns a new image to input before calling this gets a request for that new image.
  FrameRequest request(PixelDepth depth, int32_t downsample = 1) {
    FrameRequest r;
    r.time = 0;
    r.input = &input;
    r.depth = depth;
    r.downsample = downsample;
    return r;
  }
  // Renders through the module and directly, and compares.
  void expectSameAsEngine(const FrameRequest& r) {
    // The ASSERT ends only this helper. The calling test's loop goes on to its next depth or
    // resolution, and the failure stays recorded.
    const auto frame = host.renderFrame(r);
    ASSERT_EQ(frame.error(), 0) << frame.render.message;
    // The data the pre-render made must have been disposed by the end of the render call.
    EXPECT_FALSE(frame.preRenderDataLeft);
    // The direct render reads the values at the request's own time and downsample, so keyframed
    // controls and half resolution are compared at the same point.
    const HostImage expected = renderDirect(valuesAt(host, r.time, r.downsample), r);
    EXPECT_TRUE(sameBytes(frame.output.view(), expected.view()));
    expectNothingHeld();
  }

  HostImage input = gradientImage(120, 90);
  HostImage layer = gradientImage(37, 23);
};

TEST_F(RenderTest, DefaultFramesMatchTheEngineInEveryDepth) {
  for (PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    SCOPED_TRACE(depth);
    expectSameAsEngine(request(depth));
  }
}

// Every value below stays set for all six renders: two downsample factors times three depths.
TEST_F(RenderTest, StyledFramesMatchTheEngineInEveryDepthAndResolution) {
  host.setValue(PARAM_SHAPE, 2);
  host.setValue(PARAM_EDGES, 6);
  host.setValue(PARAM_INNER, 30.0);
  host.setValue(PARAM_PHASE, 20.0);
  host.setValue(PARAM_DEPEND_ON_ANGLE, 1);
  host.setValue(PARAM_TILE_SIZE, 36.0);
  host.setValue(PARAM_STROKE_SIZE, 2);
  host.setValue(PARAM_STROKE_OPACITY, 75.0);
  host.setValue(PARAM_DROPSHADOW_ON, 1);
  host.setValue(PARAM_DROPSHADOW_BLUR, 3);
  host.setValue(PARAM_DROPSHADOW_DISTANCE, 4.0);
  host.setValue(PARAM_BACKGROUND, 2);
  // The tile grid is shifted by a point value rather than left at its default position.
  host.setValue(PARAM_OFFSET, offline::PointValue{40, 30});
  for (int32_t downsample : {1, 2}) {
    for (PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth << " downsample " << downsample);
      expectSameAsEngine(request(depth, downsample));
    }
  }
}

// With Shape 3, the panel shows the Layer control and hides Color. The request then supplies the
// fixture's 37x23 layer image as that Layer.
TEST_F(RenderTest, LayerShapeSamplesTheLayerImage) {
  host.setValue(PARAM_SHAPE, 3);
  host.setValue(PARAM_LAYER, offline::LayerChoice{true});
  for (PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    SCOPED_TRACE(depth);
    FrameRequest r = request(depth);
    r.layer = &layer;
    expectSameAsEngine(r);
  }
}

TEST_F(RenderTest, ShadowIsBlurredOverTheWholeTileBufferOnASmallFrame) {
  // A frame smaller than the tile buffer: the blur must still cover the
  // buffer, not just the frame's extent.
  // The tile sits near the frame's corner, its shadow falling into view.
  input = gradientImage(20, 14);
  // A 60-pixel tile on a 20x14 frame, so the tile buffer is larger than the frame in both
  // directions.
  host.setValue(PARAM_TILE_SIZE, 60.0);
  host.setValue(PARAM_FILLING_RATE, 0.4);
  host.setValue(PARAM_OFFSET, offline::PointValue{2, 2});
  host.setValue(PARAM_BACKGROUND, 2);
  host.setValue(PARAM_DROPSHADOW_ON, 1);
  host.setValue(PARAM_DROPSHADOW_BLUR, 8);
  host.setValue(PARAM_DROPSHADOW_DISTANCE, 6.0);
  // Only the 8-bit and float paths are rendered here.
  for (PixelDepth depth : {DEPTH_8, DEPTH_FLOAT}) {
    SCOPED_TRACE(depth);
    expectSameAsEngine(request(depth));
  }
}

// Both Offset keyframes are 48 time units apart. At time 12, a quarter of the way, linear
// interpolation gives (96/4, 48/4) = (24, 12), which the last check confirms from the host's own
// interpolation.
TEST_F(RenderTest, AnimatedControlsAreTakenAtTheFrameTime) {
  host.setKeyframes(PARAM_OFFSET, {{0, offline::PointValue{0, 0}}, {48, offline::PointValue{96, 48}}});
  // Read in pre-render only: they must be taken at the frame's time too.
  host.setKeyframes(PARAM_TILE_SIZE, {{0, 20.0}, {48, 60.0}});
  host.setKeyframes(PARAM_COLOR, {{0, PF_Pixel{255, 255, 0, 0}}, {48, PF_Pixel{255, 0, 0, 255}}});
  FrameRequest r = request(DEPTH_8);
  r.time = 12;  // a quarter of the way: (24, 12)
  expectSameAsEngine(r);
  const auto at = std::get<offline::PointValue>(host.valueAt(PARAM_OFFSET, 12));
  EXPECT_EQ(at, (offline::PointValue{24, 12}));
}

// For a 16-bit frame, every line that begins "new_world" must name the 16-bit format. No world of
// any other depth may be made.
TEST_F(RenderTest, DeepBuffersUseTheirOwnWorldCalls) {
  host.clearCallLog();
  ASSERT_EQ(host.renderFrame(request(DEPTH_16)).error(), 0);
  size_t deep = 0, other = 0;
  for (const std::string& line : host.callLog()) {
    if (line.rfind("new_world", 0) == 0) (line.find("16-bit") != std::string::npos ? deep : other)++;
  }
  EXPECT_GT(deep, 0u);
  EXPECT_EQ(other, 0u);

  host.clearCallLog();
  ASSERT_EQ(host.renderFrame(request(DEPTH_FLOAT)).error(), 0);
  size_t floatWorlds = 0;
  for (const std::string& line : host.callLog()) floatWorlds += line.rfind("PF_NewWorld float", 0) == 0;
  EXPECT_GT(floatWorlds, 0u);
  // The number of dispose_world lines must equal the number of float worlds created, so each float
  // world made for the frame is disposed.
  EXPECT_EQ(logCount("dispose_world"), floatWorlds);
  expectNothingHeld();
}

// Collection stops at the input checkout. Parameter reads made later by the render call are left
// out, and the list holds only the pre-render's order.
TEST_F(RenderTest, PreRenderReadsTheParametersInOrderThenTheInput) {
  host.clearCallLog();
  ASSERT_EQ(host.renderFrame(request(DEPTH_8)).error(), 0);
  std::vector<std::string> reads;
  for (const std::string& line : host.callLog()) {
    if (line.rfind("checkout_", 0) == 0) reads.push_back(line);
    if (line == "checkout_layer 0") break;
  }
  std::vector<std::string> expected;
  // Indices 6, 14, 18 and 19 are not read by the pre-render. Parameter 1 comes first and parameter
  // 7 second.
  for (int i : {1, 7, 2, 4, 3, 5, 9, 10, 11, 8, 12, 13, 15, 16, 17, 20, 21, 22, 23, 24, 25}) {
    expected.push_back("checkout_param " + std::to_string(i));
  }
  expected.push_back("checkout_layer 0");
  EXPECT_EQ(reads, expected);
}

// renderCalled is true when the pre-render succeeded and the render call ran, so the failure came
// from the render call. The message is the text both calls returned, joined end to end.
struct FrameFault {
  const char* name;
  std::function<void(OfflineHost&)> fault;
  PF_Err error;
  const char* message;
  bool renderCalled;
};

// Each case gets its own freshly started host, so an injected failure and the call counts it
// depends on never leak into the next case.
TEST_F(RenderTest, FailuresReturnTheirErrorAndLeaveNothingHeld) {
  host.setValue(PARAM_DROPSHADOW_ON, 1);
  host.setValue(PARAM_DROPSHADOW_BLUR, 2);
  // Schedules op to fail on its n-th call counted from now. For example, n = 3 makes the third
  // CheckoutParam after this point return the error.
  const auto nth = [](OfflineHost& h, HostOperation op, int64_t n, PF_Err e) { h.failCall(op, h.callCount(op) + n, e); };
  const FrameFault faults[] = {
      {"settings handle", [](OfflineHost& h) { h.failHandleAllocation(h.callCount(HostOperation::NewHandle) + 1); },
       4, "", false},
      {"settings lock", [&](OfflineHost& h) { nth(h, HostOperation::LockHandle, 1, 9); }, 4, "", false},
      {"third parameter", [&](OfflineHost& h) { nth(h, HostOperation::CheckoutParam, 3, 61); }, 61, "", false},
      {"input layer", [&](OfflineHost& h) { nth(h, HostOperation::CheckoutLayer, 1, 62); }, 62, "", false},
      {"no handle suite", [](OfflineHost& h) { h.makeSuiteUnavailable("PF Handle Suite", 1); }, 516, "", false},
      {"settings unreadable", [&](OfflineHost& h) { nth(h, HostOperation::LockHandle, 2, 9); }, 516, "", true},
      {"input pixels", [&](OfflineHost& h) { nth(h, HostOperation::CheckoutLayerPixels, 1, 63); }, 516, "", true},
      {"output", [&](OfflineHost& h) { nth(h, HostOperation::CheckoutOutput, 1, 64); }, 516, "", true},
      {"world suite 2", [](OfflineHost& h) { h.makeSuiteUnavailable("PF World Suite", 2); }, 516,
       "Couldn't load suite.", true},
      {"pixel format", [&](OfflineHost& h) { nth(h, HostOperation::GetPixelFormat, 1, 65); }, 516, "", true},
      {"offset", [&](OfflineHost& h) { nth(h, HostOperation::CheckoutParam, 22, 66); }, 66, "", true},
      {"blur kernel", [](OfflineHost& h) { h.failHandleAllocation(h.callCount(HostOperation::NewHandle) + 2); },
       512, "Memory Error!", true},
      {"buffer world", [](OfflineHost& h) { h.failWorldAllocation(1); }, 4, "", true},
      {"convolution", [&](OfflineHost& h) { nth(h, HostOperation::Convolve, 2, 67); }, 67, "", true},
      {"no transform suite", [](OfflineHost& h) { h.makeSuiteUnavailable("PF World Transform Suite", 1); }, 516,
       "", true},
      {"no sampling suite", [](OfflineHost& h) { h.makeSuiteUnavailable("PF Sampling8 Suite", 1); }, 516, "",
       true},
      {"abort", [](OfflineHost& h) { h.setAbortCheck([] { return true; }); }, PF_Interrupt_CANCEL, "", true},
  };
  for (const FrameFault& f : faults) {
    SCOPED_TRACE(f.name);
    OfflineHost fresh(loadedModule());
    fresh.recordCalls(true);
    fresh.start();
    fresh.setValue(PARAM_DROPSHADOW_ON, 1);
    fresh.setValue(PARAM_DROPSHADOW_BLUR, 2);
    fresh.setValue(PARAM_SHAPE, 2);  // the polygon is area-sampled
    f.fault(fresh);
    const auto frame = fresh.renderFrame(request(DEPTH_8));
    EXPECT_EQ(frame.error(), f.error);
    // A failing pre-render means the render call never ran, and a successful one means it did.
    EXPECT_EQ(frame.preRender.error != 0, !f.renderCalled);
    EXPECT_EQ(frame.preRender.message + frame.render.message, f.message);
    // When a message is expected, the log must show that it was written with the host's strcpy or
    // sprintf.
    if (*f.message != '\0') {
      // Messages reach return_msg through the host's own string functions.
      const auto& log = fresh.callLog();
      EXPECT_TRUE(std::find(log.begin(), log.end(), "strcpy") != log.end() ||
                  std::find(log.begin(), log.end(), "sprintf") != log.end());
    }
    EXPECT_FALSE(frame.preRenderDataLeft);
    const offline::Holdings held = fresh.outstanding();
    EXPECT_TRUE(held.empty()) << held.describe();
  }
}

// A sample failing mid-frame through the module's runs of host samples: the
// frame returns its code, no sample is asked after it, and the 8-bit frame,
// which stamps on with the pixel last sampled, is the engine's own frame with
// the same sample failing in the host-free services.
TEST_F(RenderTest, ASampleFailingMidFrameEndsTheSamplingAsInTheEngine) {
  // The stroke, the shadow and a 33-degree angle are set so that a single frame makes well over a
  // thousand subpixel samples.
  host.setValue(PARAM_STROKE_SIZE, 2);
  host.setValue(PARAM_DROPSHADOW_ON, 1);
  host.setValue(PARAM_DROPSHADOW_BLUR, 2);
  host.setValue(PARAM_ANGLE, 33.0);
  const FrameRequest r = request(DEPTH_8);
  // The first render only counts the samples one frame takes. The three failure points are the
  // first sample, one a third of the way through, and the very last.
  const int64_t first = host.callCount(HostOperation::SubpixelSample);
  ASSERT_EQ(host.renderFrame(r).error(), 0);
  const int64_t samples = host.callCount(HostOperation::SubpixelSample) - first;
  ASSERT_GT(samples, 1000);
  for (const int64_t failing : {int64_t{1}, samples / 3, samples}) {
    SCOPED_TRACE(failing);
    // The host's call count accumulates across iterations, so the base is read again before each
    // failure is scheduled.
    const int64_t before = host.callCount(HostOperation::SubpixelSample);
    host.failCall(HostOperation::SubpixelSample, before + failing, 77);
    const auto frame = host.renderFrame(r);
    EXPECT_EQ(frame.error(), 77);
    // Exactly failing samples were asked for, which shows sampling stopped at the refused sample.
    EXPECT_EQ(host.callCount(HostOperation::SubpixelSample) - before, failing);
    expectNothingHeld();

    const HostImage direct = r.input->converted(r.depth);
    HostImage expected(direct.width(), direct.height(), r.depth);
    offline::OfflineRenderServices services;
    // The engine renders with the same ordinal failing in its own services. Its partial output
    // must match the module's byte for byte.
    ASSERT_TRUE(services.failOn(offline::Operation::SubpixelSample, failing, 77));
    Image out = expected.view();
    EXPECT_EQ(renderPattern(buildRenderSettings(valuesAt(host, r.time, 1), 1, 1), direct.view(), out, r.depth,
                            services),
              77);
    EXPECT_TRUE(sameBytes(frame.output.view(), expected.view()));
  }
}

TEST_F(RenderTest, AFailedParameterReadStopsThePreRender) {
  const int64_t before = host.callCount(HostOperation::CheckoutParam);
  // The third read fails. By the order checked above, parameters 1 and 7 were already checked out.
  host.failCall(HostOperation::CheckoutParam, before + 3, 61);
  host.clearCallLog();
  const auto frame = host.renderFrame(request(DEPTH_8));
  EXPECT_EQ(frame.preRender.error, 61);
  // Nothing is read after the refused one, and no input is asked for.
  EXPECT_EQ(host.callCount(HostOperation::CheckoutParam), before + 3);
  EXPECT_EQ(logCount("checkout_layer 0"), 0u);
  // The two reads that succeeded are checked back in even though pre-render stopped.
  EXPECT_EQ(logCount("checkin_param 1") + logCount("checkin_param 7"), 2u);
  expectNothingHeld();
}

TEST_F(RenderTest, OutputsThatDoNotFitTheInputAreRefused) {
  struct Case {
    const char* name;
    int32_t widthChange, heightChange, rowPadding;
    PF_Err error;
  };
  // Error 255 is expected for every output size that differs from the input, except the one that
  // is wider.
  const Case cases[] = {
      {"one pixel narrower", -1, 0, 0, 255},
      // Padded rows long enough for the input, but the world itself is
      // narrower: the pattern would be written beyond its width.
      {"narrower with padded rows", -1, 0, 4, 255},
      {"one row taller", 0, 1, 0, 255},
      {"one row shorter", 0, -1, 0, 255},
      {"wider", 3, 0, 0, 0},
  };
  // Each case is tried at every depth on the same instance, so expectNothingHeld also shows that a
  // refused frame released everything it took.
  for (const Case& c : cases) {
    for (PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
      SCOPED_TRACE(::testing::Message() << c.name << " depth " << depth);
      FrameRequest r = request(depth);
      r.outputWidthChange = c.widthChange;
      r.outputHeightChange = c.heightChange;
      r.outputRowPadding = c.rowPadding;
      const auto frame = host.renderFrame(r);
      EXPECT_EQ(frame.error(), c.error);
      EXPECT_STREQ(frame.render.out.return_msg, "");
      expectNothingHeld();
      if (c.error == 0) {
        // The pattern covers the input's width; the extra columns stay clear.
        const HostImage expected = renderDirect(valuesAt(host, 0, 1), request(depth));
        const Image out = frame.output.view();
        // Narrowing a copy of the view to the input's width compares only the covered columns. For
        // example, with widthChange 3, columns 120 to 122 of each row are then checked to be zero.
        Image covered = out;
        covered.width = expected.width();
        EXPECT_TRUE(sameBytes(covered, expected.view()));
        const size_t px = size_t(pixelSize(depth));
        const std::vector<uint8_t> zeros(px * size_t(c.widthChange), 0);
        for (int32_t y = 0; y < out.height; ++y) {
          EXPECT_EQ(std::memcmp(out.row<uint8_t>(y) + px * size_t(expected.width()), zeros.data(), zeros.size()), 0);
        }
      }
    }
  }
}

// The module's entry point behind a host whose pre-render record carries a
// zero downsample denominator.
PF_Err withBrokenDownsample(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                            void* extra) {
  // Only the pre-render call sees the zero denominator. Set-up and the render call receive the
  // record unchanged.
  if (cmd == PF_Cmd_SMART_PRE_RENDER) in->downsample_x.den = 0;
  return loadedModule().entryPoint()(cmd, in, out, params, output, extra);
}

// start() runs normally through the wrapper. The request uses FrameRequest's defaults apart from
// its 16x16 input.
TEST(BrokenHostRecord, ZeroDownsampleIsRefusedBeforeAnythingIsMade) {
  OfflineHost host(&withBrokenDownsample);
  host.recordCalls(true);
  host.start();
  const HostImage input = gradientImage(16, 16);
  FrameRequest r;
  r.input = &input;
  host.clearCallLog();
  const auto frame = host.renderFrame(r);
  EXPECT_EQ(frame.preRender.error, PF_Err_BAD_CALLBACK_PARAM);
  // No line after the clear may be a handle allocation or a checkout, so the refusal comes before
  // pre-render allocates or reads anything.
  for (const std::string& line : host.callLog()) {
    EXPECT_NE(line.rfind("host_new_handle", 0), 0u) << line;
    EXPECT_NE(line.rfind("checkout_", 0), 0u) << line;
  }
  EXPECT_FALSE(frame.preRenderDataLeft);
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

}  // namespace
}  // namespace quiltora::testing
