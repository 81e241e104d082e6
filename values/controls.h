// The effect's controls as the command line sees them: built from what the
// module declared to the host, so options, choices, ranges and defaults can
// never drift from the module. Values are read in the units the panel shows:
// pixels, degrees, percent, colours as #RRGGBB, popups by their choice texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "offline/offline_host.h"

namespace quiltora::cli {

using offline::ParamValue;

struct ControlInfo {
  int32_t index = 0;
  std::string name;                  // as the panel shows it: "Tile Size"
  std::string option;                // "tile-size" (without the dashes)
  PF_ParamType type = PF_Param_RESERVED;
  std::vector<std::string> choices;  // popup choice texts
  std::optional<std::pair<double, double>> range;  // valid range, panel units
  std::optional<std::pair<double, double>> sliderRange;
  ParamValue defaultValue;           // points: x, y in percent of the layer
  // Group starts and ends are no controls of their own.
  bool settable() const { return type != PF_Param_GROUP_START && type != PF_Param_GROUP_END && !name.empty(); }
};

// "Tile Size" -> "tile-size", "On Transparent" -> "on-transparent".
std::string slug(std::string_view text);

// What a declaration says, in panel units.
ControlInfo controlFromDeclaration(const offline::ParamDeclaration& declaration);

// A value given as text on the command line. `label` names where it came
// from in error messages ("--tile-size"). Throws UsageError.
ParamValue parseControlText(const ControlInfo& control, std::string_view text, const std::string& label);
// A value from a preset: a number, a string read as on the command line,
// true/false for checkboxes, [x, y] for points, [r, g, b] for colours.
ParamValue parseControlJson(const ControlInfo& control, const nlohmann::json& value, const std::string& label);

// The type as the info table shows it ("float slider").
std::string typeName(PF_ParamType type);
// A value written as the options take it ("#FF0000", "polygon", "50,50").
std::string formatValue(const ControlInfo& control, const ParamValue& value);
// The default as the info table shows it (a point's default in percent).
std::string formatDefault(const ControlInfo& control);
// The valid range ("2 to 2000") or "" when the type has none.
std::string formatRange(const ControlInfo& control);

// A value as an error message shows it: text or JSON cut to a short excerpt
// ("[1,2,3,4,...]"), so a message stays one short line whatever was given.
std::string textExcerpt(std::string_view text);
std::string jsonExcerpt(const nlohmann::json& value);

// The control whose name or option matches `key` (case ignored), or null.
const ControlInfo* findControl(const std::vector<ControlInfo>& controls, std::string_view key);

}  // namespace quiltora::cli
