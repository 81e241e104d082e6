// Every host operation can be made to fail on a chosen call: the call then
// returns the injected error (or null) and the effect sees it.
#include <gtest/gtest.h>

#include "scripted_effect.h"

namespace quiltora::offline {
namespace {

using testing::acquire;
using testing::currentScript;
using testing::scriptedEntry;

// Builds one scripted call for each host operation, runs each call once normally and once with a
// failure injected on its first call, and checks that the result the effect sees matches the case.
// Each OpCase names the command during which its call runs. Render-time cases get parameters
// declared and a pre-render checkout first, so the render actually reaches the call.
// Pointer-returning operations are turned into error codes so all cases compare the same way.
constexpr PF_Err INJECTED = 4242;

using Call = std::function<PF_Err(PF_InData*, void* extra)>;

// This maps a null return to INJECTED, so operations that report failure by returning null can be
// compared like error codes.
PF_Err nullAs(const void* p) { return p ? PF_Err_NONE : INJECTED; }

struct OpCase {
  HostOperation op;
  PF_Cmd cmd;  // the command in which the call is made
  Call call;
};

// The number of cases must equal the number of HostOperation values up to Sprintf, as the test
// asserts. The slider is a static local, so the lambdas can use it without capturing it.
std::vector<OpCase> everyOperation() {
  static PF_ParamDef slider = [] {
    PF_ParamDef d{};
    d.param_type = PF_Param_SLIDER;
    std::snprintf(d.name, sizeof d.name, "Count");
    d.u.sd = PF_SliderDef{1, 0, 9, 0, 9, 1};
    return d;
  }();
  auto world1 = [](PF_InData* in) { return acquire<PF_WorldSuite1>(in, PF_WORLD_SUITE, 1); };
  // This runs the steps in order: register, get the effect, get stream 1. Only the stream call's
  // error is returned. Later callers read the effect or stream through the reference arguments.
  auto aegp = [](PF_InData* in, AEGP_PluginID& id, AEGP_EffectRefH& effect, AEGP_StreamRefH& stream) {
    acquire<AEGP_UtilitySuite7>(in, AEGP_UTILITY_SUITE, 7)->AEGP_RegisterWithAEGP(nullptr, "T", &id);
    acquire<AEGP_PFInterfaceSuite1>(in, AEGP_PF_INTERFACE_SUITE, 1)->AEGP_GetNewEffectForEffect(id, in->effect_ref, &effect);
    return acquire<AEGP_StreamSuite7>(in, AEGP_STREAM_SUITE, 7)->AEGP_GetNewEffectStreamByIndex(id, effect, 1, &stream);
  };
  // The input layer is checked out before sampling, so the parameter block points at real pixels.
  auto sampling = [](PF_InData* in, void* extra, bool area) {
    PF_EffectWorld* input = nullptr;
    static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
    PF_SampPB pb{0x10000, 0x10000, 0, input, 0};
    PF_Pixel out{};
    auto* s = acquire<PF_Sampling8Suite1>(in, PF_SAMPLING8_SUITE, 1);
    return area ? s->area_sample(in->effect_ref, 0x8000, 0x8000, &pb, &out)
                : s->subpixel_sample(in->effect_ref, 0x8000, 0x8000, &pb, &out);
  };
  const PF_Cmd R = PF_Cmd_SMART_RENDER;
  // Each capturing lambda gets its own copy of def, and mutable lets checkout_param write into
  // that copy.
  PF_ParamDef def{};
  return {
      {HostOperation::AddParam, PF_Cmd_PARAMS_SETUP,
       [](PF_InData* in, void*) { PF_ParamDef d = slider; return in->inter.add_param(in->effect_ref, -1, &d); }},
      {HostOperation::CheckoutParam, R,
       [def](PF_InData* in, void*) mutable { return in->inter.checkout_param(in->effect_ref, 1, 0, 1, 24, &def); }},
      {HostOperation::CheckinParam, R,
       [def](PF_InData* in, void*) mutable {
         // Check-in needs a checked-out parameter. The checkout here is not the operation under
         // test, so an injected failure lands on the check-in.
         in->inter.checkout_param(in->effect_ref, 1, 0, 1, 24, &def);
         return in->inter.checkin_param(in->effect_ref, &def);
       }},
      {HostOperation::Abort, R, [](PF_InData* in, void*) { return in->inter.abort(in->effect_ref); }},
      {HostOperation::Progress, R, [](PF_InData* in, void*) { return in->inter.progress(in->effect_ref, 1, 2); }},
      {HostOperation::Copy, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld *input = nullptr, *output = nullptr;
         static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
         static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_output(in->effect_ref, &output);
         return in->utils->copy(in->effect_ref, input, output, nullptr, nullptr);
       }},
      {HostOperation::Fill, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld* output = nullptr;
         static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_output(in->effect_ref, &output);
         const PF_Pixel c{};
         return in->utils->fill(in->effect_ref, &c, nullptr, output);
       }},
      {HostOperation::Premultiply, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld* output = nullptr;
         static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_output(in->effect_ref, &output);
         return in->utils->premultiply(in->effect_ref, 0, output);
       }},
      {HostOperation::NewHandle, R, [](PF_InData* in, void*) { return nullAs(in->utils->host_new_handle(4)); }},
      {HostOperation::LockHandle, R,
       [](PF_InData* in, void*) {
         // The handle is created and disposed around the lock, so only the lock's result decides
         // the outcome.
         PF_Handle h = in->utils->host_new_handle(4);
         const PF_Err e = nullAs(in->utils->host_lock_handle(h));
         in->utils->host_dispose_handle(h);
         return e;
       }},
      {HostOperation::CheckoutLayer, PF_Cmd_SMART_PRE_RENDER,
       [](PF_InData* in, void* extra) {
         auto* pre = static_cast<PF_PreRenderExtra*>(extra);
         PF_CheckoutResult r{};
         // This case runs in pre-render itself, so this is the first checkout_layer call, and the
         // injection targets it.
         return pre->cb->checkout_layer(in->effect_ref, 0, 0, &pre->input->output_request, 0, 1, 24, &r);
       }},
      {HostOperation::CheckoutLayerPixels, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld* input = nullptr;
         return static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
       }},
      {HostOperation::CheckoutOutput, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld* output = nullptr;
         return static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_output(in->effect_ref, &output);
       }},
      {HostOperation::AcquireSuite, R,
       [](PF_InData* in, void*) {
         const void* s = nullptr;
         // The suite is requested directly through pica_basicP, so AcquireSuite's own error is
         // what gets returned.
         return in->pica_basicP->AcquireSuite(PF_HANDLE_SUITE, 1, &s);
       }},
      {HostOperation::RegisterWithAEGP, R,
       [](PF_InData* in, void*) {
         AEGP_PluginID id = 0;
         return acquire<AEGP_UtilitySuite7>(in, AEGP_UTILITY_SUITE, 7)->AEGP_RegisterWithAEGP(nullptr, "T", &id);
       }},
      {HostOperation::GetNewEffectForEffect, R,
       [aegp](PF_InData* in, void*) {
         AEGP_PluginID id = 0;
         AEGP_EffectRefH effect = nullptr;
         AEGP_StreamRefH stream = nullptr;
         aegp(in, id, effect, stream);
         // Getting an effect reports failure only as a null effect.
         return nullAs(effect);
       }},
      {HostOperation::GetNewEffectStreamByIndex, R,
       [aegp](PF_InData* in, void*) {
         AEGP_PluginID id = 0;
         AEGP_EffectRefH effect = nullptr;
         AEGP_StreamRefH stream = nullptr;
         return aegp(in, id, effect, stream);
       }},
      {HostOperation::DisposeStream, R,
       [aegp](PF_InData* in, void*) {
         AEGP_PluginID id = 0;
         AEGP_EffectRefH effect = nullptr;
         AEGP_StreamRefH stream = nullptr;
         aegp(in, id, effect, stream);
         // Disposal runs on whatever stream the chain produced.
         return acquire<AEGP_StreamSuite7>(in, AEGP_STREAM_SUITE, 7)->AEGP_DisposeStream(stream);
       }},
      {HostOperation::SetDynamicStreamFlag, R,
       [aegp](PF_InData* in, void*) {
         AEGP_PluginID id = 0;
         AEGP_EffectRefH effect = nullptr;
         AEGP_StreamRefH stream = nullptr;
         aegp(in, id, effect, stream);
         // The flag call depends on the stream obtained earlier in the same chain.
         return acquire<AEGP_DynamicStreamSuite2>(in, AEGP_DYNAMIC_STREAM_SUITE, 2)
             ->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, 0, 1);
       }},
      {HostOperation::UpdateParamUI, R,
       [](PF_InData* in, void*) {
         PF_ParamDef d = slider;
         return acquire<PF_ParamUtilsSuite1>(in, PF_PARAM_UTILS_SUITE, 1)->PF_UpdateParamUI(in->effect_ref, 1, &d);
       }},
      {HostOperation::GetCurrentState, R,
       [](PF_InData* in, void*) {
         PF_State s{};
         return acquire<PF_ParamUtilsSuite1>(in, PF_PARAM_UTILS_SUITE, 1)->PF_GetCurrentState(in->effect_ref, &s);
       }},
      {HostOperation::HasParamChanged, R,
       [](PF_InData* in, void*) {
         PF_State s{};
         PF_Boolean changed = 0;
         return acquire<PF_ParamUtilsSuite1>(in, PF_PARAM_UTILS_SUITE, 1)->PF_HasParamChanged(in->effect_ref, &s, -1, &changed);
       }},
      {HostOperation::DisposeEffect, R,
       [aegp](PF_InData* in, void*) {
         AEGP_PluginID id = 0;
         AEGP_EffectRefH effect = nullptr;
         AEGP_StreamRefH stream = nullptr;
         aegp(in, id, effect, stream);
         // This disposes the effect reference obtained by the chain.
         return acquire<AEGP_EffectSuite2>(in, AEGP_EFFECT_SUITE, 2)->AEGP_DisposeEffect(effect);
       }},
      {HostOperation::NewWorld, R,
       [world1](PF_InData* in, void*) {
         PF_EffectWorld w{};
         return world1(in)->new_world(in->effect_ref, 2, 2, PF_NewWorldFlag_CLEAR_PIXELS, &w);
       }},
      {HostOperation::DisposeWorld, R,
       [world1](PF_InData* in, void*) {
         PF_EffectWorld w{};
         world1(in)->new_world(in->effect_ref, 2, 2, PF_NewWorldFlag_CLEAR_PIXELS, &w);
         // A world is created first so the disposal has something to act on.
         return world1(in)->dispose_world(in->effect_ref, &w);
       }},
      {HostOperation::GetPixelFormat, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld* input = nullptr;
         static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
         PF_PixelFormat f{};
         return acquire<PF_WorldSuite2>(in, PF_WORLD_SUITE, 2)->PF_GetPixelFormat(input, &f);
       }},
      {HostOperation::Convolve, R,
       [](PF_InData* in, void* extra) {
         PF_EffectWorld* output = nullptr;
         static_cast<PF_SmartRenderExtra*>(extra)->cb->checkout_output(in->effect_ref, &output);
         int32_t k[1] = {1};
         const PF_LRect area{0, 0, 1, 1};
         return acquire<PF_WorldTransformSuite1>(in, PF_WORLD_TRANSFORM_SUITE, 1)
             ->convolve(in->effect_ref, output, &area, 3, 1, k, k, k, k, output);
       }},
      {HostOperation::SubpixelSample, R, [sampling](PF_InData* in, void* extra) { return sampling(in, extra, false); }},
      {HostOperation::AreaSample, R, [sampling](PF_InData* in, void* extra) { return sampling(in, extra, true); }},
      {HostOperation::Sprintf, R,
       [](PF_InData* in, void*) {
         // The buffer starts out non-empty, so a call that clears it can be told apart from one
         // that never wrote to it.
         char text[8] = "unset";
         const int32_t n = in->utils->ansi.sprintf(text, sizeof text, "%d", 5);
         // An injected sprintf failure shows up as a negative count with an emptied buffer. Only
         // that combination counts as the error.
         return n < 0 && text[0] == 0 ? INJECTED : PF_Err_NONE;
       }},
  };
}

