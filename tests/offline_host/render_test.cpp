// The frame protocol: pre-render with the output request and the input's
// rectangles, smart render with the checked-out input and output, reduced
// resolution, the pre-render data's fate, abort and progress.
#include <gtest/gtest.h>

#include <cstring>

#include "scripted_effect.h"

namespace quiltora::offline {
namespace {

using testing::currentScript;
using testing::scriptedEntry;

// Builds an opaque 8-bit image whose red channel rises by 10 per column and green by 10 per row,
// with blue fixed at 7. Pixel8 is ordered alpha, red, green, blue. The uint8_t casts wrap modulo
// 256 once a coordinate reaches 26, so the 200x100 image used below repeats its ramps.
HostImage gradient(int32_t w, int32_t h) {
  HostImage image(w, h, DEPTH_8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.view().at<Pixel8>(x, y) = Pixel8{255, uint8_t(x * 10), uint8_t(y * 10), 7};
  return image;
}

// Pre-render: asks for the input and reports its rectangle; render: copies
// the input to the output. Records what it saw.
struct Seen {
  // request is the input's output request seen in pre-render, startRect is the result rectangle
  // before the effect writes it, and extent is the extent hint seen in smart render.
  PF_LRect request{}, startRect{}, extent{};
  PF_RationalScale downsample{};
  int32_t bitdepth = 0;
  // Starts at -1 rather than an error code, so a test can tell that checkout_layer_pixels never
  // ran.
  PF_Err pixels = -1;
  int32_t inputWidth = 0, outputWidth = 0, outputHeight = 0;
  PF_PixelFormat format = PF_PixelFormat_INVALID;
};

// Installs a script that captures seen by reference, so seen must outlive every render that runs
// under this script. With checkoutInPreRender false, pre-render never checks out layer 0, which
// makes the later pixel checkout fail.
void copyingEffect(Seen& seen, bool checkoutInPreRender = true) {
  currentScript() = [&seen, checkoutInPreRender](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
    if (cmd == PF_Cmd_SMART_PRE_RENDER) {
      auto* pre = static_cast<PF_PreRenderExtra*>(extra);
      seen.request = pre->input->output_request.rect;
      seen.startRect = pre->output->result_rect;
      seen.bitdepth = pre->input->bitdepth;
      seen.downsample = in->downsample_x;
      if (!checkoutInPreRender) {
        // Without a checkout, the pre-render still succeeds by claiming the whole request as its
        // result, so any failure shows up only in smart render.
        pre->output->result_rect = pre->input->output_request.rect;
        return PF_Err_NONE;
      }
      PF_CheckoutResult result{};
      // Asks for layer 0 with exactly the request the host passed in. An error is returned as it
      // is and ends the frame in pre-render.
      if (PF_Err e = pre->cb->checkout_layer(in->effect_ref, 0, 0, &pre->input->output_request, in->current_time,
                                             in->time_step, in->time_scale, &result)) {
        return e;
      }
      // The result rectangles come from the checkout, so the output the host allocates matches the
      // input the effect will receive.
      pre->output->result_rect = result.result_rect;
      pre->output->max_result_rect = result.max_result_rect;
      return PF_Err_NONE;
    }
    if (cmd == PF_Cmd_SMART_RENDER) {
      auto* render = static_cast<PF_SmartRenderExtra*>(extra);
      seen.extent = in->extent_hint;
      PF_EffectWorld* input = nullptr;
      PF_EffectWorld* output = nullptr;
      // The error is kept in seen before returning, so a test can read why render stopped. On
      // failure the output is never checked out.
      seen.pixels = render->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
      if (seen.pixels) return seen.pixels;
      if (PF_Err e = render->cb->checkout_output(in->effect_ref, &output)) return e;
      seen.inputWidth = input->width;
      seen.outputWidth = output->width;
      seen.outputHeight = output->height;
      const void* s = nullptr;
      in->pica_basicP->AcquireSuite(PF_WORLD_SUITE, 2, &s);
      static_cast<const PF_WorldSuite2*>(s)->PF_GetPixelFormat(output, &seen.format);
      in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 2);
      // The copy's error becomes the render's error, so a failed copy fails the frame.
      return in->utils->copy(in->effect_ref, input, output, nullptr, nullptr);
    }
    return PF_Err_NONE;
  };
}

class Render : public ::testing::Test {
 protected:
  // Call recording is switched on so that tests can inspect callLog().
  Render() { host.recordCalls(true); }
  // currentScript() is a process-wide static whose lambdas capture locals of the finished test, so
  // it is cleared before the next test can call it.
  void TearDown() override { currentScript() = nullptr; }
  OfflineHost host{scriptedEntry};
  HostImage input = gradient(5, 4);
};

TEST_F(Render, HandsOverTheInputAndTakesTheOutputAtEveryDepthAndResolution) {
  struct Case {
    PixelDepth depth;
    int32_t downsample;
    int32_t bits;
    PF_PixelFormat format;
  };
  // Each depth is paired with a different reduction factor, along with the bitdepth and pixel
  // format the effect should see at that depth.
  for (const Case& c : {Case{DEPTH_8, 1, 8, PF_PixelFormat_ARGB32}, Case{DEPTH_16, 2, 16, PF_PixelFormat_ARGB64},
                        Case{DEPTH_FLOAT, 3, 32, PF_PixelFormat_ARGB128}}) {
    Seen seen;
    copyingEffect(seen);
    FrameRequest request;
    request.input = &input;
    request.depth = c.depth;
    request.downsample = c.downsample;
    FrameResult frame = host.renderFrame(request);
    ASSERT_EQ(frame.error(), PF_Err_NONE);
    // The reference image is the input converted and then reduced. The copying effect's output
    // must match it byte for byte, so the effect must have received exactly these pixels.
    const HostImage expected = input.converted(c.depth).downsampled(c.downsample);
    const PF_LRect whole{0, 0, expected.width(), expected.height()};
    EXPECT_EQ(seen.bitdepth, c.bits);
    // Reduced resolution reaches the effect as the ratio 1/factor, for example 1/3 in the float
    // case.
    EXPECT_EQ(seen.downsample.num, 1);
    EXPECT_EQ(seen.downsample.den, uint32_t(c.downsample));
    // memcmp compares all four PF_LRect fields at once: the request must be the whole reduced
    // frame, starting at the origin.
    EXPECT_EQ(std::memcmp(&seen.request, &whole, sizeof whole), 0);
    // Only the width of the initial result rectangle is checked; it must be zero before the effect
    // fills it in.
    EXPECT_EQ(seen.startRect.right - seen.startRect.left, 0) << "result rectangles start empty";
    EXPECT_EQ(std::memcmp(&seen.extent, &whole, sizeof whole), 0);
    EXPECT_EQ(seen.outputWidth, expected.width());
    EXPECT_EQ(seen.outputHeight, expected.height());
    EXPECT_EQ(seen.format, c.format);
    ASSERT_EQ(frame.output.width(), expected.width());
    ASSERT_EQ(frame.output.depth(), c.depth);
    const Image out = frame.output.view(), want = expected.view();
    // Each row compares out.rowBytes bytes. This assumes the output and the reference share a row
    // stride, which the width and depth assertions above make likely.
    for (int y = 0; y < want.height; ++y) EXPECT_EQ(std::memcmp(out.row<char>(y), want.row<char>(y), size_t(out.rowBytes)), 0);
    // Checked on every pass, so each frame must give back every world, suite and handle before the
    // next frame starts.
    EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
  }
  // The log accumulates across all three frames; its first entry is the pre-render checkout of
  // layer 0 in the first frame.
  EXPECT_EQ(host.callLog()[0], "checkout_layer 0");
}

TEST_F(Render, AnInputAlreadyAsTheFrameNeedsItIsHandedOverItself) {
  HostImage negativeZero(2, 2, DEPTH_FLOAT);
  // Conversion turns -0.0 into +0.0, so this image's bytes differ from what the frame needs even
  // at float depth and full size. That is why it must be copied rather than handed over.
  negativeZero.view().at<PixelF>(1, 1).red = -0.0f;  // the reduction gives +0.0
  const HostImage asFloat = input.converted(DEPTH_FLOAT);
  struct Case {
    const char* what;
    const HostImage* image;
    PixelDepth depth;
    int32_t downsample;
    bool itself;
  };
  // itself is true only when the depth matches, the factor is 1 and the pixels already equal their
  // converted form.
  for (const Case& c : {Case{"8-bit, full", &input, DEPTH_8, 1, true}, Case{"float, full", &asFloat, DEPTH_FLOAT, 1, true},
                        Case{"another depth", &input, DEPTH_16, 1, false}, Case{"half", &input, DEPTH_8, 2, false},
                        Case{"-0.0 in float", &negativeZero, DEPTH_FLOAT, 1, false}}) {
    SCOPED_TRACE(c.what);
    Seen seen;
    copyingEffect(seen);
    const void* handedOver = nullptr;
    // The previous script is saved by value. Calling currentScript() from inside the wrapper would
    // call the wrapper again.
    const auto copy = currentScript();
    // The wrapper checks out layer 0's pixels only to note their address, then the copying script
    // checks them out again. The frame must still succeed, so a second checkout in the same render
    // has to work.
    currentScript() = [&](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef** params, void* extra) -> PF_Err {
      if (cmd == PF_Cmd_SMART_RENDER) {
        PF_EffectWorld* world = nullptr;
        static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_layer_pixels(in->effect_ref, 0, &world);
        handedOver = world->data;
      }
      return copy(cmd, in, out, params, extra);
    };
    FrameRequest request;
    request.input = c.image;
    request.depth = c.depth;
    request.downsample = c.downsample;
    const FrameResult frame = host.renderFrame(request);
    ASSERT_EQ(frame.error(), PF_Err_NONE);
    // Compares addresses: when handed over itself, the world the effect sees points straight at
    // the caller's pixels.
    EXPECT_EQ(handedOver == c.image->view().data, c.itself);
    // Handed over or copied, the effect sees the converted, reduced image.
    const HostImage expected = c.image->converted(c.depth).downsampled(c.downsample);
    const Image out = frame.output.view(), want = expected.view();
    for (int y = 0; y < want.height; ++y) EXPECT_EQ(std::memcmp(out.row<char>(y), want.row<char>(y), size_t(out.rowBytes)), 0);
  }
}

// A viewer makes the reduced input once and hands it with every frame: the
// effect gets that very image, the bytes the host would have made itself.
TEST_F(Render, APreparedInputIsHandedOverAsItIs) {
  struct Case {
    PixelDepth depth;
    int32_t downsample;
  };
  for (const Case& c : {Case{DEPTH_8, 1}, Case{DEPTH_8, 3}, Case{DEPTH_16, 2}, Case{DEPTH_FLOAT, 1}, Case{DEPTH_FLOAT, 4}}) {
    SCOPED_TRACE(std::to_string(int(c.depth)) + " at 1/" + std::to_string(c.downsample));
    // The prepared image must be byte-identical to what the host would produce from input at this
    // depth and factor.
    const HostImage prepared = preparedFrameImage(input, c.depth, c.downsample);
    const HostImage expected = input.converted(c.depth).downsampled(c.downsample);
    ASSERT_EQ(prepared.width(), expected.width());
    ASSERT_EQ(prepared.depth(), c.depth);
    for (int y = 0; y < expected.height(); ++y)
      EXPECT_EQ(std::memcmp(prepared.view().row<char>(y), expected.view().row<char>(y), size_t(expected.rowBytes())), 0);
    Seen seen;
    copyingEffect(seen);
    const void* handedOver = nullptr;
    const auto copy = currentScript();
    currentScript() = [&](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef** params, void* extra) -> PF_Err {
      if (cmd == PF_Cmd_SMART_RENDER) {
        PF_EffectWorld* world = nullptr;
        static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_layer_pixels(in->effect_ref, 0, &world);
        handedOver = world->data;
      }
      return copy(cmd, in, out, params, extra);
    };
    FrameRequest request;
    request.input = &input;
    request.preparedInput = &prepared;
    request.depth = c.depth;
    request.downsample = c.downsample;
    const FrameResult frame = host.renderFrame(request);
    ASSERT_EQ(frame.error(), PF_Err_NONE);
    EXPECT_EQ(handedOver, prepared.view().data);
    EXPECT_EQ(seen.downsample.den, uint32_t(c.downsample));
    const Image out = frame.output.view(), want = expected.view();
    for (int y = 0; y < want.height; ++y) EXPECT_EQ(std::memcmp(out.row<char>(y), want.row<char>(y), size_t(out.rowBytes)), 0);
    // One made for another factor or depth is refused, never handed over.
    FrameRequest other = request;
    other.downsample = c.downsample + 1;
    // A mismatched prepared image makes renderFrame throw HostError rather than return a frame
    // error.
    EXPECT_THROW(host.renderFrame(other), HostError);
    other = request;
    other.depth = c.depth == DEPTH_8 ? DEPTH_16 : DEPTH_8;
    EXPECT_THROW(host.renderFrame(other), HostError);
  }
  // A reduction factor of zero is refused when the image is prepared.
  EXPECT_THROW(preparedFrameImage(input, DEPTH_8, 0), HostError);
}

TEST_F(Render, LayerPixelsNeedACheckoutInPreRender) {
  Seen seen;
  copyingEffect(seen, false);
  FrameRequest request;
  request.input = &input;
  const FrameResult frame = host.renderFrame(request);
  EXPECT_EQ(frame.render.error, PF_Err_BAD_CALLBACK_PARAM);
  // The script returns before checkout_output, so the frame's output stays empty.
  EXPECT_EQ(frame.output.width(), 0) << "the effect never checked out its output";
  // That single refused checkout is also recorded as exactly one misuse.
  EXPECT_EQ(host.outstanding().misuses.size(), 1u);
}

TEST_F(Render, PreRenderDataGoesToTheDeletionCallbackOrStaysWithTheHost) {
  // The deletion callback is a captureless lambda used as a function pointer, so it can reach only
  // a static. The static is reset because it outlives each run of the test.
  static PF_Handle deleted;
  deleted = nullptr;
  // One frame with a deletion callback and two without, so two 24-byte handles are left with the
  // host at the end.
  for (bool withCallback : {true, false, false}) {
    currentScript() = [withCallback](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
      if (cmd != PF_Cmd_SMART_PRE_RENDER) return PF_Err_NONE;
      auto* pre = static_cast<PF_PreRenderExtra*>(extra);
      pre->output->pre_render_data = in->utils->host_new_handle(24);
      if (withCallback) {
        // The callback records the handle and disposes of it through the in_data it is given, so
        // that handle is no longer live.
        pre->output->delete_pre_render_data_func = [](const PF_InData* deletionIn, void* data) {
          deleted = static_cast<PF_Handle>(data);
          deletionIn->utils->host_dispose_handle(deleted);
        };
      }
      return PF_Err_NONE;
    };
    FrameRequest request;
    request.input = &input;
    const FrameResult frame = host.renderFrame(request);
    EXPECT_EQ(frame.preRenderDataLeft, !withCallback);
  }
  EXPECT_NE(deleted, nullptr);
  const Holdings h = host.outstanding();
  // The two handles left behind are counted as held pre-render data, not as leaks: outstanding()
  // stays empty while both are still live.
  EXPECT_EQ(h.preRenderDataHeld, 2);
  EXPECT_TRUE(h.empty()) << h.describe();
  EXPECT_EQ(host.liveHandleCount(), 2);
}

TEST_F(Render, AbortAndProgressReachTheHooks) {
  std::vector<std::pair<int32_t, int32_t>> reports;
  host.setProgressHandler([&](int32_t c, int32_t t) { reports.emplace_back(c, t); });
  bool stop = false;
  // The abort check reads stop by reference, so the script flipping it mid-render changes later
  // answers within the same frame.
  host.setAbortCheck([&] { return stop; });
  std::vector<PF_Err> results;
  currentScript() = [&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void*) -> PF_Err {
    if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
    results.push_back(in->inter.progress(in->effect_ref, 1, 4));
    results.push_back(in->inter.abort(in->effect_ref));
    stop = true;
    results.push_back(in->inter.abort(in->effect_ref));
    results.push_back(in->inter.progress(in->effect_ref, 2, 4));
    return PF_Err_NONE;
  };
  FrameRequest request;
  request.input = &input;
  host.renderFrame(request);
  EXPECT_EQ(results, (std::vector<PF_Err>{0, 0, PF_Interrupt_CANCEL, PF_Interrupt_CANCEL}));
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{1, 4}, {2, 4}}));
}

