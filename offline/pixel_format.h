// The host's names for the three depths: world flags, pixel formats and the
// words the call log and messages use. One table, so the callbacks, the frame
// protocol and the command-line renderer cannot disagree.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/pixels.h"
#include "hostapi/hostapi.h"

namespace quiltora::offline {

// PF_WorldFlag_DEEP for 16-bit worlds, PF_WorldFlag_FLOAT for float, 0 for 8-bit.
inline int32_t worldFlagsOf(PixelDepth depth) {
  return depth == DEPTH_16 ? PF_WorldFlag_DEEP : depth == DEPTH_FLOAT ? PF_WorldFlag_FLOAT : 0;
}

// The depth a world's flags claim, for worlds the host knows nothing else of.
inline PixelDepth depthOfWorldFlags(int32_t flags) {
  if (flags & PF_WorldFlag_FLOAT) return DEPTH_FLOAT;
  return (flags & PF_WorldFlag_DEEP) ? DEPTH_16 : DEPTH_8;
}

inline PF_PixelFormat pixelFormatOf(PixelDepth depth) {
  return depth == DEPTH_8 ? PF_PixelFormat_ARGB32 : depth == DEPTH_16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

// The depth of one of the three pixel formats; none for any other.
inline std::optional<PixelDepth> depthOfPixelFormat(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return DEPTH_8;
    case PF_PixelFormat_ARGB64: return DEPTH_16;
    case PF_PixelFormat_ARGB128: return DEPTH_FLOAT;
    default: return std::nullopt;
  }
}

// Bits per channel, as the render requests give them.
inline int32_t bitsOf(PixelDepth depth) { return depth == DEPTH_8 ? 8 : depth == DEPTH_16 ? 16 : 32; }

// "8-bit", "16-bit" or "float", as the call log and the holdings name a depth.
inline const char* depthName(PixelDepth depth) {
  return depth == DEPTH_8 ? "8-bit" : depth == DEPTH_16 ? "16-bit" : "float";
}

}  // namespace quiltora::offline
