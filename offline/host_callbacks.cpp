// The offline host's answers to the effect: the interaction and utility
// callbacks, the basic suite and every host suite the effect may ask for.
//
// Context. Callbacks that carry an effect reference find their host through
// it: the reference is the host's own state record (checked by a magic word).
// Callbacks without one (the handle functions, the basic suite, the AEGP
// stream functions, PF_GetPixelFormat, the string functions) use the host
// whose command is running on this thread: OfflineHost sets a thread_local
// "current host" for the duration of every command it sends (and around the
// pre-render data deletion callback). Called outside a command they find no
// host and refuse (null handle, SP_Err_SUITE_NOT_FOUND, PF_Err_BAD_CALLBACK_PARAM).
//
// Conventions beyond the plain operations:
//   - premultiply forward 1: colour = (c * a + FULL / 2) / FULL in 8 and 16
//     bits (rounded to nearest), c * a in float; forward 0 un-premultiplies
//     with offline::unpremultiply.
//   - copy and fill with rectangles: rectangles are clipped to their images;
//     copy needs source and destination rectangles of the same size (no
//     scaling), else PF_Err_BAD_CALLBACK_PARAM.
//   - convolve: flags must be exactly 1D|NORMALIZED (0x3), optionally with
//     VERTICAL (0x23); the alpha kernel is applied to all four channels, and
//     any red, green or blue kernel given must hold the same weights.
//   - new worlds without the clear flag are filled with the byte 0x5A, so an
//     effect that relies on cleared pixels it did not ask for shows it.
//   - world_flags: PF_WorldFlag_DEEP for 16-bit worlds, PF_WorldFlag_FLOAT for
//     float worlds, 0 for 8-bit.
//   - sampling calls and the maths functions are counted but not written to
//     the call log (they run per pixel).
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine/pixel_traits.h"
#include "offline/host_state.h"

