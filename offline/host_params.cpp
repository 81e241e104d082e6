// Parameter value streams: constant values and keyframes, the interpolation
// between keyframes, range checks, and the definitions the effect receives.
//
// Between two keyframes, sliders, fixed and floating sliders, angles, points
// and colours interpolate linearly in time; integer results (sliders, colour
// channels) round to nearest, half away from zero, and fixed-point results
// (fixed sliders, angles, points as delivered) round as the engine's toFixed.
// Popups, checkboxes and layer choices hold a keyframe's value until the next.
// Before the first keyframe the first value holds, after the last the last.
#include <algorithm>
#include <climits>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "offline/host_state.h"

namespace quiltora::offline::detail {

namespace {

bool isHold(PF_ParamType type) {
  return type == PF_Param_POPUP || type == PF_Param_CHECKBOX || type == PF_Param_LAYER;
}

double quantisedFixed(double v) { return fromFixed(toFixed(v)); }

// Weighted by the distances to the two keyframes rather than a + (b - a) * f:
// for whole-number keys at whole times a true half comes out as exactly .5,
// so it rounds the same way whatever the values (31.5 -> 32, -2.5 -> -3).
struct Span {
  double t0, t1, time;
  double at(double a, double b) const { return (a * (t1 - time) + b * (time - t0)) / (t1 - t0); }
  uint8_t at8(uint8_t a, uint8_t b) const { return static_cast<uint8_t>(std::clamp<long>(std::lround(at(a, b)), 0, 255)); }
};

ParamValue interpolate(PF_ParamType type, const ParamValue& a, const ParamValue& b, const Span& span) {
  switch (type) {
    case PF_Param_SLIDER:
      return static_cast<int32_t>(std::lround(span.at(std::get<int32_t>(a), std::get<int32_t>(b))));
    case PF_Param_FIX_SLIDER:
    case PF_Param_ANGLE:
      return quantisedFixed(span.at(std::get<double>(a), std::get<double>(b)));
    case PF_Param_FLOAT_SLIDER:
      return span.at(std::get<double>(a), std::get<double>(b));
    case PF_Param_POINT: {
      const auto& p = std::get<PointValue>(a);
      const auto& q = std::get<PointValue>(b);
      return PointValue{span.at(p.x, q.x), span.at(p.y, q.y)};
    }
    case PF_Param_COLOR: {
      const auto& p = std::get<PF_Pixel>(a);
      const auto& q = std::get<PF_Pixel>(b);
      return PF_Pixel{span.at8(p.alpha, q.alpha), span.at8(p.red, q.red), span.at8(p.green, q.green),
                      span.at8(p.blue, q.blue)};
    }
    default:
      return a;
  }
}

const char* kindName(const ParamValue& v) {
  switch (v.index()) {
    case 0: return "a whole number";
    case 1: return "a number";
    case 2: return "a point";
    case 3: return "a colour";
    default: return "a layer choice";
  }
}

std::string formatNumber(double v) {
  std::ostringstream s;
  s << std::setprecision(10) << v;
  return s.str();
}

}  // namespace

ParamValue keyedValue(PF_ParamType type, const std::vector<Keyframe>& keys, double time) {
  ParamValue v = keys.front().value;
  if (time >= keys.back().time) {
    v = keys.back().value;
  } else if (time > keys.front().time) {
    size_t k = 0;
    while (k + 1 < keys.size() && keys[k + 1].time <= time) ++k;
    const double t0 = keys[k].time, t1 = keys[k + 1].time;
    v = isHold(type) ? keys[k].value : interpolate(type, keys[k].value, keys[k + 1].value, Span{t0, t1, time});
  }
  if (type == PF_Param_FIX_SLIDER || type == PF_Param_ANGLE) v = quantisedFixed(std::get<double>(v));
  return v;
}

ParamSlot& HostState::slot(int32_t index) {
  if (index < 1 || index > static_cast<int32_t>(params.size())) {
    throw HostError("there is no parameter " + std::to_string(index));
  }
  return params[size_t(index - 1)];
}
const ParamSlot& HostState::slot(int32_t index) const { return const_cast<HostState*>(this)->slot(index); }

ParamValue HostState::valueAt(int32_t index, double time) const {
  const ParamSlot& s = slot(index);
  const PF_ParamType type = s.decl.def.param_type;
  if (type == PF_Param_GROUP_START || type == PF_Param_GROUP_END) {
    throw HostError("\"" + s.decl.name + "\" is a group marker and has no value");
  }
  ParamValue v = keyedValue(type, s.keys, time);
  if (s.pointDefault) {
    const auto& p = std::get<PointValue>(v);
    v = PointValue{p.x * in.width / 100.0, p.y * in.height / 100.0};
  }
  return v;
}

std::optional<ParamValue> HostState::currentValue(int32_t index) const {
  const PF_ParamType type = slot(index).decl.def.param_type;
  if (type == PF_Param_GROUP_START || type == PF_Param_GROUP_END) return std::nullopt;
  return valueAt(index, in.current_time);
}

PF_LayerDef HostState::layerView(int32_t index) {
  if (!frame) return PF_LayerDef{};
  if (index == 0) return frame->inputWorld;
  return frame->layer ? frame->layerWorld : PF_LayerDef{};
}

PF_ParamDef HostState::deliver(int32_t index, double time) {
  PF_ParamDef def{};
  if (index == 0) {
    def.param_type = PF_Param_LAYER;
    def.u.ld.ld = layerView(0);
    return def;
  }
  if (slot(index).decl.def.param_type == PF_Param_LAYER) {
    def = slot(index).decl.def;
    def.u.ld.ld = std::get<LayerChoice>(valueAt(index, time)).chosen ? layerView(index) : PF_LayerDef{};
    return def;
  }
  const auto scale = [](const PF_RationalScale& s) { return s.den ? double(s.num) / s.den : 1.0; };
  return definition(index, time, scale(in.downsample_x), scale(in.downsample_y));
}

PF_ParamDef HostState::definition(int32_t index, double time, double scaleX, double scaleY) const {
  const ParamSlot& s = slot(index);
  PF_ParamDef def = s.decl.def;
  if (def.param_type == PF_Param_GROUP_START || def.param_type == PF_Param_GROUP_END ||
      def.param_type == PF_Param_LAYER)
    return def;
  const ParamValue v = valueAt(index, time);
  switch (def.param_type) {
    case PF_Param_SLIDER: def.u.sd.value = std::get<int32_t>(v); break;
    case PF_Param_FIX_SLIDER: def.u.fd.value = toFixed(std::get<double>(v)); break;
    case PF_Param_FLOAT_SLIDER: def.u.fs_d.value = std::get<double>(v); break;
    case PF_Param_ANGLE: def.u.ad.value = toFixed(std::get<double>(v)); break;
    case PF_Param_CHECKBOX: def.u.bd.value = std::get<int32_t>(v); break;
    case PF_Param_COLOR: def.u.cd.value = std::get<PF_Pixel>(v); break;
    case PF_Param_POPUP: def.u.pd.value = std::get<int32_t>(v); break;
    case PF_Param_POINT: {
      // In pixels of the image handed over: scaled by the downsample factor.
      const auto& p = std::get<PointValue>(v);
      def.u.td.x_value = toFixed(p.x * scaleX);
      def.u.td.y_value = toFixed(p.y * scaleY);
      break;
    }
    default: break;
  }
  return def;
}

namespace {

// Fixed sliders, angles and points reach the effect as 16.16 fixed point:
// a value that cannot be held there is refused, not saturated.
// The test is on the value as it is rounded to 16.16: -32768 is held exactly,
// and a value just below 32768 may round up to a value that is not.
void checkFixedRange(const std::string& name, double n) {
  const double fixed = n >= 0 ? std::trunc(n * 65536.0 + 0.5) : std::trunc(n * 65536.0 - 0.5);
  if (!(fixed >= static_cast<double>(INT32_MIN) && fixed <= static_cast<double>(INT32_MAX))) {
    throw HostError(name + " must be at least -32768 and below 32768, the host's fixed-point range (got " +
                    formatNumber(n) + ")");
  }
}

}  // namespace

// A value made to fit its control's kind (whole numbers are accepted for
// numeric controls and the reverse when exact), then checked against the
// control's valid range.
ParamValue checkedValue(const ParamSlot& s, const ParamValue& value) {
  const PF_ParamType type = s.decl.def.param_type;
  const std::string& name = s.decl.name;
  auto wrongKind = [&](const char* wanted) {
    return HostError(name + " takes " + wanted + ", not " + kindName(value));
  };
  ParamValue v = value;
  switch (type) {
    case PF_Param_SLIDER:
    case PF_Param_POPUP:
    case PF_Param_CHECKBOX:
      if (const double* d = std::get_if<double>(&value)) {
        if (std::nearbyint(*d) != *d || std::fabs(*d) > 2147483647.0) throw wrongKind("a whole number");
        v = static_cast<int32_t>(*d);
      } else if (!std::holds_alternative<int32_t>(value)) {
        throw wrongKind("a whole number");
      }
      break;
    case PF_Param_FIX_SLIDER:
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_ANGLE:
      if (const int32_t* i = std::get_if<int32_t>(&value)) {
        v = double(*i);
      } else if (!std::holds_alternative<double>(value)) {
        throw wrongKind("a number");
      }
      if (!std::isfinite(std::get<double>(v))) throw HostError(name + " must be a finite number");
      if (type != PF_Param_FLOAT_SLIDER) checkFixedRange(name, std::get<double>(v));
      break;
    case PF_Param_POINT:
      if (!std::holds_alternative<PointValue>(value)) throw wrongKind("a point");
      checkFixedRange(name, std::get<PointValue>(value).x);
      checkFixedRange(name, std::get<PointValue>(value).y);
      break;
    case PF_Param_COLOR:
      if (!std::holds_alternative<PF_Pixel>(value)) throw wrongKind("a colour");
      break;
    case PF_Param_LAYER:
      if (!std::holds_alternative<LayerChoice>(value)) throw wrongKind("a layer choice");
      break;
    default:
      throw HostError("\"" + name + "\" is a group marker and has no value");
  }
  if (s.decl.validRange) {
    const double n = std::holds_alternative<int32_t>(v) ? std::get<int32_t>(v) : std::get<double>(v);
    const auto [lo, hi] = *s.decl.validRange;
    if (n < lo || n > hi) {
      throw HostError(name + " must be between " + formatNumber(lo) + " and " + formatNumber(hi) + " (got " +
                      formatNumber(n) + ")");
    }
  }
  return v;
}

}  // namespace quiltora::offline::detail
