// A preset's values handed to the host: constants as values, keyframes at
// their frames' times, the Layer control's image file named.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "values/controls.h"
#include "values/errors.h"
#include "values/preset.h"

namespace quiltora::cli {

// Runs `set`. A host refusal of a value is the user's mistake: a UsageError
// naming where the value came from.
template <class F>
void hostSets(const std::string& where, F&& set) {
  try {
    set();
  } catch (const offline::HostError& e) {
    throw UsageError(where + ": " + e.what());
  }
}

// Reads `file` and sets the host's streams from it, keyframe at frame F at
// time F x timeStep. Returns the Layer control's image file, or "" when the
// preset names none. UsageError or Failure as readPreset and the host say.
std::filesystem::path applyPreset(offline::OfflineHost& host, const std::vector<ControlInfo>& controls,
                                  const std::string& file, int32_t timeStep);
// The same for a preset already read (one a page sent, say); returns its
// settings as set. Every value is read before the first is set; a value the
// host refuses may leave the ones before it set.
std::vector<PresetSetting> applyPreset(offline::OfflineHost& host, const std::vector<ControlInfo>& controls,
                                       const Preset& preset, int32_t timeStep);

}  // namespace quiltora::cli