namespace quiltora::offline::detail {

namespace {

thread_local HostState* g_current = nullptr;

constexpr int32_t STATE_WORD = 0x51535441;  // marks a PF_State made by this host

std::string handleText(const HandleBlock* block) {
  return block ? std::to_string(block->size) : std::string("?");
}

Image imageOf(const HostState& host, const PF_EffectWorld* world) {
  return Image{world->width, world->height, world->rowbytes, host.depthOf(world), world->data};
}

PF_LRect clipRect(const PF_LRect* r, const PF_EffectWorld* world) {
  if (!r) return PF_LRect{0, 0, world->width, world->height};
  return PF_LRect{std::clamp(r->left, 0, world->width), std::clamp(r->top, 0, world->height),
                  std::clamp(r->right, 0, world->width), std::clamp(r->bottom, 0, world->height)};
}

Image subImage(const Image& image, const PF_LRect& r) {
  Image sub = image;
  sub.width = std::max(0, r.right - r.left);
  sub.height = std::max(0, r.bottom - r.top);
  sub.data = static_cast<char*>(image.data) + static_cast<std::ptrdiff_t>(r.top) * image.rowBytes +
             static_cast<std::ptrdiff_t>(r.left) * pixelSize(image.depth);
  return sub;
}

template <class T>
void premultiplyOf(Image& image) {
  using Pixel = typename T::Pixel;
  for (int32_t y = 0; y < image.height; ++y) {
    Pixel* row = image.row<Pixel>(y);
    for (int32_t x = 0; x < image.width; ++x) {
      Pixel& p = row[x];
      if constexpr (T::depth == DEPTH_FLOAT) {
        p.red *= p.alpha;
        p.green *= p.alpha;
        p.blue *= p.alpha;
      } else {
        const uint64_t a = std::min<uint64_t>(p.alpha, T::FULL);
        auto mul = [&](uint64_t c) { return static_cast<typename T::Channel>((c * a + T::FULL / 2) / T::FULL); };
        p.red = mul(p.red);
        p.green = mul(p.green);
        p.blue = mul(p.blue);
      }
    }
  }
}

// ---- interaction callbacks ----------------------------------------------------

PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  const int32_t next = static_cast<int32_t>(host->params.size()) + 1;
  if (const PF_Err e = host->enter(HostOperation::AddParam, "add_param " + std::to_string(next))) return e;
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  if (host->command != PF_Cmd_PARAMS_SETUP) {
    host->misuse("add_param outside parameter set-up");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (index != -1 && index != next) return PF_Err_INVALID_INDEX;
  if (def->param_type < PF_Param_LAYER || def->param_type > PF_Param_GROUP_END) return PF_Err_UNRECOGNIZED_PARAM_TYPE;

  ParamSlot slot;
  ParamDeclaration& d = slot.decl;
  d.index = next;
  d.def = *def;
  d.def.name[PF_MAX_PARAM_NAME_LEN - 1] = 0;
  d.name = d.def.name;
  const PF_ParamDefUnion& u = def->u;
  ParamValue initial = int32_t{0};
  switch (def->param_type) {
    case PF_Param_LAYER:
      initial = LayerChoice{u.ld.default_layer != PF_LayerDefault_NONE};
      break;
    case PF_Param_SLIDER:
      d.validRange = std::make_pair(double(u.sd.valid_min), double(u.sd.valid_max));
      initial = u.sd.default_value;
      break;
    case PF_Param_FIX_SLIDER:
      d.validRange = std::make_pair(fromFixed(u.fd.valid_min), fromFixed(u.fd.valid_max));
      initial = fromFixed(u.fd.default_value);
      break;
    case PF_Param_FLOAT_SLIDER:
      d.validRange = std::make_pair(double(u.fs_d.valid_min), double(u.fs_d.valid_max));
      initial = double(u.fs_d.default_value);
      break;
    case PF_Param_ANGLE:
      if (u.ad.valid_min != 0 || u.ad.valid_max != 0) {
        d.validRange = std::make_pair(fromFixed(u.ad.valid_min), fromFixed(u.ad.valid_max));
      }
      initial = fromFixed(u.ad.default_value);
      break;
    case PF_Param_CHECKBOX:
      d.validRange = std::make_pair(0.0, 1.0);
      d.choices = u.bd.label ? u.bd.label : "";
      initial = u.bd.default_value;
      break;
    case PF_Param_COLOR:
      initial = u.cd.default_value;
      break;
    case PF_Param_POINT:
      // Percent of the layer's size: resolved against the current layer size
      // whenever the value is read, as long as no value replaces it.
      initial = PointValue{fromFixed(u.td.x_default), fromFixed(u.td.y_default)};
      slot.pointDefault = true;
      break;
    case PF_Param_POPUP:
      if (u.pd.num_choices < 1 || !u.pd.names) return PF_Err_BAD_CALLBACK_PARAM;
      d.validRange = std::make_pair(1.0, double(u.pd.num_choices));
      d.choices = u.pd.names;
      initial = u.pd.default_value;
      break;
    default:
      break;  // group markers carry no value
  }
  slot.keys.push_back(Keyframe{0, initial});
  slot.panel.name = d.name;
  slot.panel.uiFlags = def->ui_flags;
  host->params.push_back(std::move(slot));
  // The copied pointers must reach the host's own copies of the texts.
  ParamDeclaration& stored = host->params.back().decl;
  if (stored.def.param_type == PF_Param_POPUP) stored.def.u.pd.names = stored.choices.c_str();
  if (stored.def.param_type == PF_Param_CHECKBOX) stored.def.u.bd.label = stored.choices.c_str();
  return PF_Err_NONE;
}

PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_ParamDef* param) {
  (void)time_step;
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::CheckoutParam, "checkout_param " + std::to_string(index))) return e;
  if (!param || time_scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  const double time = double(what_time) * double(host->in.time_scale) / double(time_scale);
  *param = host->deliver(index, time);
  host->checkedOut.emplace_back(param, index);
  return PF_Err_NONE;
}

PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  auto it = std::find_if(host->checkedOut.rbegin(), host->checkedOut.rend(),
                         [&](const auto& entry) { return entry.first == param; });
  const std::string which = it == host->checkedOut.rend() ? std::string("?") : std::to_string(it->second);
  if (const PF_Err e = host->enter(HostOperation::CheckinParam, "checkin_param " + which)) return e;
  if (it == host->checkedOut.rend()) {
    host->misuse("checkin_param of a definition that is not checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  host->checkedOut.erase(std::next(it).base());
  return PF_Err_NONE;
}

PF_Err abortCallback(PF_ProgPtr ref) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::Abort, "abort")) return e;
  return host->abortCheck && host->abortCheck() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err progressCallback(PF_ProgPtr ref, int32_t current, int32_t total) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::Progress,
                                   "progress " + std::to_string(current) + "/" + std::to_string(total))) {
    return e;
  }
  if (host->progressHandler) host->progressHandler(current, total);
  return host->abortCheck && host->abortCheck() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

// ---- utility callbacks --------------------------------------------------------

