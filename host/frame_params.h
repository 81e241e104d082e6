// The controls a frame's settings are built from, and where each one's value
// goes in the record the engine builds them from (RenderParamValues). The
// module reads its frame through this table, and whatever foresees or checks
// a frame from outside the module (the command's progress estimate, the
// tests' direct renders) reads the same table, so the mapping is written once.
#pragma once

#include <span>

#include "engine/render_settings.h"
#include "hostapi/hostapi.h"

namespace quiltora {

// One control read: its index (its id: the module declares each control with
// an id equal to its index), the kind of control its value is read as, and
// where that value goes.
struct FrameParamRead {
  PF_ParamIndex index;
  PF_ParamType type;
  void (*store)(const PF_ParamDef& def, RenderParamValues& values);
};

// The reads in the order the module checks the controls out. The input, the
// Layer control (fetched by the render call itself) and the group markers
// are not among them.
std::span<const FrameParamRead> frameParamReads();

}  // namespace quiltora