TEST(FaultInjection, EveryOperationFailsOnItsChosenCall) {
  const auto cases = everyOperation();
  ASSERT_EQ(cases.size(), size_t(HostOperation::Sprintf) + 1) << "one case per operation";
  // A single 2x2 8-bit image serves as the input for every render case.
  HostImage input(2, 2, DEPTH_8);
  for (const OpCase& c : cases) {
    // The run without injection confirms that the call succeeds normally, so a failure in the
    // injected run comes from the injection.
    for (bool inject : {false, true}) {
      OfflineHost host{scriptedEntry};
      PF_ParamDef d{};
      d.param_type = PF_Param_SLIDER;
      std::snprintf(d.name, sizeof d.name, "Count");
      d.u.sd = PF_SliderDef{1, 0, 9, 0, 9, 1};
      // Render-time calls check out or update parameter 1, so the slider is declared first. The
      // AddParam case adds it during its own params setup instead.
      if (c.cmd != PF_Cmd_PARAMS_SETUP) {
        ASSERT_EQ(testing::declare(host, {d}), PF_Err_NONE);
      }
      // The failure is set for call number 1, so the first use of the operation returns INJECTED.
      if (inject) host.failCall(c.op, 1, INJECTED);
      PF_Err result = -1;
      currentScript() = [&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
        // The pre-render checkout sets the result rectangle so the render can go ahead. It is
        // skipped for the CheckoutLayer case so that case's own call is the first checkout.
        if (cmd == PF_Cmd_SMART_PRE_RENDER && c.cmd != PF_Cmd_SMART_PRE_RENDER) {
          auto* pre = static_cast<PF_PreRenderExtra*>(extra);
          PF_CheckoutResult r{};
          pre->cb->checkout_layer(in->effect_ref, 0, 0, &pre->input->output_request, 0, 1, 24, &r);
          pre->output->result_rect = r.result_rect;
        }
        if (cmd == c.cmd) result = c.call(in, extra);
        return PF_Err_NONE;
      };
      if (c.cmd == PF_Cmd_PARAMS_SETUP) {
        host.paramsSetup();
      } else {
        FrameRequest request;
        request.input = &input;
        host.renderFrame(request);
      }
      // The script captures locals of this iteration, so it is cleared before they go out of
      // scope.
      currentScript() = nullptr;
      EXPECT_EQ(result, inject ? INJECTED : PF_Err_NONE) << "operation " << int(c.op) << (inject ? " injected" : "");
      // A count of at least one shows that the operation was actually reached, not bypassed.
      EXPECT_GE(host.callCount(c.op), 1) << "operation " << int(c.op);
    }
  }
}

}  // namespace
}  // namespace quiltora::offline