PF_Err copyCallback(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_LRect* src_rect,
                    const PF_LRect* dst_rect) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::Copy, "copy")) return e;
  if (!src || !dst) return PF_Err_BAD_CALLBACK_PARAM;
  const Image from = imageOf(*host, src);
  Image to = imageOf(*host, dst);
  if (!src_rect && !dst_rect) return copyImage(from, to);
  if (const ErrorCode e = checkImage(from)) return e;
  if (const ErrorCode e = checkImage(to)) return e;
  const PF_LRect s = clipRect(src_rect, src), d = clipRect(dst_rect, dst);
  if (s.right - s.left != d.right - d.left || s.bottom - s.top != d.bottom - d.top) return PF_Err_BAD_CALLBACK_PARAM;
  Image toSub = subImage(to, d);
  return copyImage(subImage(from, s), toSub);
}

PF_Err fillCallback(PF_ProgPtr ref, const PF_Pixel* color, const PF_LRect* dst_rect, PF_EffectWorld* world) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::Fill, "fill")) return e;
  if (!color || !world) return PF_Err_BAD_CALLBACK_PARAM;
  Image image = imageOf(*host, world);
  if (const ErrorCode e = checkImage(image)) return e;
  Image target = dst_rect ? subImage(image, clipRect(dst_rect, world)) : image;
  return fillImage(target, Pixel8{color->alpha, color->red, color->green, color->blue});
}

PF_Err premultiplyCallback(PF_ProgPtr ref, int32_t forward, PF_EffectWorld* dst) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::Premultiply, "premultiply forward=" + std::to_string(forward))) return e;
  if (!dst) return PF_Err_BAD_CALLBACK_PARAM;
  Image image = imageOf(*host, dst);
  if (!forward) return unpremultiply(image);
  if (const ErrorCode e = checkImage(image)) return e;
  withDepthTraits(image.depth, [&](auto traits) { premultiplyOf<decltype(traits)>(image); });
  return PF_Err_NONE;
}

PF_Handle newHandleCallback(uint64_t size) {
  HostState* host = currentHost();
  if (!host) return nullptr;
  if (host->enter(HostOperation::NewHandle, "host_new_handle " + std::to_string(size))) return nullptr;
  return host->newHandle(size);
}

void* lockHandleCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host) return nullptr;
  const HandleBlock* known = host->findHandle(handle);
  if (host->enter(HostOperation::LockHandle, "host_lock_handle " + handleText(known))) return nullptr;
  HandleBlock* block = host->liveHandle(handle);
  if (!block) {
    host->misuse(known ? "host_lock_handle of a disposed handle" : "host_lock_handle of an unknown handle");
    return nullptr;
  }
  ++block->locks;
  return block->data;
}

void unlockHandleCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host) return;
  const HandleBlock* known = host->findHandle(handle);
  host->note("host_unlock_handle " + handleText(known));
  HandleBlock* block = host->liveHandle(handle);
  if (!block) {
    host->misuse(known ? "host_unlock_handle of a disposed handle" : "host_unlock_handle of an unknown handle");
    return;
  }
  if (block->locks > 0) --block->locks;
}

void disposeHandleCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host) return;
  const HandleBlock* known = host->findHandle(handle);
  host->note("host_dispose_handle " + handleText(known));
  if (!handle) return;  // disposing of nothing is harmless
  if (!known) {
    host->misuse("host_dispose_handle of an unknown handle");
    return;
  }
  if (known->disposed) {
    host->misuse("host_dispose_handle of a handle already disposed (" + std::to_string(known->size) + " bytes)");
    return;
  }
  host->disposeHandle(handle);
}

uint64_t handleSizeCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host || !handle) return 0;
  const HandleBlock* known = host->findHandle(handle);
  host->note("host_get_handle_size " + handleText(known));
  const HandleBlock* block = host->liveHandle(handle);
  if (!block) {
    host->misuse("host_get_handle_size of an unknown or disposed handle");
    return 0;
  }
  return block->size;
}

char* strcpyCallback(char* dst, size_t dst_size, const char* src) {
  if (HostState* host = currentHost()) host->note("strcpy");
  if (!dst || dst_size == 0) return dst;
  const size_t n = src ? strnlen(src, dst_size - 1) : 0;
  if (n) std::memmove(dst, src, n);
  dst[n] = 0;
  return dst;
}

