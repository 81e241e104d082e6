// An effect whose behaviour each test writes as a lambda: the host under test
// drives a plain entry point that forwards every command to the current script.
#pragma once

#include <functional>
#include <memory>

#include "offline/offline_host.h"

namespace quiltora::offline::testing {

using Script = std::function<PF_Err(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void*)>;

inline Script& currentScript() {
  static Script script;
  return script;
}

inline PF_Err scriptedEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*,
                            void* extra) {
  return currentScript() ? currentScript()(cmd, in, out, params, extra) : PF_Err_NONE;
}

// Runs f once inside a command (a generic command), with the host's records.
inline PF_Err inCommand(OfflineHost& host, std::function<PF_Err(PF_InData*, PF_OutData*)> f) {
  currentScript() = [&](PF_Cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, void*) { return f(in, out); };
  const PF_Err e = host.completelyGeneral("").error;
  currentScript() = nullptr;
  return e;
}

template <class Suite>
const Suite* acquire(PF_InData* in, const char* name, int32_t version) {
  const void* suite = nullptr;
  if (in->pica_basicP->AcquireSuite(name, version, &suite)) return nullptr;
  return static_cast<const Suite*>(suite);
}

// Parameter declarations for parameter set-up.
inline PF_ParamDef floatSlider(const char* name, float lo, float hi, float def) {
  PF_ParamDef d{};
  d.param_type = PF_Param_FLOAT_SLIDER;
  std::snprintf(d.name, sizeof d.name, "%s", name);
  d.u.fs_d.valid_min = lo;
  d.u.fs_d.valid_max = hi;
  d.u.fs_d.default_value = def;
  d.u.fs_d.value = def;
  return d;
}

// Declares defs through add_param during a parameter set-up.
inline PF_Err declare(OfflineHost& host, std::vector<PF_ParamDef> defs) {
  currentScript() = [&](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void*) -> PF_Err {
    if (cmd != PF_Cmd_PARAMS_SETUP) return PF_Err_NONE;
    for (auto& d : defs) {
      if (PF_Err e = in->inter.add_param(in->effect_ref, -1, &d)) return e;
    }
    return PF_Err_NONE;
  };
  const PF_Err e = host.paramsSetup().error;
  currentScript() = nullptr;
  return e;
}

}  // namespace quiltora::offline::testing
