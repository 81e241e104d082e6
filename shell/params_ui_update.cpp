// Keeps the effect panel showing only the controls that matter for the chosen
// Shape and greys out the drop-shadow controls while the shadow is off. Every
// call recomputes the whole state from Shape and Dropshadow On.
#include <array>
#include <cstring>

#include "engine/render_settings.h"
#include "host/host_scopes.h"
#include "shell/commands.h"
#include "shell/param_set.h"

namespace quiltora {

namespace {

// The six controls that Shape can hide, in the order their streams are taken
// and disposed of.
constexpr std::array<ParamIndex, 6> STREAM_ORDER = {PARAM_COLOR, PARAM_EDGES, PARAM_PHASE,
                                                     PARAM_DEPEND_ON_ANGLE, PARAM_LAYER, PARAM_INNER};
// The order in which their hidden flags are set (positions in STREAM_ORDER).
constexpr std::array<int, 6> FLAG_ORDER = {1, 0, 2, 3, 4, 5};

// Whether the control with that index (one of STREAM_ORDER) is hidden for a Shape.
bool hiddenFor(int32_t shape, ParamIndex index) {
  switch (shape) {
    case SHAPE_CIRCLE:
      return index == PARAM_EDGES || index == PARAM_PHASE || index == PARAM_DEPEND_ON_ANGLE ||
             index == PARAM_LAYER;
    case SHAPE_POLYGON: return index == PARAM_LAYER;
    case SHAPE_LAYER:
      return index == PARAM_COLOR || index == PARAM_INNER || index == PARAM_EDGES;
    default: return false;
  }
}

// Whether the stored block is a snapshot still like the current values. A
// block smaller than a snapshot (the one byte of a fresh instance) is taken as
// changed without being read.
PF_Err hasChanged(const PF_InData* in, HostSuites& suites, PF_Boolean& changed) {
  changed = 0;
  PF_Handle stored = in->sequence_data;
  if (stored == nullptr || suites.handles()->host_get_handle_size(stored) < sizeof(PF_State)) {
    changed = 1;
    return PF_Err_NONE;
  }
  const auto* state = static_cast<const PF_State*>(suites.handles()->host_lock_handle(stored));
  if (state == nullptr) {
    changed = 1;
    return PF_Err_NONE;
  }
  PF_Err err = PF_Err_NONE;
  try {
    err = suites.paramUtils()->PF_HasParamChanged(in->effect_ref, state, PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE,
                                                  &changed);
  } catch (PF_Err) {
    // The suite could not be had: the snapshot is not left locked.
    suites.handles()->host_unlock_handle(stored);
    throw;
  }
  suites.handles()->host_unlock_handle(stored);
  return err;
}

// Replaces the stored snapshot with a fresh one. A new handle that cannot be
// filled is given back and the old snapshot stays.
PF_Err takeSnapshot(const PF_InData* in, PF_OutData* out, HostSuites& suites) {
  PF_Handle fresh = in->utils->host_new_handle(sizeof(PF_State));
  if (fresh == nullptr) return PF_Err_NONE;
  auto* state = static_cast<PF_State*>(in->utils->host_lock_handle(fresh));
  PF_Err err = PF_Err_NONE;
  try {
    err = state != nullptr ? suites.paramUtils()->PF_GetCurrentState(in->effect_ref, state) : PF_Err_OUT_OF_MEMORY;
  } catch (PF_Err) {
    // The suite could not be had: the new handle goes back before the 516 does.
    in->utils->host_unlock_handle(fresh);
    in->utils->host_dispose_handle(fresh);
    throw;
  }
  in->utils->host_unlock_handle(fresh);
  if (err != PF_Err_NONE) {
    in->utils->host_dispose_handle(fresh);
    return err;
  }
  if (in->sequence_data != nullptr) suites.handles()->host_dispose_handle(in->sequence_data);
  out->sequence_data = fresh;
  return PF_Err_NONE;
}

}  // namespace

PF_Err HandleParamsUiUpdate(PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* /*output*/,
                            void* /*extra*/) {
  HostSuites suites(in);
  if (params == nullptr || params[PARAM_SHAPE] == nullptr || params[PARAM_DROPSHADOW_ON] == nullptr ||
      in->global_data == nullptr) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Read through the utility callbacks: the handle suite is not needed yet.
  const auto* global = static_cast<const GlobalData*>(in->utils->host_lock_handle(in->global_data));
  if (global == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  const AEGP_PluginID pluginId = global->pluginId;
  in->utils->host_unlock_handle(in->global_data);

  const int32_t shape = params[PARAM_SHAPE]->u.pd.value;
  const bool shadowOn = params[PARAM_DROPSHADOW_ON]->u.bd.value != 0;

  PF_Err err = PF_Err_NONE;
  EffectReference effect(suites);
  StreamReference s0(suites), s1(suites), s2(suites), s3(suites), s4(suites), s5(suites);
  std::array<StreamReference*, 6> streams = {&s0, &s1, &s2, &s3, &s4, &s5};

  // The suites that give the references back are held before any reference
  // is taken: one refused only at disposal would leave its reference with the
  // host. The interface suite comes first and the stream suite before the
  // effect suite, so a host without the stream suite has lent only the first.
  const AEGP_PFInterfaceSuite1* pfInterface = suites.pfInterface();
  suites.streams();
  suites.effects();
  err = pfInterface->AEGP_GetNewEffectForEffect(pluginId, in->effect_ref, effect.out());
  for (size_t i = 0; i < STREAM_ORDER.size() && !err; ++i) {
    err = suites.streams()->AEGP_GetNewEffectStreamByIndex(pluginId, effect.get(), STREAM_ORDER[i],
                                                           streams[i]->out());
  }
  for (size_t k = 0; k < FLAG_ORDER.size() && !err; ++k) {
    const int i = FLAG_ORDER[k];
    // A control to be shown gets the flag cleared explicitly, so one hidden
    // by an earlier Shape comes back.
    err = suites.dynamicStreams()->AEGP_SetDynamicStreamFlag(streams[i]->get(), AEGP_DynStreamFlag_HIDDEN, 0,
                                                             hiddenFor(shape, STREAM_ORDER[i]) ? 1 : 0);
  }

  // Only the five drop-shadow definitions are ever sent back; the host's own
  // definitions are never written.
  std::array<PF_ParamDef, PARAM_COUNT> copies;
  std::memset(copies.data(), 0, sizeof(PF_ParamDef) * copies.size());
  for (int32_t index = PARAM_DROPSHADOW_COLOR; index <= PARAM_DROPSHADOW_OPACITY; ++index) {
    if (params[index] != nullptr) copies[index] = *params[index];
  }

  if (!err) {
    PF_Boolean changed = 0;
    err = hasChanged(in, suites, changed);
    if (!err && changed) err = takeSnapshot(in, out, suites);
    for (int32_t index = PARAM_DROPSHADOW_COLOR; index <= PARAM_DROPSHADOW_OPACITY && !err; ++index) {
      PF_ParamDef& def = copies[index];
      if (shadowOn) {
        def.ui_flags &= ~PF_PUI_DISABLED;
      } else {
        def.ui_flags |= PF_PUI_DISABLED;
      }
      def.param_type = paramType(static_cast<ParamIndex>(index));
      in->utils->ansi.strcpy(def.name, sizeof def.name, paramName(static_cast<ParamIndex>(index)));
      err = suites.paramUtils()->PF_UpdateParamUI(in->effect_ref, index, &def);
    }
    if (err) {
      in->utils->ansi.strcpy(out->return_msg, sizeof out->return_msg, "ERROR");
      out->out_flags = PF_OutFlag_DISPLAY_ERROR_MESSAGE;
    }
  }

  // Every reference obtained is given back whatever is pending; a failure
  // here counts only when nothing failed before.
  PF_Err disposeErr = effect.dispose();
  if (!err) err = disposeErr;
  for (StreamReference* stream : streams) {
    disposeErr = stream->dispose();
    if (!err) err = disposeErr;
  }

  out->out_flags |= PF_OutFlag_REFRESH_UI;
  return err;
}

}  // namespace quiltora