int32_t sprintfCallback(char* dst, size_t dst_size, const char* format, ...) {
  if (HostState* host = currentHost()) {
    if (host->enter(HostOperation::Sprintf, "sprintf")) {
      if (dst && dst_size) dst[0] = 0;
      return -1;
    }
  }
  if (!dst || dst_size == 0) return 0;
  if (!format) {
    dst[0] = 0;
    return -1;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(dst, dst_size, format, args);
  va_end(args);
  dst[dst_size - 1] = 0;
  if (n < 0) return n;
  return static_cast<int32_t>(std::min<size_t>(size_t(n), dst_size - 1));
}

double mathAtan2(double y, double x) { return std::atan2(y, x); }
double mathCeil(double x) { return std::ceil(x); }
double mathCos(double x) { return std::cos(x); }
double mathFloor(double x) { return std::floor(x); }
double mathFmod(double x, double y) { return std::fmod(x, y); }
double mathSin(double x) { return std::sin(x); }
double mathSqrt(double x) { return std::sqrt(x); }

// ---- basic suite ----------------------------------------------------------------

SPErr acquireSuite(const char* name, int32_t version, const void** suite) {
  HostState* host = currentHost();
  if (!host) return SP_Err_SUITE_NOT_FOUND;
  const std::string text = name ? name : "(null)";
  if (const PF_Err e = host->enter(HostOperation::AcquireSuite, "AcquireSuite " + text + " " + std::to_string(version))) return e;
  if (!name || !suite) return PF_Err_BAD_CALLBACK_PARAM;
  const SuiteKey key{text, version};
  const void* table = suiteTable(text, version);
  if (!table || host->unavailable.count(key)) return SP_Err_SUITE_NOT_FOUND;
  *suite = table;
  ++host->suiteBalance[key];
  return PF_Err_NONE;
}

SPErr releaseSuite(const char* name, int32_t version) {
  HostState* host = currentHost();
  if (!host) return SP_Err_SUITE_NOT_FOUND;
  const std::string text = name ? name : "(null)";
  host->note("ReleaseSuite " + text + " " + std::to_string(version));
  auto it = host->suiteBalance.find(SuiteKey{text, version});
  if (it == host->suiteBalance.end() || it->second <= 0) {
    host->misuse("ReleaseSuite " + text + " " + std::to_string(version) + " of a suite not held");
    return SP_Err_SUITE_NOT_FOUND;
  }
  --it->second;
  return PF_Err_NONE;
}

// ---- AEGP -----------------------------------------------------------------------

bool knownPlugin(const HostState& host, AEGP_PluginID id) {
  return id >= 1 && id <= static_cast<AEGP_PluginID>(host.registrations.size());
}

PF_Err registerWithAegp(AEGP_GlobalRefcon, const char* plugin_name, AEGP_PluginID* plugin_id) {
  HostState* host = currentHost();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  const std::string name = plugin_name ? plugin_name : "(null)";
  if (const PF_Err e = host->enter(HostOperation::RegisterWithAEGP, "AEGP_RegisterWithAEGP " + name)) return e;
  if (!plugin_name || !plugin_id) return PF_Err_BAD_CALLBACK_PARAM;
  host->registrations.push_back(name);
  *plugin_id = static_cast<AEGP_PluginID>(host->registrations.size());
  return PF_Err_NONE;
}

PF_Err getNewEffectForEffect(AEGP_PluginID plugin_id, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::GetNewEffectForEffect, "AEGP_GetNewEffectForEffect")) return e;
  if (!effect) return PF_Err_BAD_CALLBACK_PARAM;
  if (!knownPlugin(*host, plugin_id)) {
    host->misuse("AEGP_GetNewEffectForEffect with an unregistered plug-in id " + std::to_string(plugin_id));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  auto owned = std::make_unique<EffectRef>();
  *effect = reinterpret_cast<AEGP_EffectRefH>(owned.get());
  host->effectRefs.emplace(owned.get(), std::move(owned));
  return PF_Err_NONE;
}

EffectRef* liveEffect(HostState& host, AEGP_EffectRefH effect) {
  auto it = host.effectRefs.find(reinterpret_cast<const EffectRef*>(effect));
  return it == host.effectRefs.end() || it->second->disposed ? nullptr : it->second.get();
}
StreamRef* findStream(HostState& host, AEGP_StreamRefH stream) {
  auto it = host.streamRefs.find(reinterpret_cast<const StreamRef*>(stream));
  return it == host.streamRefs.end() ? nullptr : it->second.get();
}

