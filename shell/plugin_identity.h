// Who the effect is to its host: names, version and capability words. The
// entry point, the About text and the resource description all take them
// from here, so the code and the description cannot drift apart.
#pragma once

#include <cstdint>

#include "hostapi/hostapi.h"

namespace quiltora {

constexpr char PLUGIN_NAME[] = "Quiltora";
constexpr char PLUGIN_CATEGORY[] = "Vormel";
constexpr char PLUGIN_MATCH_NAME[] = "Quiltora by Ulvenmark";
constexpr char PLUGIN_DESCRIPTION[] = "Imagination!";
constexpr char ENTRY_POINT_NAME[] = "EntryPointFunc";
// The name under which the effect registers for the AEGP interfaces.
constexpr char AEGP_REGISTRATION_NAME[] = "Error!";

constexpr int32_t MAJOR_VERSION = 1;
constexpr int32_t MINOR_VERSION = 0;
constexpr int32_t BUG_VERSION = 0;
constexpr int32_t STAGE_RELEASE = 3;
constexpr int32_t BUILD_VERSION = 1;

// The host's version encoding: major from bit 19, minor bits 15-18, bug fix
// bits 11-14, stage bits 9-10, build bits 0-8.
constexpr uint32_t encodeVersion(int32_t major, int32_t minor, int32_t bug, int32_t stage, int32_t build) {
  return (uint32_t(major) << 19) | (uint32_t(minor & 0xF) << 15) | (uint32_t(bug & 0xF) << 11) |
         (uint32_t(stage & 0x3) << 9) | uint32_t(build & 0x1FF);
}
constexpr uint32_t PLUGIN_VERSION =
    encodeVersion(MAJOR_VERSION, MINOR_VERSION, BUG_VERSION, STAGE_RELEASE, BUILD_VERSION);
static_assert(PLUGIN_VERSION == 0x80601);

// No thread-safety flag: the effect is called from one thread at a time.
constexpr int32_t PLUGIN_OUT_FLAGS =
    PF_OutFlag_USE_OUTPUT_EXTENT | PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr int32_t PLUGIN_OUT_FLAGS2 = PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE;
static_assert(PLUGIN_OUT_FLAGS == 0x6000040 && PLUGIN_OUT_FLAGS2 == 0x1400);

constexpr uint16_t PLUGIN_INFO_FLAGS = 0;
constexpr uint32_t PLUGIN_AE_FLAGS = 8;

}  // namespace quiltora
