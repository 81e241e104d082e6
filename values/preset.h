// Presets: control values in a JSON object keyed by the control names as the
// panel shows them (the option names work too). Any value may instead be a
// list of keyframes, each {"frame": F, "value": V} or [F, V]:
//
//   { "Shape": "polygon", "Edges": 6, "Tile Size": 80,
//     "Offset": [[1, [960, 540]], [24, [1010, 540]]] }
//
// "Layer" names an image file, relative to the preset's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "values/controls.h"

namespace quiltora::cli {

// A preset is a short list of controls: anything larger or deeper than this
// is refused before it is taken apart.
constexpr size_t MAX_PRESET_BYTES = size_t{16} << 20;
constexpr int MAX_PRESET_DEPTH = 16;

struct PresetKeyframe {
  int32_t frame = 0;
  nlohmann::json value;
};

struct PresetEntry {
  std::string key;                       // as written in the file
  nlohmann::json constant;               // when not animated
  std::vector<PresetKeyframe> keyframes; // when animated, in the file's order
  bool animated() const { return !keyframes.empty(); }
};

struct Preset {
  std::string source;                    // the file name, for messages
  std::filesystem::path folder;          // relative file names start here
  std::vector<PresetEntry> entries;
};

// Throws UsageError saying where the text is malformed (line and column of a
// syntax error, or the key and keyframe of a value of the wrong shape), or
// that it is beyond the size or depth above.
Preset parsePreset(std::string_view text, const std::string& source);
// Reads and parses a file; Failure when it cannot be read, UsageError when it
// is larger than a preset may be.
Preset readPreset(const std::filesystem::path& file);

// One control's setting from a preset, read in the control's units.
struct PresetSetting {
  const ControlInfo* control = nullptr;
  std::optional<ParamValue> constant;
  std::vector<std::pair<int32_t, ParamValue>> keyframes;  // by frame, ascending
  std::filesystem::path layerFile;                          // the Layer control's image
};

// Matches the entries to the controls and reads their values; UsageError
// naming the preset and key for an unknown control or a bad value.
std::vector<PresetSetting> resolvePreset(const Preset& preset, const std::vector<ControlInfo>& controls);

// A value as a preset writes it, read back by parseControlJson as the very
// same value: numbers as numbers (exactly), checkboxes true or false, popups
// by their choice text, colours "#RRGGBB" (or "#RRGGBBAA"), points [x, y].
// The Layer control has no value of its own here: a preset names its file.
nlohmann::json presetValue(const ControlInfo& control, const ParamValue& value);

}  // namespace quiltora::cli
