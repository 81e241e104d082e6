#include "shell/commands.h"

#include "host/host_scopes.h"
#include "host/host_suites.h"
#include "shell/plugin_identity.h"

namespace quiltora {

PF_Err HandleAbout(PF_InData* in, PF_OutData* out, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
  HostSuites suites(in);
  suites.ansi()->sprintf(out->return_msg, sizeof out->return_msg, "%s, v%d.%d\r%s", PLUGIN_NAME,
                         MAJOR_VERSION, MINOR_VERSION, PLUGIN_DESCRIPTION);
  return PF_Err_NONE;
}

PF_Err HandleGlobalSetup(PF_InData* in, PF_OutData* out, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
  HostSuites suites(in);
  out->my_version = PLUGIN_VERSION;
  out->out_flags |= PLUGIN_OUT_FLAGS;
  out->out_flags2 |= PLUGIN_OUT_FLAGS2;

  HandleScope handle(suites);
  if (handle.make(sizeof(GlobalData)) == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  auto* global = static_cast<GlobalData*>(suites.handles()->host_lock_handle(handle.get()));
  PF_Err err = PF_Err_INTERNAL_STRUCT_DAMAGED;
  if (global != nullptr) {
    err = suites.utility()->AEGP_RegisterWithAEGP(nullptr, AEGP_REGISTRATION_NAME, &global->pluginId);
  }
  suites.handles()->host_unlock_handle(handle.get());
  // Only a registered effect keeps its global data; otherwise the scope gives
  // the handle back.
  if (err == PF_Err_NONE) out->global_data = handle.release();
  return err;
}

namespace {

// Gives the instance's block back through the handle suite. Should the host
// refuse that suite, its own dispose callback still takes the block before the
// refusal is reported, so the block is not left behind.
void disposeSequenceData(PF_InData* in, HostSuites& suites) {
  const PF_HandleSuite1* handles = nullptr;
  try {
    handles = suites.handles();
  } catch (PF_Err) {
    if (in->utils != nullptr && in->utils->host_dispose_handle != nullptr) {
      in->utils->host_dispose_handle(in->sequence_data);
    }
    throw;
  }
  handles->host_dispose_handle(in->sequence_data);
}

}  // namespace

PF_Err HandleSequenceSetdown(PF_InData* in, PF_OutData* /*out*/) {
  if (in->sequence_data == nullptr) return PF_Err_NONE;
  HostSuites suites(in);
  disposeSequenceData(in, suites);
  return PF_Err_NONE;
}

PF_Err HandleSequenceSetup(PF_InData* in, PF_OutData* out) {
  HostSuites suites(in);
  // Whatever the instance held before (at re-setup, the block restored from
  // the project) is discarded unread.
  if (in->sequence_data != nullptr) {
    // Should the new block fail, the host must not be left naming the old one.
    out->sequence_data = nullptr;
    disposeSequenceData(in, suites);
  }

  PF_Handle handle = suites.handles()->host_new_handle(FRESH_SEQUENCE_DATA_SIZE);
  if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
  auto* block = static_cast<uint8_t*>(suites.handles()->host_lock_handle(handle));
  if (block == nullptr) {
    // A block that cannot be written would hand the panel update garbage.
    suites.handles()->host_dispose_handle(handle);
    return PF_Err_OUT_OF_MEMORY;
  }
  *block = 0;
  out->sequence_data = handle;
  suites.handles()->host_unlock_handle(handle);
  return PF_Err_NONE;
}

PF_Err HandleCompletelyGeneral(PF_InData* in, PF_OutData* out, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/,
                               void* extra) {
  HostSuites suites(in);
  // The caller's text is an argument, never a format, and is cut at the size
  // of return_msg.
  const char* text = extra != nullptr ? static_cast<const char*>(extra) : "";
  suites.ansi()->sprintf(out->return_msg, sizeof out->return_msg, "%s", text);
  return PF_Err_NONE;
}

}  // namespace quiltora
