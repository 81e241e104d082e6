// The offline host's callbacks, by the file that answers them. host_callbacks.cpp
// gathers them into the callback records and suite tables the effect sees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostapi/hostapi.h"

namespace quiltora::offline::detail {

// Only declared here, so this header needs no host_state.h; installCallbacks is the one function
// below that takes it directly.
struct HostState;

// Installs the callbacks and the basic suite into the host's records
// (host_callbacks.cpp).
void installCallbacks(HostState& host);

// ---- parameters (param_callbacks.cpp) ----
PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def);
// The three time arguments name the moment to check the parameter out at; param receives the
// checked-out definition, which checkinParam then takes back.
PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_ParamDef* param);
PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param);
PF_Err updateParamUi(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def);
PF_Err getCurrentState(PF_ProgPtr ref, PF_State* state);
PF_Err hasParamChanged(PF_ProgPtr ref, const PF_State* state, PF_ParamIndex index, PF_Boolean* changed);

// ---- worlds and sampling (world_callbacks.cpp) ----
PF_Err copyCallback(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_LRect* src_rect,
                    const PF_LRect* dst_rect);
PF_Err fillCallback(PF_ProgPtr ref, const PF_Pixel* color, const PF_LRect* dst_rect, PF_EffectWorld* world);
PF_Err premultiplyCallback(PF_ProgPtr ref, int32_t forward, PF_EffectWorld* dst);
PF_Err newWorld1(PF_ProgPtr ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world);
PF_Err newWorld2(PF_ProgPtr ref, int32_t width, int32_t height, PF_Boolean clear, PF_PixelFormat format,
                 PF_EffectWorld* world);
PF_Err disposeWorld1(PF_ProgPtr ref, PF_EffectWorld* world);
PF_Err disposeWorld2(PF_ProgPtr ref, PF_EffectWorld* world);
// It takes no effect reference, so, as callback_context.h sets out, it can find a host only
// through the command running on this thread.
PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format);
PF_Err convolveCallback(PF_ProgPtr ref, PF_EffectWorld* src, const PF_LRect* area, int32_t flags, int32_t kernel_size,
                        void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, PF_EffectWorld* dst);
// The nine samplers below come in three variants (nn, sub, area) for each of three pixel types:
// PF_Pixel, PF_Pixel16 and PF_PixelFloat. All of them take PF_Fixed coordinates and find their
// host through ref on every call.
PF_Err nn8(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst);
PF_Err sub8(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst);
PF_Err area8(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst);
PF_Err nn16(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* dst);
PF_Err sub16(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* dst);
PF_Err area16(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* dst);
PF_Err nnF(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* dst);
PF_Err subF(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* dst);
PF_Err areaF(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* dst);

// ---- AEGP (aegp_callbacks.cpp) ----
PF_Err registerWithAegp(AEGP_GlobalRefcon refcon, const char* plugin_name, AEGP_PluginID* plugin_id);
PF_Err getNewEffectForEffect(AEGP_PluginID plugin_id, PF_ProgPtr ref, AEGP_EffectRefH* effect);
PF_Err getNewEffectStreamByIndex(AEGP_PluginID plugin_id, AEGP_EffectRefH effect, PF_ParamIndex index,
                                 AEGP_StreamRefH* stream);
// The stream and effect functions from here down carry no effect reference, so they use the host
// whose command is running on this thread.
PF_Err disposeStream(AEGP_StreamRefH stream);
PF_Err setDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, PF_Boolean undoable, PF_Boolean set);
PF_Err disposeEffect(AEGP_EffectRefH effect);

// ---- handles and strings (handle_callbacks.cpp) ----
PF_Handle newHandleCallback(uint64_t size);
void* lockHandleCallback(PF_Handle handle);
void unlockHandleCallback(PF_Handle handle);
void disposeHandleCallback(PF_Handle handle);
uint64_t handleSizeCallback(PF_Handle handle);
char* strcpyCallback(char* dst, size_t dst_size, const char* src);
// It is variadic, like printf, and is bounded by dst_size.
int32_t sprintfCallback(char* dst, size_t dst_size, const char* format, ...);

}  // namespace quiltora::offline::detail
