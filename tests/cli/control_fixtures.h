// Declarations as a module makes them, for tests of the option layer without
// a module: a few controls of each type with small, distinct settings.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "values/controls.h"

namespace quiltora::cli::testing {

// Builds one declaration with its index, type and name. The index also serves as the definition's
// id, so each sample control has a distinct id.
inline offline::ParamDeclaration declare(int32_t index, PF_ParamType type, const std::string& name) {
  offline::ParamDeclaration d;
  d.index = index;
  d.name = name;
  d.def.param_type = type;
  // At most one byte fewer than the name field holds is copied, so a longer name is cut short.
  std::strncpy(d.def.name, name.c_str(), sizeof d.def.name - 1);
  d.def.id = index;
  return d;
}

inline std::vector<ControlInfo> sampleControls() {
  std::vector<offline::ParamDeclaration> ds;
  auto& offset = ds.emplace_back(declare(1, PF_Param_POINT, "Offset"));
  // The defaults are shifted 16 bits into the whole part of a fixed-point value, which the
  // defaults test reads back as 50% and 25% of the layer.
  offset.def.u.td.x_default = 50 << 16;
  offset.def.u.td.y_default = 25 << 16;
  auto& size = ds.emplace_back(declare(2, PF_Param_FLOAT_SLIDER, "Tile Size"));
  size.def.u.fs_d.default_value = 50.0f;
  size.validRange = {{2.0, 2000.0}};
  auto& angle = ds.emplace_back(declare(3, PF_Param_ANGLE, "Angle"));
  angle.def.u.ad.default_value = 15 << 16;
  auto& shape = ds.emplace_back(declare(4, PF_Param_POPUP, "Shape"));
  // The default is 1 and the test reads it as "circle", the first choice, so choices count from 1.
  shape.def.u.pd.default_value = 1;
  shape.def.u.pd.num_choices = 3;
  shape.choices = "Circle|Polygon|Layer";
  ds.emplace_back(declare(5, PF_Param_LAYER, "Layer"));
  auto& color = ds.emplace_back(declare(6, PF_Param_COLOR, "Color"));
  // The fields go in alpha, red, green, blue order, as the tests read them: opaque red, formatted
  // as "#FF0000".
  color.def.u.cd.default_value = PF_Pixel{255, 255, 0, 0};
  auto& inner = ds.emplace_back(declare(7, PF_Param_FIX_SLIDER, "Inner"));
  inner.validRange = {{0.0, 100.0}};
  auto& edges = ds.emplace_back(declare(8, PF_Param_SLIDER, "Edges"));
  edges.def.u.sd.default_value = 4;
  edges.validRange = {{3.0, 18.0}};
  auto& background = ds.emplace_back(declare(9, PF_Param_POPUP, "Background"));
  background.def.u.pd.default_value = 1;
  background.choices = "On Original|On Transparent";
  ds.emplace_back(declare(10, PF_Param_GROUP_START, "--Dropshadow--"));
  ds.emplace_back(declare(11, PF_Param_CHECKBOX, "Dropshadow On"));
  ds.emplace_back(declare(12, PF_Param_GROUP_END, ""));
  std::vector<ControlInfo> controls;
  // Every declaration is converted, including the group start and end, but the tests show that a
  // group's name is not found as a control.
  for (const auto& d : ds) controls.push_back(controlFromDeclaration(d));
  return controls;
}

inline const ControlInfo& control(const std::vector<ControlInfo>& controls, const std::string& name) {
  const ControlInfo* c = findControl(controls, name);
  // Throwing, rather than returning null, makes a misspelt name end the test with that name.
  if (!c) throw std::runtime_error("no control " + name);
  return *c;
}

}  // namespace quiltora::cli::testing
