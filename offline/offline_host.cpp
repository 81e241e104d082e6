// The offline host's command driver: construction, the records of each
// command, the set-up and set-down sequences, parameter values, the driver
// hooks and fault injection. Frames are in frame_protocol.cpp, the account
// of what the effect holds in holdings.cpp.
//
// Handed-over handles. The global data, the sequence data and each frame's
// pre-render data are the host's once the effect hands them over, and are not
// "outstanding". After sequence set-down the host forgets its sequence handle:
// if the effect did not dispose of it, it is then a leak. After global
// set-down the host disposes of the global data handle itself (the effect
// hands it over for as long as it is loaded). A pre-render handle is given to
// the effect's deletion callback when it set one; otherwise the host keeps it
// until it is destroyed, and counts it in Holdings::preRenderDataHeld. A
// handed-over handle the effect disposes of is dropped by the host.
#include <algorithm>
#include <cstdlib>

#include "offline/callback_context.h"
#include "offline/callbacks.h"

namespace quiltora::offline {

using namespace detail;

// ---- construction ------------------------------------------------------------------

OfflineHost::OfflineHost(const PluginModule& module) : OfflineHost(module.entryPoint(), module.description()) {}

OfflineHost::OfflineHost(PF_EntryPointFunc entryPoint, PluginDescription description)
    : state_(std::make_unique<State>()) {
  if (!entryPoint) throw HostError("no entry point to drive");
  State& s = *state_;
  s.entry = entryPoint;
  s.description = std::move(description);
  installCallbacks(s);
  s.in.version_major = pipl::INTERFACE_VERSION_MAJOR;
  s.in.version_minor = pipl::INTERFACE_VERSION_MINOR;
  s.in.time_step = 1;
  s.in.time_scale = 24;
  s.in.downsample_x = PF_RationalScale{1, 1};
  s.in.downsample_y = PF_RationalScale{1, 1};
}

void OfflineHost::releaseSpareWorlds() { state_->spareWorlds.clear(); }

OfflineHost::~OfflineHost() {
  state_->freeWorlds();
  for (auto& [key, block] : state_->handles) std::free(block->data);
}

// ---- commands ----------------------------------------------------------------------

CommandResult OfflineHost::send(PF_Cmd cmd, void* extra) {
  State& s = *state_;
  CurrentHostScope scope(&s);
  s.command = cmd;
  s.in.global_data = s.globalData;
  s.in.sequence_data = s.sequenceData;

  // The parameter array: the input layer, then every declared control at the
  // current time.
  std::vector<PF_ParamDef> defs;
  defs.push_back(s.deliver(0, s.in.current_time));
  for (int32_t i = 1; i <= static_cast<int32_t>(s.params.size()); ++i) defs.push_back(s.deliver(i, s.in.current_time));
  std::vector<PF_ParamDef*> pointers;
  for (auto& d : defs) pointers.push_back(&d);

  CommandResult result;
  PF_OutData& out = result.out;
  out.global_data = s.globalData;
  out.sequence_data = s.sequenceData;
  out.num_params = static_cast<int32_t>(defs.size());
  result.error = s.entry(cmd, &s.in, &out, pointers.data(), nullptr, extra);

  out.return_msg[PF_RETURN_MSG_SIZE - 1] = 0;
  if (out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) result.message = out.return_msg;

  s.globalData = out.global_data;
  s.sequenceData = out.sequence_data;
  if (cmd == PF_Cmd_SEQUENCE_SETDOWN) s.sequenceData = nullptr;
  if (cmd == PF_Cmd_GLOBAL_SETDOWN) {
    s.disposeHandle(s.globalData);
    s.globalData = nullptr;
  }
  // Handed-over handles the effect disposed of are no longer the host's.
  if (!s.liveHandle(s.globalData)) s.globalData = nullptr;
  if (!s.liveHandle(s.sequenceData)) s.sequenceData = nullptr;
  std::erase_if(s.heldPreRenderData, [&](PF_Handle h) { return !s.liveHandle(h); });
  return result;
}

CommandResult OfflineHost::about() { return send(PF_Cmd_ABOUT); }
CommandResult OfflineHost::globalSetup() { return send(PF_Cmd_GLOBAL_SETUP); }
CommandResult OfflineHost::paramsSetup() { return send(PF_Cmd_PARAMS_SETUP); }
CommandResult OfflineHost::sequenceSetup() { return send(PF_Cmd_SEQUENCE_SETUP); }
CommandResult OfflineHost::sequenceResetup() { return send(PF_Cmd_SEQUENCE_RESETUP); }
CommandResult OfflineHost::updateParamsUi() { return send(PF_Cmd_UPDATE_PARAMS_UI); }
CommandResult OfflineHost::userChangedParam(int32_t index) {
  PF_ParamIndex changed = index;
  return send(PF_Cmd_USER_CHANGED_PARAM, &changed);
}
CommandResult OfflineHost::completelyGeneral(const char* text) {
  return send(PF_Cmd_COMPLETELY_GENERAL, const_cast<char*>(text));
}
CommandResult OfflineHost::sequenceSetdown() { return send(PF_Cmd_SEQUENCE_SETDOWN); }
CommandResult OfflineHost::globalSetdown() { return send(PF_Cmd_GLOBAL_SETDOWN); }

namespace {

void require(const CommandResult& r, const char* what) {
  if (r.error == PF_Err_NONE) return;
  std::string text = std::string(what) + " failed with error " + std::to_string(r.error);
  if (!r.message.empty()) text += ": " + r.message;
  throw HostError(text);
}

}  // namespace

void OfflineHost::start() {
  require(globalSetup(), "global set-up");
  require(paramsSetup(), "parameter set-up");
  require(sequenceSetup(), "sequence set-up");
  require(updateParamsUi(), "the panel update");
}

void OfflineHost::finish() {
  require(sequenceSetdown(), "sequence set-down");
  require(globalSetdown(), "global set-down");
}

// ---- parameters ------------------------------------------------------------------------

const std::vector<ParamDeclaration>& OfflineHost::declarations() const {
  // The slots hold the declarations beside their streams; this copy is
  // refreshed on every call.
  auto& view = state_->declarationView;
  view.clear();
  for (const auto& slot : state_->params) view.push_back(slot.decl);
  return view;
}

const ParamDeclaration& OfflineHost::declaration(const std::string& name) const {
  for (const auto& slot : state_->params) {
    if (slot.decl.name == name) return slot.decl;
  }
  throw HostError("the effect declared no control named \"" + name + "\"");
}

void OfflineHost::setValue(int32_t index, const ParamValue& value) {
  ParamSlot& slot = state_->slot(index);
  const ParamValue v = checkedValue(slot, value);
  slot.keys = {Keyframe{0, v}};
  slot.pointDefault = false;
}

void OfflineHost::setKeyframes(int32_t index, std::vector<Keyframe> keyframes) {
  ParamSlot& slot = state_->slot(index);
  if (keyframes.empty()) throw HostError(slot.decl.name + " needs at least one keyframe");
  std::stable_sort(keyframes.begin(), keyframes.end(), [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
  for (size_t i = 1; i < keyframes.size(); ++i) {
    if (keyframes[i].time == keyframes[i - 1].time) {
      throw HostError(slot.decl.name + " has two keyframes at time " + std::to_string(keyframes[i].time));
    }
  }
  for (auto& k : keyframes) k.value = checkedValue(slot, k.value);
  slot.keys = std::move(keyframes);
  slot.pointDefault = false;
}

ParamValue OfflineHost::valueAt(int32_t index, int32_t time) const { return state_->valueAt(index, time); }

ValueStream OfflineHost::stream(int32_t index) const {
  const detail::ParamSlot& slot = state_->slot(index);
  ValueStream out{slot.decl.def.param_type, slot.keys};
  // A point at its default is held in percent of the layer: the copy holds the pixels it gives.
  if (slot.pointDefault || out.type == PF_Param_GROUP_START || out.type == PF_Param_GROUP_END)
    out.keys = {{0, state_->valueAt(index, 0)}};
  return out;
}

ParamValue ValueStream::at(int32_t time) const { return detail::keyedValue(type, keys, time); }

PF_ParamDef OfflineHost::definitionAt(int32_t index, int32_t time, int32_t downsample) const {
  const double scale = downsample > 0 ? 1.0 / downsample : 1.0;
  return state_->definition(index, time, scale, scale);
}

void OfflineHost::setLayerSize(int32_t width, int32_t height) {
  state_->in.width = width;
  state_->in.height = height;
}

PanelControl OfflineHost::panel(int32_t index) const {
  if (index == 0) return state_->inputPanel;
  return state_->slot(index).panel;
}

// ---- hooks, faults, accounting ---------------------------------------------------------

void OfflineHost::setAbortCheck(std::function<bool()> check) { state_->abortCheck = std::move(check); }
void OfflineHost::setProgressHandler(std::function<void(int32_t, int32_t)> handler) {
  state_->progressHandler = std::move(handler);
}

void OfflineHost::setSampleHandler(int64_t every, std::function<void(int64_t)> handler) {
  if (every < 1) throw HostError("samples are counted in steps of at least 1");
  state_->sampleNoticeEvery = handler ? every : 0;
  state_->sampleHandler = std::move(handler);
}

void OfflineHost::makeSuiteUnavailable(const std::string& name, int32_t version) {
  state_->unavailable.insert(SuiteKey{name, version});
}
void OfflineHost::failCall(HostOperation op, int64_t call, PF_Err error) {
  state_->account.failOn(op, call, error);
}
void OfflineHost::failHandleAllocation(int64_t call) { failCall(HostOperation::NewHandle, call, PF_Err_OUT_OF_MEMORY); }
void OfflineHost::failWorldAllocation(int64_t call) { state_->failingWorld = call; }
void OfflineHost::clearFaults() {
  state_->account.clearFaults();
  state_->unavailable.clear();
  state_->failingWorld.reset();
}

}  // namespace quiltora::offline
