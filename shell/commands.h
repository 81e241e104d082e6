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
