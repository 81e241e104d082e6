/*
 * Resolves every preset entry against the controls first, then hands each setting to the host in
 * preset order. A refusal from the host becomes a UsageError naming the preset and the control.
 */
#include "values/preset_apply.h"

namespace quiltora::cli {

std::vector<PresetSetting> applyPreset(offline::OfflineHost& host, const std::vector<ControlInfo>& controls,
                                       const Preset& preset, int32_t timeStep) {
  std::vector<PresetSetting> settings = resolvePreset(preset, controls);
  for (const auto& setting : settings) {
    const std::string where = preset.source + ": \"" + setting.control->name + "\"";
    if (setting.constant) {
      hostSets(where, [&] { host.setValue(setting.control->index, *setting.constant); });
    } else {
      std::vector<offline::Keyframe> keys;
      for (const auto& [frame, value] : setting.keyframes)
        keys.push_back({static_cast<int32_t>(int64_t{frame} * timeStep), value});
      hostSets(where, [&] { host.setKeyframes(setting.control->index, keys); });
    }
  }
  return settings;
}

std::filesystem::path applyPreset(offline::OfflineHost& host, const std::vector<ControlInfo>& controls,
                                  const std::string& file, int32_t timeStep) {
  std::filesystem::path layerFile;
  for (const auto& setting : applyPreset(host, controls, readPreset(file), timeStep))
    if (!setting.layerFile.empty()) layerFile = setting.layerFile;
  return layerFile;
}

}  // namespace quiltora::cli
