// The parameter callbacks: declaring controls in parameter set-up, checking
// them out at other times, panel updates, and the state snapshots an effect
// compares to see which controls changed.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "offline/callback_context.h"
#include "offline/callbacks.h"

namespace quiltora::offline::detail {

namespace {

// Written into the first word of each state getCurrentState hands out; hasParamChanged answers
// "changed" for any state whose first word differs.
constexpr int32_t STATE_WORD = 0x51535441;  // marks a PF_State made by this host

// Entry i - 1 holds parameter i, so two lists taken at different times line up index by index for
// hasParamChanged to compare.
std::vector<std::optional<ParamValue>> currentValues(const HostState& host) {
  std::vector<std::optional<ParamValue>> values;
  for (int32_t i = 1; i <= static_cast<int32_t>(host.params.size()); ++i) values.push_back(host.currentValue(i));
  return values;
}

// A state pointer into one of our handles whose block ends before the 16
// bytes of a PF_State cannot hold a snapshot: it is read as "not ours".
bool fitsState(const HostState& host, const PF_State* state) {
  // Only live handle blocks are checked; the first block whose range holds the pointer decides the
  // answer.
  const auto* p = reinterpret_cast<const char*>(state);
  for (const auto& [key, block] : host.handles) {
    if (block->disposed || !block->data) continue;
    const auto* begin = static_cast<const char*>(block->data);
    const auto* end = begin + block->size;
    // std::max lets a zero-size block still claim a pointer at its start, which then fails the
    // size test. Example: a 24-byte block with the state 12 bytes in leaves 12 bytes, too few for
    // a PF_State, so the answer is false.
    if (p >= begin && p < std::max(end, begin + 1)) return end - p >= static_cast<std::ptrdiff_t>(sizeof(PF_State));
  }
  // A pointer outside every live handle block is not checked here and is read in full by the
  // caller.
  return true;
}

}  // namespace

PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef* def) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // Parameters are numbered from 1, so the next declaration always gets one more than the current
  // count.
  const int32_t next = static_cast<int32_t>(host->params.size()) + 1;
  // The call is counted and logged before the arguments are checked, so a null def or a refused
  // declaration still counts as a call.
  if (const PF_Err e = host->enter(HostOperation::AddParam, "add_param " + std::to_string(next))) return e;
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  if (host->command != PF_Cmd_PARAMS_SETUP) {
    host->misuse("add_param outside parameter set-up");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // -1 asks for the next index; any other value must equal it, so parameters can only be declared
  // in order.
  if (index != -1 && index != next) return PF_Err_INVALID_INDEX;
  if (def->param_type < PF_Param_LAYER || def->param_type > PF_Param_GROUP_END) return PF_Err_UNRECOGNIZED_PARAM_TYPE;

  ParamSlot slot;
  ParamDeclaration& d = slot.decl;
  d.index = next;
  d.def = *def;
  // Forcing the last byte to zero keeps the name read into d.name within the copied array even if
  // the effect left it unterminated.
  d.def.name[PF_MAX_PARAM_NAME_LEN - 1] = 0;
  d.name = d.def.name;
  const PF_ParamDefUnion& u = def->u;
  // Types without a case below, the group markers, keep this 0.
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
      // Both bounds 0 means the angle has no valid range at all.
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
      // Refused before the slot is stored, so a bad popup adds no parameter. Example: three
      // choices give the range 1 to 3.
      if (u.pd.num_choices < 1 || !u.pd.names) return PF_Err_BAD_CALLBACK_PARAM;
      d.validRange = std::make_pair(1.0, double(u.pd.num_choices));
      d.choices = u.pd.names;
      initial = u.pd.default_value;
      break;
    default:
      break;  // group markers carry no value
  }
  // The starting value is a single keyframe at time 0.
  slot.keys.push_back(Keyframe{0, initial});
  slot.panel.name = d.name;
  slot.panel.uiFlags = def->ui_flags;
  host->params.push_back(std::move(slot));
  // The copied pointers must reach the host's own copies of the texts.
  ParamDeclaration& stored = host->params.back().decl;
  // Set after the push_back, since moving the slot can move a short string's characters and leave
  // an earlier pointer stale.
  if (stored.def.param_type == PF_Param_POPUP) stored.def.u.pd.names = stored.choices.c_str();
  if (stored.def.param_type == PF_Param_CHECKBOX) stored.def.u.bd.label = stored.choices.c_str();
  return PF_Err_NONE;
}

PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_ParamDef* param) {
  (void)time_step;
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::CheckoutParam, "checkout_param " + std::to_string(index))) return e;
  // A time_scale of 0 would divide by zero in the conversion below.
  if (!param || time_scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
  // Index 0 is accepted here, unlike in PF_UpdateParamUI.
  if (index < 0 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  // Rescales the time to the host's scale. Example: what_time 30 at scale 30 with a host scale of
  // 600 gives 600.
  const double time = double(what_time) * double(host->in.time_scale) / double(time_scale);
  *param = host->deliver(index, time);
  // Recorded so checkinParam can match the pointer; checking out the same definition twice leaves
  // two entries.
  host->checkedOut.emplace_back(param, index);
  return PF_Err_NONE;
}

PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // Searching from the newest entry means a pointer checked out twice matches its latest checkout.
  auto it = std::find_if(host->checkedOut.rbegin(), host->checkedOut.rend(),
                         [&](const auto& entry) { return entry.first == param; });
  const std::string which = it == host->checkedOut.rend() ? std::string("?") : std::to_string(it->second);
  if (const PF_Err e = host->enter(HostOperation::CheckinParam, "checkin_param " + which)) return e;
  if (it == host->checkedOut.rend()) {
    host->misuse("checkin_param of a definition that is not checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // std::next(it).base() is the forward iterator to the same element the reverse iterator points
  // at.
  host->checkedOut.erase(std::next(it).base());
  return PF_Err_NONE;
}

PF_Err updateParamUi(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::UpdateParamUI, "PF_UpdateParamUI " + std::to_string(index))) return e;
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 1 || index > static_cast<int32_t>(host->params.size())) return PF_Err_INVALID_INDEX;
  ParamSlot& slot = host->slot(index);
  // The type must match the declaration; a mismatch is recorded as a misuse and refused.
  if (def->param_type != slot.decl.def.param_type) {
    host->misuse("PF_UpdateParamUI " + std::to_string(index) + " with type " + std::to_string(int32_t(def->param_type)) +
                 ", declared " + std::to_string(int32_t(slot.decl.def.param_type)));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Only the panel's copy changes; the declaration and the parameter's values are left as they
  // were.
  slot.panel.uiFlags = def->ui_flags;
  slot.panel.name = std::string(def->name, strnlen(def->name, PF_MAX_PARAM_NAME_LEN));
  return PF_Err_NONE;
}

PF_Err getCurrentState(PF_ProgPtr ref, PF_State* state) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::GetCurrentState, "PF_GetCurrentState")) return e;
  if (!state) return PF_Err_BAD_CALLBACK_PARAM;
  // The serial only grows, so each snapshot gets a fresh id and earlier snapshots stay in the map.
  const int32_t id = ++host->snapshotSerial;
  host->snapshots[id] = currentValues(*host);
  *state = PF_State{{STATE_WORD, id, static_cast<int32_t>(host->params.size()), 0}};
  return PF_Err_NONE;
}

PF_Err hasParamChanged(PF_ProgPtr ref, const PF_State* state, PF_ParamIndex index, PF_Boolean* changed) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::HasParamChanged, "PF_HasParamChanged " + std::to_string(index))) return e;
  if (!state || !changed) return PF_Err_BAD_CALLBACK_PARAM;
  const int32_t count = static_cast<int32_t>(host->params.size());
  // Negative indices select the check-all modes; zero and positive values up to the count name a
  // single parameter.
  if (index > count || index < PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE) return PF_Err_INVALID_INDEX;
  *changed = 1;
  if (!fitsState(*host, state)) return PF_Err_NONE;
  PF_State copy;
  // The bytes are copied out rather than read in place from the caller's pointer.
  std::memcpy(&copy, state, sizeof copy);
  if (copy.words[0] != STATE_WORD) return PF_Err_NONE;
  const auto it = host->snapshots.find(copy.words[1]);
  // A snapshot taken with a different number of parameters cannot be compared index by index, so
  // it also reports a change.
  if (it == host->snapshots.end() || static_cast<int32_t>(it->second.size()) != count) return PF_Err_NONE;
  const auto now = currentValues(*host);
  bool differs = false;
  for (int32_t i = 1; i <= count; ++i) {
    // A non-negative index compares only that parameter; the modes compare all of them, minus the
    // exclusions below.
    if (index >= 0 && i != index) continue;
    const PF_ParamDef& def = host->slot(i).decl.def;
    if (index == PF_ParamIndex_CHECK_ALL_EXCEPT_LAYER_PARAMS && def.param_type == PF_Param_LAYER) continue;
    if (index == PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE && (def.flags & PF_ParamFlag_EXCLUDE_FROM_HAVE_INPUTS_CHANGED)) continue;
    if (now[size_t(i - 1)] != it->second[size_t(i - 1)]) differs = true;
  }
  *changed = differs ? 1 : 0;
  return PF_Err_NONE;
}

}  // namespace quiltora::offline::detail
