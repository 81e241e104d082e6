#include "host/pre_render.h"

#include <algorithm>
#include <cstring>

#include "engine/render_settings.h"
#include "host/frame_params.h"
#include "host/host_scopes.h"
#include "host/param_indices.h"

namespace quiltora {

bool isEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

void unionInto(const PF_LRect& src, PF_LRect& dst) {
  if (isEmpty(dst)) {
    dst = src;
  } else if (!isEmpty(src)) {
    dst.left = std::min(dst.left, src.left);
    dst.top = std::min(dst.top, src.top);
    dst.right = std::max(dst.right, src.right);
    dst.bottom = std::max(dst.bottom, src.bottom);
  }
}

void DeletePreRenderData(const PF_InData* in, void* preRenderData) {
  if (in == nullptr || in->utils == nullptr || preRenderData == nullptr) return;
  in->utils->host_dispose_handle(static_cast<PF_Handle>(preRenderData));
}

PF_Err HandleSmartPreRender(PF_InData* in, PF_OutData* /*out*/, PF_PreRenderExtra* extra) {
  if (extra == nullptr || extra->input == nullptr || extra->output == nullptr || extra->cb == nullptr) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  PF_RenderRequest request = extra->input->output_request;
  HostSuites suites(in);

  // A zero denominator is a broken record: refuse it rather than divide by it.
  if (in->downsample_x.den == 0 || in->downsample_y.den == 0) return PF_Err_BAD_CALLBACK_PARAM;

  HandleScope settingsHandle(suites);
  if (settingsHandle.make(sizeof(RenderSettings)) == nullptr) return PF_Err_OUT_OF_MEMORY;
  auto* settings = static_cast<RenderSettings*>(suites.handles()->host_lock_handle(settingsHandle.get()));
  if (settings == nullptr) return PF_Err_OUT_OF_MEMORY;  // the scope gives the handle back

  // From here the host holds the handle, even when a later step fails; it
  // gives it back through the deletion callback once the frame is done.
  extra->output->pre_render_data = settingsHandle.release();
  extra->output->delete_pre_render_data_func = &DeletePreRenderData;

  PF_Err err = PF_Err_NONE;
  RenderParamValues values;
  ParamCheckout param(in);
  for (const FrameParamRead& read : frameParamReads()) {
    err = param.checkout(read.index);
    if (err != PF_Err_NONE) break;
    read.store(param.def(), values);
    param.checkin();  // nothing is relied on from giving a definition back
  }
  if (err != PF_Err_NONE) return err;

  request.preserve_rgb_of_zero_alpha = 1;
  PF_CheckoutResult result;
  std::memset(&result, 0, sizeof result);
  err = extra->cb->checkout_layer(in->effect_ref, PARAM_INPUT, 0, &request, in->current_time,
                                  in->time_step, in->time_scale, &result);
  if (err != PF_Err_NONE) return err;

  std::memset(settings, 0, sizeof *settings);
  *settings = buildRenderSettings(values, in->downsample_x.num, in->downsample_x.den);

  unionInto(result.result_rect, extra->output->result_rect);
  unionInto(result.max_result_rect, extra->output->max_result_rect);
  return PF_Err_NONE;
}

}  // namespace quiltora
