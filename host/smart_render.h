// The second of a frame's two render calls: reads back the frame's settings,
// takes the input and output images, finds the depth, checks that the images
// fit together, reads the Offset again at the frame's time and runs the
// render pipeline on host-bound services.
#pragma once

#include "engine/pixels.h"
#include "hostapi/hostapi.h"

namespace quiltora {

PF_Err HandleSmartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra);

// The depth of a host pixel format; false for any other format.
bool depthOfPixelFormat(PF_PixelFormat format, PixelDepth& depth);

// Error for input and output images that do not fit together.
constexpr PF_Err PF_Err_IMAGES_DO_NOT_FIT = 255;

}  // namespace quiltora
