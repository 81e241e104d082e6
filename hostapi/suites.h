// The host suites the effect asks for, each with its exact name and version
// and the functions the effect calls.
#pragma once

#include "hostapi/pf_records.h"

extern "C" {

// The id AEGP_RegisterWithAEGP hands back, which AEGP_GetNewEffectForEffect and
// AEGP_GetNewEffectStreamByIndex then take.
typedef int32_t AEGP_PluginID;
typedef void* AEGP_GlobalRefcon;
// Comes from AEGP_GetNewEffectForEffect and is given back with AEGP_DisposeEffect.
typedef struct AEGP_OpaqueEffectRef* AEGP_EffectRefH;
// Comes from AEGP_GetNewEffectStreamByIndex and is given back with AEGP_DisposeStream.
typedef struct AEGP_OpaqueStreamRef* AEGP_StreamRefH;

// Each flag is its own bit; AEGP_SetDynamicStreamFlag sets or clears one at a time, as its set
// argument says.
enum AEGP_DynStreamFlags : int32_t {
  AEGP_DynStreamFlag_ACTIVE_EYEBALL = 1,
  AEGP_DynStreamFlag_HIDDEN = 2,
  AEGP_DynStreamFlag_DISABLED = 4,
};

#define PF_ANSI_SUITE "PF ANSI Suite"
#define PF_ANSI_SUITE_VERSION 1
// The same bounded string functions as PF_ANSICallbacks, reached as a suite.
struct PF_ANSISuite1 {
  // Bounded as PF_ANSICallbacks::sprintf.
  int32_t (*sprintf)(char* dst, size_t dst_size, const char* format, ...);
  // Bounded as PF_ANSICallbacks::strcpy: at most dst_size bytes are written, and the result is
  // always terminated.
  char* (*strcpy)(char* dst, size_t dst_size, const char* src);
};

#define AEGP_UTILITY_SUITE "AEGP Utility Suite"
#define AEGP_UTILITY_SUITE_VERSION 7
struct AEGP_UtilitySuite7 {
  PF_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon global_refcon, const char* plugin_name,
                                  AEGP_PluginID* plugin_id);
};

#define PF_HANDLE_SUITE "PF Handle Suite"
#define PF_HANDLE_SUITE_VERSION 1
// The four handle functions of PF_UtilCallbacks plus a size query. HandleSmartRender asks for the
// pre-render data's size before it locks the handle, so a block smaller than RenderSettings is
// refused with 516.
struct PF_HandleSuite1 {
  PF_Handle (*host_new_handle)(uint64_t size);
  // The block's bytes while the handle is locked; HandleSmartRender turns a null result into 516.
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  // Size in bytes of the handle's block; 0 for a null handle.
  uint64_t (*host_get_handle_size)(PF_Handle handle);
};

#define AEGP_PF_INTERFACE_SUITE "AEGP PF Interface Suite"
#define AEGP_PF_INTERFACE_SUITE_VERSION 1
struct AEGP_PFInterfaceSuite1 {
  PF_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID plugin_id, PF_ProgPtr effect_ref,
                                       AEGP_EffectRefH* effect);
};

#define AEGP_STREAM_SUITE "AEGP Stream Suite"
#define AEGP_STREAM_SUITE_VERSION 7
struct AEGP_StreamSuite7 {
  PF_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect,
                                           PF_ParamIndex param_index, AEGP_StreamRefH* stream);
  PF_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
};

#define AEGP_DYNAMIC_STREAM_SUITE "AEGP Dynamic Stream Suite"
#define AEGP_DYNAMIC_STREAM_SUITE_VERSION 2
struct AEGP_DynamicStreamSuite2 {
  PF_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag,
                                      PF_Boolean undoable, PF_Boolean set);
};

