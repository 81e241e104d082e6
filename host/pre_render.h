// The first of a frame's two render calls: reads the frame's parameter values,
// builds its RenderSettings in a host handle handed over as the pre-render
// data, requests the input layer and reports the input's area as the output's.
#pragma once

#include "hostapi/hostapi.h"

namespace quiltora {

PF_Err HandleSmartPreRender(PF_InData* in, PF_OutData* out, PF_PreRenderExtra* extra);

// Gives the frame's settings handle back once the host is done with the frame.
void DeletePreRenderData(const PF_InData* in, void* preRenderData);

// Rectangle helpers: empty when left >= right or top >= bottom; unionInto
// grows dst to cover src (an empty dst becomes src, an empty src changes nothing).
bool isEmpty(const PF_LRect& r);
void unionInto(const PF_LRect& src, PF_LRect& dst);

}  // namespace quiltora
