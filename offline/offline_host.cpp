// The offline host's command driver: the records of each command, the frame
// protocol (pre-render, then smart render), handles and worlds, fault
// injection and the account of what the effect still holds.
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
#include <cstring>

#include "offline/host_state.h"

namespace quiltora::offline {

namespace detail {
ParamValue checkedValue(const ParamSlot& s, const ParamValue& value);
}  // namespace detail

using namespace detail;

struct OfflineHost::State : HostState {};

// ---- HostState ------------------------------------------------------------------

namespace detail {

PF_Err HostState::enter(HostOperation op, std::string line) {
  const int64_t n = ++calls[static_cast<size_t>(op)];
  if (!line.empty()) log.push_back(std::move(line));
  for (const Fault& f : faults) {
    if (f.op == op && f.call == n) return f.error;
  }
  return PF_Err_NONE;
}

PF_Handle HostState::newHandle(uint64_t size) {
  if (size > DEFAULT_ALLOCATION_LIMIT) return nullptr;
  void* data = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
  if (!data) return nullptr;
  auto block = std::make_unique<HandleBlock>();
  block->data = data;
  block->size = size;
  block->serial = ++handleSerial;
  auto* handle = reinterpret_cast<PF_Handle>(block.get());
  handles.emplace(block.get(), std::move(block));
  return handle;
}

const HandleBlock* HostState::findHandle(PF_Handle handle) const {
  auto it = handles.find(reinterpret_cast<const HandleBlock*>(handle));
  return it == handles.end() ? nullptr : it->second.get();
}

HandleBlock* HostState::liveHandle(PF_Handle handle) {
  auto it = handles.find(reinterpret_cast<const HandleBlock*>(handle));
  return it == handles.end() || it->second->disposed ? nullptr : it->second.get();
}

void HostState::disposeHandle(PF_Handle handle) {
  HandleBlock* block = liveHandle(handle);
  if (!block) return;
  std::free(block->data);
  block->data = nullptr;
  block->disposed = true;
}

bool HostState::excludedHandle(PF_Handle handle) const {
  return handle == globalData || handle == sequenceData ||
         std::find(heldPreRenderData.begin(), heldPreRenderData.end(), handle) != heldPreRenderData.end();
}

std::optional<PixelDepth> HostState::knownDepth(const PF_EffectWorld* world) const {
  if (auto it = worlds.find(world->data); it != worlds.end()) return it->second.image.depth;
  if (auto it = hostWorlds.find(world->data); it != hostWorlds.end()) return it->second;
  return std::nullopt;
}

PixelDepth HostState::depthOf(const PF_EffectWorld* world) const {
  if (auto depth = knownDepth(world)) return *depth;
  if (world->world_flags & PF_WorldFlag_FLOAT) return DEPTH_FLOAT;
  return (world->world_flags & PF_WorldFlag_DEEP) ? DEPTH_16 : DEPTH_8;
}

void HostState::registerHostWorld(PF_EffectWorld& world, const HostImage& image) {
  const Image view = image.view();
  world = PF_EffectWorld{};
  world.width = view.width;
  world.height = view.height;
  world.rowbytes = view.rowBytes;
  world.world_flags = view.depth == DEPTH_16 ? PF_WorldFlag_DEEP : view.depth == DEPTH_FLOAT ? PF_WorldFlag_FLOAT : 0;
  world.data = view.data;
  world.extent_hint = PF_LRect{0, 0, view.width, view.height};
  world.host_world = this;
  if (view.data) hostWorlds[view.data] = view.depth;
}

}  // namespace detail

// ---- Holdings ----------------------------------------------------------------------

bool Holdings::empty() const {
  return handles.empty() && worlds.empty() && suites.empty() && params.empty() && aegpRefs.empty() &&
         misuses.empty();
}

std::string Holdings::describe() const {
  std::string text;
  auto add = [&](const char* what, const std::vector<std::string>& items) {
    for (const auto& item : items) text += std::string(what) + ": " + item + "\n";
  };
  add("handle", handles);
  add("world", worlds);
  add("suite", suites);
  add("parameter", params);
  add("AEGP reference", aegpRefs);
  add("misuse", misuses);
  return text;
}

// ---- construction ------------------------------------------------------------------

OfflineHost::OfflineHost(const PluginModule& module) : OfflineHost(module.entryPoint(), module.description()) {}

OfflineHost::OfflineHost(PF_EntryPointFunc entryPoint, PluginDescription description)
    : state_(std::make_unique<State>()) {
  if (!entryPoint) throw HostError("no entry point to drive");
  State& s = *state_;
  s.entry = entryPoint;
  s.description = std::move(description);
  installCallbacks(s);
  s.in.version_major = pipl::SPEC_VERSION_MAJOR;
  s.in.version_minor = pipl::SPEC_VERSION_MINOR;
  s.in.time_step = 1;
  s.in.time_scale = 24;
  s.in.downsample_x = PF_RationalScale{1, 1};
  s.in.downsample_y = PF_RationalScale{1, 1};
}

OfflineHost::~OfflineHost() {
  for (auto& [data, world] : state_->worlds) disposeImage(world.image);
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

// ---- frames --------------------------------------------------------------------------

namespace {

int32_t bitsOf(PixelDepth depth) { return depth == DEPTH_8 ? 8 : depth == DEPTH_16 ? 16 : 32; }

bool emptyRect(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, int32_t checkout_id, const PF_RenderRequest* request,
                     int32_t, int32_t, uint32_t, PF_CheckoutResult* result) {
  HostState* host = hostOf(ref);
  if (!host || !host->frame) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::CheckoutLayer, "checkout_layer " + std::to_string(index))) return e;
  if (!request || !result || host->frame->inSmartRender) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  if (index > 0 && host->slot(index).decl.def.param_type != PF_Param_LAYER) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_LayerDef view = host->layerView(index);
  const int32_t w = view.data ? view.width : 0, h = view.data ? view.height : 0;
  host->frame->layerCheckouts[checkout_id] = index;
  result->result_rect = PF_LRect{0, 0, w, h};
  result->max_result_rect = result->result_rect;
  result->ref_width = w;
  result->ref_height = h;
  result->solid = 0;
  return PF_Err_NONE;
}

PF_Err checkoutLayerPixels(PF_ProgPtr ref, int32_t checkout_id, PF_EffectWorld** pixels) {
  HostState* host = hostOf(ref);
  if (!host || !host->frame) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::CheckoutLayerPixels,
                                   "checkout_layer_pixels " + std::to_string(checkout_id))) {
    return e;
  }
  if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
  const auto it = host->frame->layerCheckouts.find(checkout_id);
  if (it == host->frame->layerCheckouts.end()) {
    host->misuse("checkout_layer_pixels " + std::to_string(checkout_id) + " never checked out in pre-render");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  PF_EffectWorld* world = it->second == 0 ? &host->frame->inputWorld : &host->frame->layerWorld;
  if (!world->data) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = world;
  return PF_Err_NONE;
}