PF_Err getNewEffectStreamByIndex(AEGP_PluginID plugin_id, AEGP_EffectRefH effect, PF_ParamIndex index,
                                 AEGP_StreamRefH* stream) {
  HostState* host = currentHost();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::GetNewEffectStreamByIndex,
                                   "AEGP_GetNewEffectStreamByIndex " + std::to_string(index))) {
    return e;
  }
  if (!stream) return PF_Err_BAD_CALLBACK_PARAM;
  if (!knownPlugin(*host, plugin_id)) {
    host->misuse("AEGP_GetNewEffectStreamByIndex with an unregistered plug-in id " + std::to_string(plugin_id));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (!liveEffect(*host, effect)) {
    host->misuse("AEGP_GetNewEffectStreamByIndex with an unknown or disposed effect reference");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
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
    case AEGP_DynStreamFlag_ACTIVE_EYEBALL: break;
    default: return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (undoable) ++panel.undoableFlagChanges;
  return PF_Err_NONE;
}

PF_Err disposeEffect(AEGP_EffectRefH effect) {
  HostState* host = currentHost();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::DisposeEffect, "AEGP_DisposeEffect")) return e;
  auto it = host->effectRefs.find(reinterpret_cast<const EffectRef*>(effect));
  if (it == host->effectRefs.end() || it->second->disposed) {
    host->misuse(it == host->effectRefs.end() ? "AEGP_DisposeEffect of an unknown effect reference"
                                              : "AEGP_DisposeEffect of an effect reference already disposed");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  it->second->disposed = true;
  return PF_Err_NONE;
}

// ---- parameter utilities ------------------------------------------------------------

PF_Err updateParamUi(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::UpdateParamUI, "PF_UpdateParamUI " + std::to_string(index))) return e;
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 1 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  ParamSlot& slot = host->slot(index);
  if (def->param_type != slot.decl.def.param_type) {
    host->misuse("PF_UpdateParamUI " + std::to_string(index) + " with type " + std::to_string(int32_t(def->param_type)) +
                 ", declared " + std::to_string(int32_t(slot.decl.def.param_type)));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  slot.panel.uiFlags = def->ui_flags;
  slot.panel.name = std::string(def->name, strnlen(def->name, PF_MAX_PARAM_NAME_LEN));
  return PF_Err_NONE;
}

std::vector<std::optional<ParamValue>> currentValues(const HostState& host) {
  std::vector<std::optional<ParamValue>> values;
  for (int32_t i = 1; i <= static_cast<int32_t>(host.params.size()); ++i) values.push_back(host.currentValue(i));
  return values;
}

PF_Err getCurrentState(PF_ProgPtr ref, PF_State* state) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::GetCurrentState, "PF_GetCurrentState")) return e;
  if (!state) return PF_Err_BAD_CALLBACK_PARAM;
  const int32_t id = ++host->snapshotSerial;
  host->snapshots[id] = currentValues(*host);
  *state = PF_State{{STATE_WORD, id, static_cast<int32_t>(host->params.size()), 0}};
  return PF_Err_NONE;
}

// A state pointer into one of our handles whose block ends before the 16
// bytes of a PF_State cannot hold a snapshot: it is read as "not ours".
bool fitsState(const HostState& host, const PF_State* state) {
  const auto* p = reinterpret_cast<const char*>(state);
  for (const auto& [key, block] : host.handles) {
    if (block->disposed || !block->data) continue;
    const auto* begin = static_cast<const char*>(block->data);
    const auto* end = begin + block->size;
    if (p >= begin && p < std::max(end, begin + 1)) return end - p >= static_cast<std::ptrdiff_t>(sizeof(PF_State));
  }
  return true;
}

PF_Err hasParamChanged(PF_ProgPtr ref, const PF_State* state, PF_ParamIndex index, PF_Boolean* changed) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::HasParamChanged, "PF_HasParamChanged " + std::to_string(index))) return e;
  if (!state || !changed) return PF_Err_BAD_CALLBACK_PARAM;
  const int32_t count = static_cast<int32_t>(host->params.size());
  if (index > count || index < PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE) return PF_Err_INVALID_INDEX;
  *changed = 1;
  if (!fitsState(*host, state)) return PF_Err_NONE;
  PF_State copy;
  std::memcpy(&copy, state, sizeof copy);
  if (copy.words[0] != STATE_WORD) return PF_Err_NONE;
  const auto it = host->snapshots.find(copy.words[1]);
  if (it == host->snapshots.end() || static_cast<int32_t>(it->second.size()) != count) return PF_Err_NONE;
  const auto now = currentValues(*host);
  bool differs = false;
  for (int32_t i = 1; i <= count; ++i) {
    if (index >= 0 && i != index) continue;
    const PF_ParamDef& def = host->slot(i).decl.def;
    if (index == PF_ParamIndex_CHECK_ALL_EXCEPT_LAYER_PARAMS && def.param_type == PF_Param_LAYER) continue;
    if (index == PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE && (def.flags & PF_ParamFlag_EXCLUDE_FROM_HAVE_INPUTS_CHANGED)) continue;
    if (now[size_t(i - 1)] != it->second[size_t(i - 1)]) differs = true;
  }
  *changed = differs ? 1 : 0;
  return PF_Err_NONE;
}

