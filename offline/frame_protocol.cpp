// The frame protocol: pre-render, then smart render, with the callbacks that
// check out the layers and the output of the frame being rendered, and what
// becomes of the effect's pre-render data afterwards (see offline_host.cpp).
#include <algorithm>

#include "offline/callback_context.h"
#include "offline/pixel_format.h"

namespace quiltora::offline {

using namespace detail;

namespace {

// The host of a frame callback's reference, when that host is rendering a frame.
HostState* frameHostOf(PF_ProgPtr ref) {
  // The host must be inside renderFrame, which sets frame before sending pre-render and resets it
  // afterwards. A stray reference, or a call made outside a frame, yields null, which openCallback
  // turns into PF_Err_BAD_CALLBACK_PARAM.
  HostState* host = hostOf(ref);
  return host && host->frame ? host : nullptr;
}

// A rectangle with zero or negative width or height is empty; for example, {0, 0, 0, 5} is empty.
bool emptyRect(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, int32_t checkout_id, const PF_RenderRequest* request,
                     int32_t, int32_t, uint32_t, PF_CheckoutResult* result) {
  HostState* host = frameHostOf(ref);
  // The call is counted, and any planned failure is returned, before its arguments are checked.
  if (const PF_Err e = openCallback(host, HostOperation::CheckoutLayer, "checkout_layer " + std::to_string(index))) return e;
  // Layers may be checked out only during pre-render; smart render must use the checkout IDs
  // recorded here.
  if (!request || !result || host->frame->inSmartRender) return PF_Err_BAD_CALLBACK_PARAM;
  // Index 0 is the input. Parameters are numbered 1 through params.size(), so an index equal to
  // the size is still accepted.
  if (index < 0 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  if (index > 0 && host->slot(index).decl.def.param_type != PF_Param_LAYER) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_LayerDef view = host->layerView(index);
  // A layer with no pixels reports a 0×0 result and reference size.
  const int32_t w = view.data ? view.width : 0, h = view.data ? view.height : 0;
  // Reusing a checkout ID replaces the index it mapped to.
  host->frame->layerCheckouts[checkout_id] = index;
  result->result_rect = PF_LRect{0, 0, w, h};
  result->max_result_rect = result->result_rect;
  result->ref_width = w;
  result->ref_height = h;
  result->solid = 0;
  return PF_Err_NONE;
}

PF_Err checkoutLayerPixels(PF_ProgPtr ref, int32_t checkout_id, PF_EffectWorld** pixels) {
  HostState* host = frameHostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::CheckoutLayerPixels,
                                   "checkout_layer_pixels " + std::to_string(checkout_id))) {
    return e;
  }
  if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
  const auto it = host->frame->layerCheckouts.find(checkout_id);
  if (it == host->frame->layerCheckouts.end()) {
    host->misuse("checkout_layer_pixels " + std::to_string(checkout_id) + " never checked out in pre-render");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Index 0 maps to the input world, and every other layer index maps to the frame's single layer
  // world.
  PF_EffectWorld* world = it->second == 0 ? &host->frame->inputWorld : &host->frame->layerWorld;
  // If a layer parameter was checked out but the request had no layer image, this world has no
  // data and the call is refused.
  if (!world->data) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = world;
  return PF_Err_NONE;
}

// The checkin is logged but not counted, so it cannot be made to fail. It does not end the
// checkout, so a repeated checkin also succeeds.
PF_Err checkinLayerPixels(PF_ProgPtr ref, int32_t checkout_id) {
  HostState* host = frameHostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  host->note("checkin_layer_pixels " + std::to_string(checkout_id));
  return host->frame->layerCheckouts.count(checkout_id) ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  HostState* host = frameHostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::CheckoutOutput, "checkout_output")) return e;
  if (!output) return PF_Err_BAD_CALLBACK_PARAM;
  FrameState& f = *host->frame;
  // The output image is made only once per frame, on the first checkout; later calls return the
  // same world.
  if (!f.output) {
    const PF_LRect r = f.resultRect;
    const FrameRequest& q = f.request;
    // For example, a result rect of {10, 10, 110, 60} with a width change of 4 and a height change
    // of 0 gives an output of 104 × 50. A change that would make a size negative gives 0 instead.
    const int32_t width = emptyRect(r) ? 0 : std::max(0, r.right - r.left + q.outputWidthChange);
    const int32_t height = emptyRect(r) ? 0 : std::max(0, r.bottom - r.top + q.outputHeightChange);
    const int32_t padding = std::max(0, q.outputRowPadding);
    f.output = HostImage(width + padding, height, q.depth);
    host->registerHostWorld(f.outputWorld, *f.output);
    // With a padding of 8, the image is 112 pixels wide while the world reports 104, leaving 8
    // spare pixels at the end of each row.
    f.outputWorld.width = width;  // the padding stays beyond the world's width
    f.outputWorld.extent_hint.right = width;
  }
  *output = &f.outputWorld;
  return PF_Err_NONE;
}