PF_Err checkinLayerPixels(PF_ProgPtr ref, int32_t checkout_id) {
  HostState* host = hostOf(ref);
  if (!host || !host->frame) return PF_Err_BAD_CALLBACK_PARAM;
  host->note("checkin_layer_pixels " + std::to_string(checkout_id));
  return host->frame->layerCheckouts.count(checkout_id) ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  HostState* host = hostOf(ref);
  if (!host || !host->frame) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::CheckoutOutput, "checkout_output")) return e;
  if (!output) return PF_Err_BAD_CALLBACK_PARAM;
  FrameState& f = *host->frame;
  if (!f.output) {
    const PF_LRect r = f.resultRect;
    const FrameRequest& q = f.request;
    const int32_t width = emptyRect(r) ? 0 : std::max(0, r.right - r.left + q.outputWidthChange);
    const int32_t height = emptyRect(r) ? 0 : std::max(0, r.bottom - r.top + q.outputHeightChange);
    const int32_t padding = std::max(0, q.outputRowPadding);
    f.output = HostImage(width + padding, height, q.depth);
    host->registerHostWorld(f.outputWorld, *f.output);
    f.outputWorld.width = width;  // the padding stays beyond the world's width
    f.outputWorld.extent_hint.right = width;
  }
  *output = &f.outputWorld;
  return PF_Err_NONE;
}

}  // namespace

