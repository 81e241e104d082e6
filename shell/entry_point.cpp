// The one function the host calls: every command goes through this table.
#include <new>
#include <stdexcept>

#include "host/pre_render.h"
#include "host/smart_render.h"
#include "shell/commands.h"

#if defined(_WIN32)
#define QUILTORA_EXPORT extern "C" __declspec(dllexport)
#else
#define QUILTORA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace quiltora {
namespace {

PF_Err dispatch(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT: return HandleAbout(in, out, params, output);
    case PF_Cmd_GLOBAL_SETUP: return HandleGlobalSetup(in, out, params, output);
    case PF_Cmd_PARAMS_SETUP: return HandleParamsSetup(in, out, params, output);
    case PF_Cmd_SEQUENCE_SETUP:
    case PF_Cmd_SEQUENCE_RESETUP: return HandleSequenceSetup(in, out);
    case PF_Cmd_SEQUENCE_SETDOWN: return HandleSequenceSetdown(in, out);
    case PF_Cmd_USER_CHANGED_PARAM:
    case PF_Cmd_UPDATE_PARAMS_UI: return HandleParamsUiUpdate(in, out, params, output, extra);
    case PF_Cmd_COMPLETELY_GENERAL: return HandleCompletelyGeneral(in, out, params, output, extra);
    case PF_Cmd_SMART_PRE_RENDER:
      return HandleSmartPreRender(in, out, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER: return HandleSmartRender(in, out, static_cast<PF_SmartRenderExtra*>(extra));
    default: return PF_Err_NONE;  // global set-down, flattening, the old render path, ...
  }
}

}  // namespace
}  // namespace quiltora

QUILTORA_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                      PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
  // A host suite that cannot be had is thrown as its error code. Nothing may
  // unwind into the host, which is C: memory the engine cannot get becomes
  // out of memory, and anything else a damaged-structure error. The scope
  // objects have given every host resource back by the time we get here.
  try {
    return quiltora::dispatch(cmd, in_data, out_data, params, output, extra);
  } catch (PF_Err err) {
    return err;
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    // A container larger than the address space allows (reachable on a
    // 32-bit build) is memory the engine cannot get, as on a 64-bit one.
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}
