// The handlers of the effect's commands and the two records it keeps with the
// host between calls.
#pragma once

#include "hostapi/hostapi.h"

namespace quiltora {

// Held in the global data handle for as long as the effect is loaded.
struct GlobalData {
  AEGP_PluginID pluginId;
};

// The sequence data handle of an effect instance holds either one zero byte
// (after sequence set-up) or a PF_State snapshot (after a panel update in
// which the host reported a change). Nothing but the panel update reads it.
constexpr uint64_t FRESH_SEQUENCE_DATA_SIZE = 1;
// The host keeps these blocks by size and may hand a block saved by a build of
// the other pointer size back at re-setup: their sizes are the same on 32-bit
// and 64-bit builds, and a fresh block is smaller than a snapshot, which is
// how the panel update tells them apart.
static_assert(sizeof(PF_State) == 16 && alignof(PF_State) <= 4);
static_assert(FRESH_SEQUENCE_DATA_SIZE < sizeof(PF_State));
static_assert(sizeof(GlobalData) == 4);

PF_Err HandleAbout(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err HandleGlobalSetup(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err HandleParamsSetup(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err HandleSequenceSetup(PF_InData* in, PF_OutData* out);
PF_Err HandleSequenceSetdown(PF_InData* in, PF_OutData* out);
PF_Err HandleParamsUiUpdate(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                            void* extra);
PF_Err HandleCompletelyGeneral(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                               void* extra);

}  // namespace quiltora
