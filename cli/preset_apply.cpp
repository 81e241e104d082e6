/*
 * Reads a preset file, matches its settings to the effect's controls, and gives each to the
 * offline host as a constant value or as keyframes, returning the layer file of the last setting
 * that names one.
 */
#include "cli/preset_apply.h"

#include "cli/preset.h"

namespace quiltora::cli {

std::filesystem::path applyPreset(offline::OfflineHost& host, const std::vector<ControlInfo>& controls,
                                  const std::string& file, int32_t timeStep) {
  std::filesystem::path layerFile;
  const Preset preset = readPreset(file);
  for (const auto& setting : resolvePreset(preset, controls)) {
    const std::string where = preset.source + ": \"" + setting.control->name + "\"";
    if (!setting.layerFile.empty()) layerFile = setting.layerFile;
    if (setting.constant) {
      hostSets(where, [&] { host.setValue(setting.control->index, *setting.constant); });
    } else {
      std::vector<offline::Keyframe> keys;
      for (const auto& [frame, value] : setting.keyframes)
        keys.push_back({static_cast<int32_t>(int64_t{frame} * timeStep), value});
      hostSets(where, [&] { host.setKeyframes(setting.control->index, keys); });
    }
  }
  return layerFile;
}

}  // namespace quiltora::cli
