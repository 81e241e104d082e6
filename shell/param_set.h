// The effect's 26 controls: names, types, ranges, defaults and flags, in
// declaration order. The panel updates rewrite some of them by the same names.
#pragma once

#include "host/param_indices.h"
#include "hostapi/hostapi.h"

namespace quiltora {

constexpr char SHAPE_CHOICES[] = "Circle|Polygon|Layer";
constexpr char BACKGROUND_CHOICES[] = "On Original|On Transparent";

// The control's declared name ("" for group ends and the input).
const char* paramName(ParamIndex index);
// The control's host type (PF_Param_LAYER for the input).
PF_ParamType paramType(ParamIndex index);

// The declaration of one control, indices 1 to 26, current value set to the
// default. Names are copied with the host's string copy.
void describeParam(const PF_InData* in, ParamIndex index, PF_ParamDef& def);

}  // namespace quiltora