TEST_F(Render, PointsAndLayersFollowTheReducedResolution) {
  PF_ParamDef point{};
  point.param_type = PF_Param_POINT;
  std::snprintf(point.name, sizeof point.name, "Offset");
  // Point defaults are 16.16 fixed values read as percentages of the input size: 50 % across and
  // 25 % down.
  point.u.td.x_default = 50 << 16;
  point.u.td.y_default = 25 << 16;
  PF_ParamDef layer{};
  layer.param_type = PF_Param_LAYER;
  std::snprintf(layer.name, sizeof layer.name, "Layer");
  // Index 0 is the input, so the point is parameter 1 and the layer is parameter 2.
  ASSERT_EQ(testing::declare(host, {point, layer}), PF_Err_NONE);
  // Choosing a layer for parameter 2 is what makes request.layer (the 9x7 image) appear as that
  // parameter.
  host.setValue(2, LayerChoice{true});
  const HostImage other = gradient(9, 7);
  PF_ParamDef gotPoint{}, gotLayer{}, gotInput{};
  currentScript() = [&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void*) -> PF_Err {
    if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
    // Each parameter is checked out and checked in at once; its copied fields are read after the
    // render ends.
    auto get = [&](int32_t i, PF_ParamDef& d) {
      in->inter.checkout_param(in->effect_ref, i, in->current_time, in->time_step, in->time_scale, &d);
      in->inter.checkin_param(in->effect_ref, &d);
    };
    get(0, gotInput);
    get(1, gotPoint);
    get(2, gotLayer);
    return PF_Err_NONE;
  };
  const HostImage big = gradient(200, 100);
  FrameRequest request;
  request.input = &big;
  request.layer = &other;
  request.depth = DEPTH_16;
  request.downsample = 4;
  host.renderFrame(request);
  EXPECT_EQ(gotPoint.u.td.x_value, 25 << 16);          // 50 % of 200, divided by 4
  EXPECT_EQ(gotPoint.u.td.y_value, (25 << 16) / 4);    // 25 % of 100, divided by 4
  // 200 / 4 = 50 pixels wide, and 16-bit depth sets the deep flag.
  EXPECT_EQ(gotInput.u.ld.ld.width, 50);
  EXPECT_EQ(gotInput.u.ld.ld.world_flags, PF_WorldFlag_DEEP);
  EXPECT_NE(gotLayer.u.ld.ld.data, nullptr);
  // The 9x7 layer is reduced by 4 and rounded up: 9 / 4 = 2.25 gives 3, and 7 / 4 = 1.75 gives 2.
  EXPECT_EQ(gotLayer.u.ld.ld.width, 3);
  EXPECT_EQ(gotLayer.u.ld.ld.height, 2);
  // The stored value stays in full-resolution pixels: 50 % of 200 is 100, and 25 % of 100 is 25.
  EXPECT_EQ(std::get<PointValue>(host.valueAt(1, 0)), (PointValue{100, 25}));
}

}  // namespace
}  // namespace quiltora::offline
