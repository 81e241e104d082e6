// Images as the host hands them over (worlds), their pixels and pixel formats.
#pragma once

#include "hostapi/pf_basics.h"

extern "C" {

// Channels in memory order alpha, red, green, blue. 16-bit channels run from
// 0 to 32768; float channels nominally from 0 to 1.
struct PF_Pixel8 {
  uint8_t alpha, red, green, blue;
};
typedef PF_Pixel8 PF_Pixel;
struct PF_Pixel16 {
  uint16_t alpha, red, green, blue;
};
struct PF_PixelFloat {
  float alpha, red, green, blue;
};

enum PF_PixelFormat : int32_t {
  PF_PixelFormat_INVALID = 0,
  PF_PixelFormat_ARGB32 = 1,   // PF_Pixel8
  PF_PixelFormat_ARGB64 = 2,   // PF_Pixel16
  PF_PixelFormat_ARGB128 = 3,  // PF_PixelFloat
};

// world_flags
enum : int32_t {
  PF_WorldFlag_DEEP = 0x1,     // 16-bit pixels
  PF_WorldFlag_FLOAT = 0x2,    // float pixels
};

// An image. The host owns the pixels; host_world is the host's own record of
// the image, which the plug-in never touches.
struct PF_LayerDef {
  int32_t width;
  int32_t height;
  int32_t rowbytes;
  int32_t world_flags;
  void* data;
  PF_LRect extent_hint;
  void* host_world;
};
typedef PF_LayerDef PF_EffectWorld;
static_assert(sizeof(PF_Pixel8) == 4 && sizeof(PF_Pixel16) == 8 && sizeof(PF_PixelFloat) == 16);
// Four 32-bit words, the pixels, the extent hint and the host's record, with
// no padding for either pointer size (40 bytes on 32-bit, 48 on 64-bit).
static_assert(offsetof(PF_LayerDef, data) == 16 && offsetof(PF_LayerDef, extent_hint) == 16 + sizeof(void*) &&
              offsetof(PF_LayerDef, host_world) == 32 + sizeof(void*) &&
              sizeof(PF_LayerDef) == 32 + 2 * sizeof(void*));

// Flags of PF World Suite 1's new_world.
enum : int32_t {
  PF_NewWorldFlag_NONE = 0,
  PF_NewWorldFlag_CLEAR_PIXELS = 0x1,
  PF_NewWorldFlag_DEEP_PIXELS = 0x2,
};

// A sampling request: the image and, for area sampling, the box's radii.
struct PF_SampPB {
  PF_Fixed x_radius;
  PF_Fixed y_radius;
  PF_Fixed area;
  PF_EffectWorld* src;
  int32_t samp_behave;
};

// Flags of the convolution of PF World Transform Suite 1. Every bit left 0
// selects clamped results, 32-bit integer kernels, transparent borders and
// straight (not alpha-weighted) convolution.
enum : int32_t {
  PF_KernelFlag_2D = 0,
  PF_KernelFlag_1D = 0x1,
  PF_KernelFlag_UNNORMALIZED = 0,
  PF_KernelFlag_NORMALIZED = 0x2,
  PF_KernelFlag_CLAMP = 0,
  PF_KernelFlag_NO_CLAMP = 0x4,
  PF_KernelFlag_USE_LONG = 0,
  PF_KernelFlag_USE_CHAR = 0x8,
  PF_KernelFlag_HORIZONTAL = 0,
  PF_KernelFlag_VERTICAL = 0x20,
  PF_KernelFlag_TRANSPARENT_BORDERS = 0,
  PF_KernelFlag_REPLICATE_BORDERS = 0x40,
  PF_KernelFlag_STRAIGHT_CONVOLVE = 0,
  PF_KernelFlag_ALPHA_WEIGHT_CONVOLVE = 0x80,
};

}  // extern "C"
