// The AEGP callbacks: registration, effect and stream references, and the
// dynamic stream flags that hide and grey out controls on the panel.
#include "offline/callback_context.h"
#include "offline/callbacks.h"

namespace quiltora::offline::detail {

namespace {

// registerWithAegp hands out the registration count after each push as the id, so valid ids run
// from 1 to the count and 0 is never one.
bool knownPlugin(const HostState& host, AEGP_PluginID id) {
  return id >= 1 && id <= static_cast<AEGP_PluginID>(host.registrations.size());
}

// An effect handle is the address of an EffectRef owned by effectRefs; a handle missing from the
// map, or one marked disposed, gives null. Disposal here only sets the flag, so a stale handle is
// still found and refused.
EffectRef* liveEffect(HostState& host, AEGP_EffectRefH effect) {
  auto it = host.effectRefs.find(reinterpret_cast<const EffectRef*>(effect));
  return it == host.effectRefs.end() || it->second->disposed ? nullptr : it->second.get();
}
// Unlike liveEffect, this returns disposed streams too, so callers can report an unknown stream
// and a twice-disposed one differently.
StreamRef* findStream(HostState& host, AEGP_StreamRefH stream) {
  auto it = host.streamRefs.find(reinterpret_cast<const StreamRef*>(stream));
  return it == host.streamRefs.end() ? nullptr : it->second.get();
}

}  // namespace

// The logged text names the plug-in even when the pointer is null. Each call adds an entry, so the
// same name registered twice gets two ids, 1 and then 2.
PF_Err registerWithAegp(AEGP_GlobalRefcon, const char* plugin_name, AEGP_PluginID* plugin_id) {
  HostState* host = currentHost();
  const std::string name = plugin_name ? plugin_name : "(null)";
  if (const PF_Err e = openCallback(host, HostOperation::RegisterWithAEGP, "AEGP_RegisterWithAEGP " + name)) return e;
  if (!plugin_name || !plugin_id) return PF_Err_BAD_CALLBACK_PARAM;
  host->registrations.push_back(name);
  *plugin_id = static_cast<AEGP_PluginID>(host->registrations.size());
  return PF_Err_NONE;
}

PF_Err getNewEffectForEffect(AEGP_PluginID plugin_id, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::GetNewEffectForEffect, "AEGP_GetNewEffectForEffect")) return e;
  if (!effect) return PF_Err_BAD_CALLBACK_PARAM;
  if (!knownPlugin(*host, plugin_id)) {
    host->misuse("AEGP_GetNewEffectForEffect with an unregistered plug-in id " + std::to_string(plugin_id));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // The handle is the EffectRef's own address, and the map keyed by that address owns the object.
  auto owned = std::make_unique<EffectRef>();
  *effect = reinterpret_cast<AEGP_EffectRefH>(owned.get());
  host->effectRefs.emplace(owned.get(), std::move(owned));
  return PF_Err_NONE;
}

PF_Err getNewEffectStreamByIndex(AEGP_PluginID plugin_id, AEGP_EffectRefH effect, PF_ParamIndex index,
                                 AEGP_StreamRefH* stream) {
  HostState* host = currentHost();
  if (const PF_Err e = openCallback(host, HostOperation::GetNewEffectStreamByIndex,
                                   "AEGP_GetNewEffectStreamByIndex " + std::to_string(index))) return e;
  if (!stream) return PF_Err_BAD_CALLBACK_PARAM;
  if (!knownPlugin(*host, plugin_id)) {
    host->misuse("AEGP_GetNewEffectStreamByIndex with an unregistered plug-in id " + std::to_string(plugin_id));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (!liveEffect(*host, effect)) {
    host->misuse("AEGP_GetNewEffectStreamByIndex with an unknown or disposed effect reference");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Index 0 is accepted along with 1 to params.size(), so with 3 params the indices 0 to 3 pass;
  // setDynamicStreamFlag sends 0 to the input panel.
  if (index < 0 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  auto owned = std::make_unique<StreamRef>();
  owned->index = index;
  *stream = reinterpret_cast<AEGP_StreamRefH>(owned.get());
  host->streamRefs.emplace(owned.get(), std::move(owned));
  return PF_Err_NONE;
}

PF_Err disposeStream(AEGP_StreamRefH stream) {
  HostState* host = currentHost();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  StreamRef* ref = findStream(*host, stream);
  // The stream is looked up before enter so the logged line can name its index; an unknown stream
  // logs "?".
  if (const PF_Err e = host->enter(HostOperation::DisposeStream,
                                   "AEGP_DisposeStream " + (ref ? std::to_string(ref->index) : std::string("?")))) {
    return e;
  }
  if (!ref || ref->disposed) {
    host->misuse(ref ? "AEGP_DisposeStream of a stream already disposed" : "AEGP_DisposeStream of an unknown stream");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  ref->disposed = true;
  return PF_Err_NONE;
}

PF_Err setDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, PF_Boolean undoable, PF_Boolean set) {
  HostState* host = currentHost();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  StreamRef* ref = findStream(*host, stream);
  std::string line = "AEGP_SetDynamicStreamFlag " + (ref ? std::to_string(ref->index) : std::string("?"));
  // HIDDEN is logged as hidden=, any other flag as flag followed by its numeric value.
  line += flag == AEGP_DynStreamFlag_HIDDEN ? " hidden=" : " flag" + std::to_string(int32_t(flag)) + "=";
  line += set ? "1" : "0";
  if (undoable) line += " undoable";
  if (const PF_Err e = host->enter(HostOperation::SetDynamicStreamFlag, line)) return e;
  if (!ref || ref->disposed) {
    host->misuse("AEGP_SetDynamicStreamFlag on an unknown or disposed stream");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  PanelControl& panel = ref->index == 0 ? host->inputPanel : host->slot(ref->index).panel;
  switch (flag) {
    case AEGP_DynStreamFlag_HIDDEN: panel.hidden = set != 0; break;
    case AEGP_DynStreamFlag_DISABLED:
      panel.uiFlags = set ? (panel.uiFlags | PF_PUI_DISABLED) : (panel.uiFlags & ~PF_PUI_DISABLED);
      break;
    // Accepted, and counted below when undoable, but it changes nothing on the panel.
    case AEGP_DynStreamFlag_ACTIVE_EYEBALL: break;
    // An unsupported flag fails before the undoable count is touched.
    default: return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (undoable) ++panel.undoableFlagChanges;
  return PF_Err_NONE;
}

PF_Err disposeEffect(AEGP_EffectRefH effect) {
  HostState* host = currentHost();
  if (const PF_Err e = openCallback(host, HostOperation::DisposeEffect, "AEGP_DisposeEffect")) return e;
  auto it = host->effectRefs.find(reinterpret_cast<const EffectRef*>(effect));
  if (it == host->effectRefs.end() || it->second->disposed) {
    host->misuse(it == host->effectRefs.end() ? "AEGP_DisposeEffect of an unknown effect reference"
                                              : "AEGP_DisposeEffect of an effect reference already disposed");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // The reference only gets marked and stays in effectRefs, so a second dispose is reported as
  // already disposed.
  it->second->disposed = true;
  return PF_Err_NONE;
}

}  // namespace quiltora::offline::detail