// An image of the request in the frame's depth, reduced by the frame's
// factor: the image itself when neither changes a bit of it, else a copy kept
// in `copy`. Only what differs is done, and no copy is made twice.
const HostImage& frameImage(const HostImage& given, PixelDepth depth, int32_t downsample,
                            std::optional<HostImage>& copy) {
  if (given.depth() == depth) {
    // This is the only case where no copy is made: the depth already matches and factor 1 leaves
    // the image unchanged.
    if (downsample == 1 && given.unchangedAtFactorOne()) return given;
    return copy.emplace(given.downsampled(downsample));
  }
  // When the depth differs, the image is converted first and then reduced only if that would
  // change the converted copy.
  copy.emplace(given.converted(depth));
  if (downsample != 1 || !copy->unchangedAtFactorOne()) copy = copy->downsampled(downsample);
  return *copy;
}

// A prepared image stands in for the request's own only when it is what
// frameImage would have made: the reduced size, in the frame's depth.
void checkPrepared(const HostImage* prepared, const HostImage& given, const FrameRequest& request) {
  // Reduced sizes round up; for example, a width of 101 at factor 2 gives 51.
  const int32_t n = request.downsample;
  if (prepared && (prepared->depth() != request.depth || prepared->width() != (given.width() + n - 1) / n ||
                   prepared->height() != (given.height() + n - 1) / n))
    throw HostError("a prepared image does not match its frame's depth and downsample factor");
}

const HostImage& preparedOrMade(const HostImage* prepared, const HostImage& given, const FrameRequest& request,
                                std::optional<HostImage>& copy) {
  return prepared ? *prepared : frameImage(given, request.depth, request.downsample, copy);
}

}  // namespace

HostImage preparedFrameImage(const HostImage& given, PixelDepth depth, int32_t downsample) {
  if (depth != DEPTH_8 && depth != DEPTH_16 && depth != DEPTH_FLOAT) throw HostError("unknown render depth");
  if (downsample < 1) throw HostError("the downsample factor must be at least 1");
  std::optional<HostImage> copy;
  const HostImage& made = frameImage(given, depth, downsample, copy);
  // When frameImage returned the given image itself, it is returned through downsampled(1), so
  // either way the caller receives its own HostImage.
  return copy ? std::move(*copy) : made.downsampled(1);
}