FrameResult OfflineHost::renderFrame(const FrameRequest& request) {
  State& s = *state_;
  if (!request.input) throw HostError("a frame needs an input image");
  if (request.depth != DEPTH_8 && request.depth != DEPTH_16 && request.depth != DEPTH_FLOAT) {
    throw HostError("unknown render depth");
  }
  if (request.downsample < 1) throw HostError("the downsample factor must be at least 1");
  if (request.timeScale == 0) throw HostError("the time scale must not be 0");

  s.frame.emplace();
  FrameState& f = *s.frame;
  f.request = request;
  f.input = request.input->converted(request.depth).downsampled(request.downsample);
  s.registerHostWorld(f.inputWorld, f.input);
  if (request.layer) {
    f.layer = request.layer->converted(request.depth).downsampled(request.downsample);
    s.registerHostWorld(f.layerWorld, *f.layer);
  }
  s.in.current_time = request.time;
  s.in.time_step = request.timeStep;
  s.in.time_scale = request.timeScale;
  s.in.width = request.input->width();
  s.in.height = request.input->height();
  s.in.downsample_x = PF_RationalScale{1, static_cast<uint32_t>(request.downsample)};
  s.in.downsample_y = s.in.downsample_x;
  const PF_LRect whole{0, 0, f.input.width(), f.input.height()};
  s.in.extent_hint = whole;

  PF_PreRenderCallbacks preCallbacks{checkoutLayer};
  PF_PreRenderInput preInput{};
  preInput.output_request.rect = whole;
  preInput.output_request.channel_mask = 0xF;
  preInput.bitdepth = bitsOf(request.depth);
  PF_PreRenderOutput preOutput{};
  PF_PreRenderExtra preExtra{&preInput, &preOutput, &preCallbacks};

  FrameResult result;
  result.preRender = send(PF_Cmd_SMART_PRE_RENDER, &preExtra);
  f.resultRect = preOutput.result_rect;

  if (result.preRender.error == PF_Err_NONE) {
    f.inSmartRender = true;
    s.in.extent_hint = emptyRect(f.resultRect) ? whole : f.resultRect;
    PF_SmartRenderCallbacks callbacks{checkoutLayerPixels, checkinLayerPixels, checkoutOutput};
    PF_SmartRenderInput input{};
    input.output_request = preInput.output_request;
    input.bitdepth = preInput.bitdepth;
    input.pre_render_data = preOutput.pre_render_data;
    PF_SmartRenderExtra extra{&input, &callbacks};
    result.render = send(PF_Cmd_SMART_RENDER, &extra);
  }

  auto* preData = static_cast<PF_Handle>(preOutput.pre_render_data);
  if (preOutput.delete_pre_render_data_func) {
    CurrentHostScope scope(&s);
    s.note("delete_pre_render_data");
    preOutput.delete_pre_render_data_func(&s.in, preOutput.pre_render_data);
  } else if (s.liveHandle(preData)) {
    s.heldPreRenderData.push_back(preData);
    result.preRenderDataLeft = true;
  }

  if (f.output) result.output = std::move(*f.output);
  s.hostWorlds.clear();
  s.frame.reset();
  return result;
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

void OfflineHost::makeSuiteUnavailable(const std::string& name, int32_t version) {
  state_->unavailable.insert(SuiteKey{name, version});
}
void OfflineHost::failCall(HostOperation op, int64_t call, PF_Err error) {
  state_->faults.push_back(Fault{op, call, error});
}
void OfflineHost::failHandleAllocation(int64_t call) { failCall(HostOperation::NewHandle, call, PF_Err_OUT_OF_MEMORY); }
void OfflineHost::failWorldAllocation(int64_t call) { state_->failingWorld = call; }
void OfflineHost::clearFaults() {
  state_->faults.clear();
  state_->unavailable.clear();
  state_->failingWorld.reset();
}

Holdings OfflineHost::outstanding() const {
  const State& s = *state_;
  Holdings h;
  for (const auto& [key, block] : s.handles) {
    const auto handle = reinterpret_cast<PF_Handle>(const_cast<HandleBlock*>(key));
    if (block->disposed) continue;
    if (std::find(s.heldPreRenderData.begin(), s.heldPreRenderData.end(), handle) != s.heldPreRenderData.end()) {
      ++h.preRenderDataHeld;
      continue;
    }
    if (s.excludedHandle(handle)) continue;
    h.handles.push_back("handle of " + std::to_string(block->size) + " bytes");
  }
  for (const auto& [data, world] : s.worlds) {
    h.worlds.push_back(std::string("world ") + depthName(world.image.depth) + " " + std::to_string(world.image.width) +
                       "x" + std::to_string(world.image.height));
  }
  for (const auto& [key, balance] : s.suiteBalance) {
    for (int64_t i = 0; i < balance; ++i) h.suites.push_back(key.name + " " + std::to_string(key.version));
  }
  for (const auto& [def, index] : s.checkedOut) h.params.push_back("checked-out parameter " + std::to_string(index));
  for (const auto& [key, ref] : s.effectRefs) {
    if (!ref->disposed) h.aegpRefs.push_back("effect reference");
  }
  for (const auto& [key, ref] : s.streamRefs) {
    if (!ref->disposed) h.aegpRefs.push_back("stream reference " + std::to_string(ref->index));
  }
  h.misuses = s.misuses;
  return h;
}

int64_t OfflineHost::callCount(HostOperation op) const { return state_->calls[static_cast<size_t>(op)]; }
const std::vector<std::string>& OfflineHost::callLog() const { return state_->log; }
void OfflineHost::clearCallLog() { state_->log.clear(); }
const std::vector<std::string>& OfflineHost::aegpRegistrations() const { return state_->registrations; }
PF_InData& OfflineHost::inData() { return state_->in; }
PF_Handle OfflineHost::sequenceData() const { return state_->sequenceData; }
PF_Handle OfflineHost::globalData() const { return state_->globalData; }

std::vector<uint8_t> OfflineHost::handleBytes(PF_Handle handle) const {
  const HandleBlock* block = state_->liveHandle(handle);
  if (!block) throw HostError("not a live handle of this host");
  const auto* first = static_cast<const uint8_t*>(block->data);
  return std::vector<uint8_t>(first, first + block->size);
}

int64_t OfflineHost::liveHandleCount() const {
  return std::count_if(state_->handles.begin(), state_->handles.end(), [](const auto& e) { return !e.second->disposed; });
}

}  // namespace quiltora::offline