// ---- worlds -------------------------------------------------------------------------

PF_Err makeWorld(HostState& host, int32_t width, int32_t height, PixelDepth depth, bool clear, PF_EffectWorld* world) {
  const int64_t n = ++host.worldAllocations;
  if (host.failingWorld && *host.failingWorld == n) return PF_Err_OUT_OF_MEMORY;
  Image image;
  if (const ErrorCode e = newImage(width, height, depth, image)) return e;
  if (!clear) std::memset(image.data, 0x5A, size_t(image.rowBytes) * size_t(image.height));
  EffectWorld& record = host.worlds[image.data];
  record.image = image;
  record.serial = ++host.worldSerial;
  *world = PF_EffectWorld{};
  world->width = width;
  world->height = height;
  world->rowbytes = image.rowBytes;
  world->world_flags = depth == DEPTH_16 ? PF_WorldFlag_DEEP : depth == DEPTH_FLOAT ? PF_WorldFlag_FLOAT : 0;
  world->data = image.data;
  world->extent_hint = PF_LRect{0, 0, width, height};
  world->host_world = &record;
  return PF_Err_NONE;
}

PF_Err newWorld1(PF_ProgPtr ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  const PixelDepth depth = (flags & PF_NewWorldFlag_DEEP_PIXELS) ? DEPTH_16 : DEPTH_8;
  if (const PF_Err e = host->enter(HostOperation::NewWorld, std::string("new_world ") + depthName(depth) + " " +
                                                                std::to_string(width) + "x" + std::to_string(height))) {
    return e;
  }
  if (!world || (flags & ~(PF_NewWorldFlag_CLEAR_PIXELS | PF_NewWorldFlag_DEEP_PIXELS))) return PF_Err_BAD_CALLBACK_PARAM;
  return makeWorld(*host, width, height, depth, flags & PF_NewWorldFlag_CLEAR_PIXELS, world);
}

PF_Err newWorld2(PF_ProgPtr ref, int32_t width, int32_t height, PF_Boolean clear, PF_PixelFormat format,
                 PF_EffectWorld* world) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  const bool known = format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64 || format == PF_PixelFormat_ARGB128;
  const PixelDepth depth = format == PF_PixelFormat_ARGB64 ? DEPTH_16 : format == PF_PixelFormat_ARGB128 ? DEPTH_FLOAT : DEPTH_8;
  if (const PF_Err e = host->enter(HostOperation::NewWorld, std::string("PF_NewWorld ") +
                                                                (known ? depthName(depth) : "invalid") + " " +
                                                                std::to_string(width) + "x" + std::to_string(height))) {
    return e;
  }
  if (!world || !known) return PF_Err_BAD_CALLBACK_PARAM;
  return makeWorld(*host, width, height, depth, clear != 0, world);
}

PF_Err disposeWorldAs(PF_ProgPtr ref, PF_EffectWorld* world, const char* name) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::DisposeWorld, name)) return e;
  if (!world) return PF_Err_BAD_CALLBACK_PARAM;
  auto it = host->worlds.find(world->data);
  if (it == host->worlds.end()) {
    host->misuse(std::string(name) + (host->hostWorlds.count(world->data) ? " of a world the host handed out"
                                                                          : " of an unknown world"));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  disposeImage(it->second.image);
  host->worlds.erase(it);
  *world = PF_EffectWorld{};
  return PF_Err_NONE;
}

PF_Err disposeWorld1(PF_ProgPtr ref, PF_EffectWorld* world) { return disposeWorldAs(ref, world, "dispose_world"); }
PF_Err disposeWorld2(PF_ProgPtr ref, PF_EffectWorld* world) { return disposeWorldAs(ref, world, "PF_DisposeWorld"); }

PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  HostState* host = currentHost();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  if (const PF_Err e = host->enter(HostOperation::GetPixelFormat, "PF_GetPixelFormat")) {
    if (format) *format = PF_PixelFormat_INVALID;
    return e;
  }
  if (!format) return PF_Err_BAD_CALLBACK_PARAM;
  *format = PF_PixelFormat_INVALID;
  const auto depth = world ? host->knownDepth(world) : std::nullopt;
  if (!depth) return PF_Err_BAD_CALLBACK_PARAM;
  *format = *depth == DEPTH_8 ? PF_PixelFormat_ARGB32 : *depth == DEPTH_16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
  return PF_Err_NONE;
}