FrameResult OfflineHost::renderFrame(const FrameRequest& request) {
  State& s = *state_;
  if (!request.input) throw HostError("a frame needs an input image");
  if (request.depth != DEPTH_8 && request.depth != DEPTH_16 && request.depth != DEPTH_FLOAT) {
    throw HostError("unknown render depth");
  }
  // Every check here throws before any frame state is touched, so a rejected request leaves the
  // host as it was.
  if (request.downsample < 1) throw HostError("the downsample factor must be at least 1");
  if (request.timeScale == 0) throw HostError("the time scale must not be 0");
  checkPrepared(request.preparedInput, *request.input, request);
  if (request.layer) checkPrepared(request.preparedLayer, *request.layer, request);

  s.frame.emplace();
  s.samplesServed = 0;
  // INT64_MAX means samples are never reported; notices are scheduled only when a sample handler
  // is set.
  s.nextSampleNotice = s.sampleHandler ? s.sampleNoticeEvery : INT64_MAX;
  FrameState& f = *s.frame;
  f.request = request;
  f.input = &preparedOrMade(request.preparedInput, *request.input, request, f.inputCopy);
  s.registerHostWorld(f.inputWorld, *f.input);
  if (request.layer) {
    f.layer = &preparedOrMade(request.preparedLayer, *request.layer, request, f.layerCopy);
    s.registerHostWorld(f.layerWorld, *f.layer);
  }
  s.in.current_time = request.time;
  s.in.time_step = request.timeStep;
  s.in.time_scale = request.timeScale;
  // The width and height come from the unreduced input, while the extent hint below uses the
  // reduced image. For example, a 200 × 100 input at factor 2 reports 200 × 100 with a hint of {0,
  // 0, 100, 50}.
  s.in.width = request.input->width();
  s.in.height = request.input->height();
  // A downsample factor of n is expressed as the scale 1/n on each axis.
  s.in.downsample_x = PF_RationalScale{1, static_cast<uint32_t>(request.downsample)};
  s.in.downsample_y = s.in.downsample_x;
  const PF_LRect whole{0, 0, f.input->width(), f.input->height()};
  s.in.extent_hint = whole;

  PF_PreRenderCallbacks preCallbacks{checkoutLayer};
  PF_PreRenderInput preInput{};
  preInput.output_request.rect = whole;
  // 0xF requests all four channels.
  preInput.output_request.channel_mask = 0xF;
  preInput.bitdepth = bitsOf(request.depth);
  PF_PreRenderOutput preOutput{};
  PF_PreRenderExtra preExtra{&preInput, &preOutput, &preCallbacks};

  FrameResult result;
  result.preRender = send(PF_Cmd_SMART_PRE_RENDER, &preExtra);
  f.resultRect = preOutput.result_rect;

  // Smart render is sent only when pre-render returned no error; otherwise result.render keeps its
  // default value.
  if (result.preRender.error == PF_Err_NONE) {
    f.inSmartRender = true;
    // An empty result rect falls back to the whole reduced input.
    s.in.extent_hint = emptyRect(f.resultRect) ? whole : f.resultRect;
    PF_SmartRenderCallbacks callbacks{checkoutLayerPixels, checkinLayerPixels, checkoutOutput};
    PF_SmartRenderInput input{};
    input.output_request = preInput.output_request;
    input.bitdepth = preInput.bitdepth;
    input.pre_render_data = preOutput.pre_render_data;
    PF_SmartRenderExtra extra{&input, &callbacks};
    result.render = send(PF_Cmd_SMART_RENDER, &extra);
  }

  auto* preData = static_cast<PF_Handle>(preOutput.pre_render_data);
  if (preOutput.delete_pre_render_data_func) {
    // The current-host scope lets the handle functions called by the deletion function find this
    // host, since that function runs outside any command.
    CurrentHostScope scope(&s);
    s.note("delete_pre_render_data");
    preOutput.delete_pre_render_data_func(&s.in, preOutput.pre_render_data);
  } else if (s.liveHandle(preData)) {
    s.heldPreRenderData.push_back(preData);
    result.preRenderDataLeft = true;
  }

  // result.output is filled only if the effect checked out the output during this frame.
  if (f.output) result.output = std::move(*f.output);
  // The worlds registered for this frame's images are forgotten before the frame state that owns
  // those images is destroyed.
  s.forgetHostWorlds();
  s.frame.reset();
  s.nextSampleNotice = INT64_MAX;  // samples outside a frame are not reported
  return result;
}


}  // namespace quiltora::offline
