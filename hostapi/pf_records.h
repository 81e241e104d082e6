// The records of one call into the effect: what the host passes in (PF_InData,
// with its interaction and utility callbacks), what the effect hands back
// (PF_OutData), the pre-render and smart-render extras, and the entry point.
#pragma once

#include "hostapi/pf_param.h"
#include "hostapi/sp_basic.h"

extern "C" {

// Callbacks through which the effect talks to the host about its parameters
// and the progress of a render.
struct PF_InteractCallbacks {
  // Appends (index -1) or inserts one parameter declaration; nonzero refuses it.
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def);
  // The parameter's value at what_time (in time_scale units) into *param.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, int32_t what_time,
                           int32_t time_step, uint32_t time_scale, PF_ParamDef* param);
  // Gives a checked-out definition back.
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  // Nonzero once the user has stopped the render.
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  // Shows progress; nonzero once the user has stopped the render.
  PF_Err (*progress)(PF_ProgPtr effect_ref, int32_t current, int32_t total);
};

// The host's bounded string functions and the maths functions it offers.
// Both string functions write at most dst_size bytes, terminating zero
// included, and always terminate a destination of at least one byte.
struct PF_ANSICallbacks {
  double (*atan2)(double y, double x);
  double (*ceil)(double x);
  double (*cos)(double x);
  double (*floor)(double x);
  double (*fmod)(double x, double y);
  double (*sin)(double x);
  double (*sqrt)(double x);
  char* (*strcpy)(char* dst, size_t dst_size, const char* src);
  int32_t (*sprintf)(char* dst, size_t dst_size, const char* format, ...);
};

struct PF_UtilCallbacks {
  // Copies src onto dst; null rectangles mean the whole images.
  PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst,
                 const PF_LRect* src_rect, const PF_LRect* dst_rect);
  // Fills the rectangle (null: the whole image) with the colour.
  PF_Err (*fill)(PF_ProgPtr effect_ref, const PF_Pixel* color, const PF_LRect* dst_rect,
                 PF_EffectWorld* world);
  // forward nonzero: straight to premultiplied colour; 0: premultiplied to straight.
  PF_Err (*premultiply)(PF_ProgPtr effect_ref, int32_t forward, PF_EffectWorld* dst);
  PF_Handle (*host_new_handle)(uint64_t size);
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  PF_ANSICallbacks ansi;
};

struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  SPBasicSuite* pica_basicP;
  int32_t version_major, version_minor;  // of the effect interface
  int32_t current_time;
  int32_t time_step;
  uint32_t time_scale;
  int32_t width, height;                 // of the input layer at full resolution
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_LRect extent_hint;
  PF_Handle global_data;
  PF_Handle sequence_data;
};

struct PF_OutData {
  uint32_t my_version;
  int32_t out_flags;
  int32_t out_flags2;
  PF_Handle global_data;
  PF_Handle sequence_data;
  int32_t num_params;
  char return_msg[PF_RETURN_MSG_SIZE];
};

// ---- smart rendering -------------------------------------------------------

struct PF_RenderRequest {
  PF_LRect rect;
  int32_t channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
};

struct PF_CheckoutResult {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  int32_t ref_width, ref_height;
  PF_Boolean solid;
};

// Called by the host with the frame's pre-render data once it no longer needs
// it; in_data carries the callbacks and suites for giving it back.
typedef void (*PF_DeletePreRenderDataFunc)(const PF_InData* in_data, void* pre_render_data);

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  int32_t bitdepth;
};
struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  int32_t flags;
  void* pre_render_data;
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};
struct PF_PreRenderCallbacks {
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, int32_t checkout_id,
                           const PF_RenderRequest* request, int32_t what_time,
                           int32_t time_step, uint32_t time_scale,
                           PF_CheckoutResult* result);
};
struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  int32_t bitdepth;
  void* pre_render_data;
};
struct PF_SmartRenderCallbacks {
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id,
                                  PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, int32_t checkout_id);
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};
struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// ---- the entry point -------------------------------------------------------

typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                    PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // extern "C"