PF_Err convolveCallback(PF_ProgPtr ref, PF_EffectWorld* src, const PF_LRect* area, int32_t flags, int32_t kernel_size,
                        void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, PF_EffectWorld* dst) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  std::ostringstream line;
  line << "convolve flags=0x" << std::hex << flags;
  if (const PF_Err e = host->enter(HostOperation::Convolve, line.str())) return e;
  constexpr int32_t ROWS = PF_KernelFlag_1D | PF_KernelFlag_NORMALIZED;
  if ((flags != ROWS && flags != (ROWS | PF_KernelFlag_VERTICAL)) || !area || !src || !dst || !a_kernel ||
      kernel_size <= 0) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const auto* weights = static_cast<const int32_t*>(a_kernel);
  for (const void* other : {r_kernel, g_kernel, b_kernel}) {
    if (other && other != a_kernel &&
        std::memcmp(other, a_kernel, sizeof(int32_t) * static_cast<size_t>(kernel_size)) != 0) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
  }
  const Image from = imageOf(*host, src);
  Image to = imageOf(*host, dst);
  if (from.depth != to.depth) return PF_Err_BAD_CALLBACK_PARAM;
  return convolve(from, to, Rect{area->left, area->top, area->right, area->bottom}, weights, kernel_size,
                  (flags & PF_KernelFlag_VERTICAL) != 0);
}

// ---- sampling -------------------------------------------------------------------------

template <class P>
PF_Err nearest(const Image& image, PF_Fixed x, PF_Fixed y, P& out) {
  if (const ErrorCode e = checkImage(image)) return e;
  const int64_t px = int64_t{x} >> 16, py = int64_t{y} >> 16;
  out = (px < 0 || py < 0 || px >= image.width || py >= image.height) ? P{}
                                                                       : image.at<P>(int32_t(px), int32_t(py));
  return PF_Err_NONE;
}

enum class Kind { Nearest, Subpixel, Area };

template <class HostPixel, class EnginePixel, PixelDepth DEPTH>
PF_Err sample(Kind kind, PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, HostPixel* dst) {
  static_assert(sizeof(HostPixel) == sizeof(EnginePixel));
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  const HostOperation op = kind == Kind::Area ? HostOperation::AreaSample : HostOperation::SubpixelSample;
  if (kind != Kind::Nearest) {
    if (const PF_Err e = host->enter(op, std::string())) return e;
  }
  if (!params || !params->src || !dst) return PF_Err_BAD_CALLBACK_PARAM;
  const Image image = imageOf(*host, params->src);
  if (image.depth != DEPTH) return PF_Err_BAD_CALLBACK_PARAM;
  EnginePixel out{};
  ErrorCode e = PF_Err_NONE;
  switch (kind) {
    case Kind::Nearest: e = nearest(image, x, y, out); break;
    case Kind::Subpixel: e = subpixelSample(image, x, y, out); break;
    case Kind::Area: e = areaSample(image, x, y, params->x_radius, params->y_radius, out); break;
  }
  if (!e) std::memcpy(dst, &out, sizeof out);
  return e;
}

#define QUILTORA_SAMPLER(NAME, KIND, HP, EP, DEPTH)                                                  \
  PF_Err NAME(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, HP* dst) {           \
    return sample<HP, EP, DEPTH>(Kind::KIND, ref, x, y, params, dst);                                \
  }
QUILTORA_SAMPLER(nn8, Nearest, PF_Pixel, Pixel8, DEPTH_8)
QUILTORA_SAMPLER(sub8, Subpixel, PF_Pixel, Pixel8, DEPTH_8)
QUILTORA_SAMPLER(area8, Area, PF_Pixel, Pixel8, DEPTH_8)
QUILTORA_SAMPLER(nn16, Nearest, PF_Pixel16, Pixel16, DEPTH_16)
QUILTORA_SAMPLER(sub16, Subpixel, PF_Pixel16, Pixel16, DEPTH_16)
QUILTORA_SAMPLER(area16, Area, PF_Pixel16, Pixel16, DEPTH_16)
QUILTORA_SAMPLER(nnF, Nearest, PF_PixelFloat, PixelF, DEPTH_FLOAT)
QUILTORA_SAMPLER(subF, Subpixel, PF_PixelFloat, PixelF, DEPTH_FLOAT)
QUILTORA_SAMPLER(areaF, Area, PF_PixelFloat, PixelF, DEPTH_FLOAT)
#undef QUILTORA_SAMPLER

// ---- the suite tables -------------------------------------------------------------------

const PF_ANSISuite1 ANSI_SUITE{sprintfCallback, strcpyCallback};
const AEGP_UtilitySuite7 UTILITY_SUITE{registerWithAegp};
const PF_HandleSuite1 HANDLE_SUITE{newHandleCallback, lockHandleCallback, unlockHandleCallback, disposeHandleCallback,
                                   handleSizeCallback};