#define PF_PARAM_UTILS_SUITE "PF Param Utils Suite"
#define PF_PARAM_UTILS_SUITE_VERSION 1
struct PF_ParamUtilsSuite1 {
  // The control takes the definition's ui_flags and name.
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def);
  // A snapshot to keep and later compare against with PF_HasParamChanged.
  PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, PF_State* state);
  // *changed becomes true when a parameter (index, or every one for the
  // PF_ParamIndex_CHECK_ALL forms) differs from the snapshot.
  PF_Err (*PF_HasParamChanged)(PF_ProgPtr effect_ref, const PF_State* state,
                               PF_ParamIndex index, PF_Boolean* changed);
};

#define AEGP_EFFECT_SUITE "AEGP Effect Suite"
#define AEGP_EFFECT_SUITE_VERSION 2
struct AEGP_EffectSuite2 {
  PF_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
};

// One suite name with two versions; the version passed to AcquireSuite chooses the table layout,
// and ReleaseSuite must be given that same version.
#define PF_WORLD_SUITE "PF World Suite"
#define PF_WORLD_SUITE_VERSION1 1
#define PF_WORLD_SUITE_VERSION2 2
struct PF_WorldSuite1 {
  // flags take PF_NewWorldFlag bits: DEEP_PIXELS asks for 16-bit pixels, CLEAR_PIXELS for cleared
  // ones.
  PF_Err (*new_world)(PF_ProgPtr effect_ref, int32_t width, int32_t height, int32_t flags,
                      PF_EffectWorld* world);
  PF_Err (*dispose_world)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
};
// Version 2 names the pixel format outright instead of using a deep flag.
struct PF_WorldSuite2 {
  PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, int32_t width, int32_t height,
                        PF_Boolean clear_pixels, PF_PixelFormat format, PF_EffectWorld* world);
  PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
  // HandleSmartRender maps the result through depthOfPixelFormat; any format other than ARGB32,
  // ARGB64 or ARGB128 ends the call with 516.
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
};

#define PF_WORLD_TRANSFORM_SUITE "PF World Transform Suite"
#define PF_WORLD_TRANSFORM_SUITE_VERSION 1
// flags take PF_KernelFlag bits, and 0 means a 2D, unnormalized, clamped, straight convolution
// with int32 kernels and transparent borders. Each channel has its own kernel pointer.
struct PF_WorldTransformSuite1 {
  // Kernels are arrays of kernel_size int32 weights.
  PF_Err (*convolve)(PF_ProgPtr effect_ref, PF_EffectWorld* src, const PF_LRect* area,
                     int32_t flags, int32_t kernel_size, void* a_kernel, void* r_kernel,
                     void* g_kernel, void* b_kernel, PF_EffectWorld* dst);
};

// Three suites, one for each pixel depth, all at the same version; each writes its own pixel type.
#define PF_SAMPLING8_SUITE "PF Sampling8 Suite"
#define PF_SAMPLING16_SUITE "PF Sampling16 Suite"
#define PF_SAMPLING_FLOAT_SUITE "PF SamplingFloat Suite"
#define PF_SAMPLING_SUITE_VERSION 1
struct PF_Sampling8Suite1 {
  // x and y are PF_Fixed image coordinates, value times 65536, so 10.5 pixels is passed as 688128.
  PF_Err (*nn_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                      PF_Pixel* dst);
  PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                            const PF_SampPB* params, PF_Pixel* dst);
  // The sample box's size comes from the x_radius and y_radius in params.
  PF_Err (*area_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                        PF_Pixel* dst);
};
struct PF_Sampling16Suite1 {
  PF_Err (*nn_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                        PF_Pixel16* dst);
  PF_Err (*subpixel_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                              const PF_SampPB* params, PF_Pixel16* dst);
  PF_Err (*area_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                          const PF_SampPB* params, PF_Pixel16* dst);
};
struct PF_SamplingFloatSuite1 {
  PF_Err (*nn_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                            const PF_SampPB* params, PF_PixelFloat* dst);
  PF_Err (*subpixel_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                                  const PF_SampPB* params, PF_PixelFloat* dst);
  PF_Err (*area_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                              const PF_SampPB* params, PF_PixelFloat* dst);
};

}  // extern "C"