const AEGP_PFInterfaceSuite1 PF_INTERFACE_SUITE{getNewEffectForEffect};
const AEGP_StreamSuite7 STREAM_SUITE{getNewEffectStreamByIndex, disposeStream};
const AEGP_DynamicStreamSuite2 DYNAMIC_STREAM_SUITE{setDynamicStreamFlag};
const PF_ParamUtilsSuite1 PARAM_UTILS_SUITE{updateParamUi, getCurrentState, hasParamChanged};
const AEGP_EffectSuite2 EFFECT_SUITE{disposeEffect};
const PF_WorldSuite1 WORLD_SUITE1{newWorld1, disposeWorld1};
const PF_WorldSuite2 WORLD_SUITE2{newWorld2, disposeWorld2, getPixelFormat};
const PF_WorldTransformSuite1 TRANSFORM_SUITE{convolveCallback};
const PF_Sampling8Suite1 SAMPLING8_SUITE{nn8, sub8, area8};
const PF_Sampling16Suite1 SAMPLING16_SUITE{nn16, sub16, area16};
const PF_SamplingFloatSuite1 SAMPLING_FLOAT_SUITE{nnF, subF, areaF};

struct SuiteEntry {
  const char* name;
  int32_t version;
  const void* table;
};
const SuiteEntry SUITES[] = {
    {PF_ANSI_SUITE, PF_ANSI_SUITE_VERSION, &ANSI_SUITE},
    {AEGP_UTILITY_SUITE, AEGP_UTILITY_SUITE_VERSION, &UTILITY_SUITE},
    {PF_HANDLE_SUITE, PF_HANDLE_SUITE_VERSION, &HANDLE_SUITE},
    {AEGP_PF_INTERFACE_SUITE, AEGP_PF_INTERFACE_SUITE_VERSION, &PF_INTERFACE_SUITE},
    {AEGP_STREAM_SUITE, AEGP_STREAM_SUITE_VERSION, &STREAM_SUITE},
    {AEGP_DYNAMIC_STREAM_SUITE, AEGP_DYNAMIC_STREAM_SUITE_VERSION, &DYNAMIC_STREAM_SUITE},
    {PF_PARAM_UTILS_SUITE, PF_PARAM_UTILS_SUITE_VERSION, &PARAM_UTILS_SUITE},
    {AEGP_EFFECT_SUITE, AEGP_EFFECT_SUITE_VERSION, &EFFECT_SUITE},
    {PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION1, &WORLD_SUITE1},
    {PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION2, &WORLD_SUITE2},
    {PF_WORLD_TRANSFORM_SUITE, PF_WORLD_TRANSFORM_SUITE_VERSION, &TRANSFORM_SUITE},
    {PF_SAMPLING8_SUITE, PF_SAMPLING_SUITE_VERSION, &SAMPLING8_SUITE},
    {PF_SAMPLING16_SUITE, PF_SAMPLING_SUITE_VERSION, &SAMPLING16_SUITE},
    {PF_SAMPLING_FLOAT_SUITE, PF_SAMPLING_SUITE_VERSION, &SAMPLING_FLOAT_SUITE},
};

}  // namespace

HostState* currentHost() { return g_current; }

CurrentHostScope::CurrentHostScope(HostState* host) : previous_(g_current) { g_current = host; }
CurrentHostScope::~CurrentHostScope() { g_current = previous_; }

HostState* hostOf(PF_ProgPtr effectRef) {
  auto* host = static_cast<HostState*>(effectRef);
  return host && host->magic == STATE_MAGIC ? host : nullptr;
}

const void* suiteTable(const std::string& name, int32_t version) {
  for (const SuiteEntry& s : SUITES) {
    if (name == s.name && version == s.version) return s.table;
  }
  return nullptr;
}

void installCallbacks(HostState& host) {
  host.in.inter = PF_InteractCallbacks{addParam, checkoutParam, checkinParam, abortCallback, progressCallback};
  host.utils = PF_UtilCallbacks{copyCallback,
                                fillCallback,
                                premultiplyCallback,
                                newHandleCallback,
                                lockHandleCallback,
                                unlockHandleCallback,
                                disposeHandleCallback,
                                PF_ANSICallbacks{mathAtan2, mathCeil, mathCos, mathFloor, mathFmod, mathSin, mathSqrt,
                                                 strcpyCallback, sprintfCallback}};
  host.in.utils = &host.utils;
  host.basic = SPBasicSuite{acquireSuite, releaseSuite};
  host.in.pica_basicP = &host.basic;
  host.in.effect_ref = &host;
}

}  // namespace quiltora::offline::detail
