/*
 * Declares the effect's controls from one table of names and types plus per-control ranges and
 * defaults. describeParam zeroes a definition, copies type and name from the table, then fills the
 * union member for that index through a small helper. HandleParamsSetup calls it for each index
 * from PARAM_OFFSET up to PARAM_COUNT and adds each definition to the host in that order. The
 * table must follow ParamIndex order exactly, since paramName, paramType and describeParam index
 * it directly.
 */
#include "shell/param_set.h"

#include <cstring>

#include "shell/commands.h"

namespace quiltora {

namespace {

struct ParamEntry {
  const char* name;
  PF_ParamType type;
};

// Entry 0 is the input layer; it is never added by HandleParamsSetup, whose loop starts at
// PARAM_OFFSET.
constexpr ParamEntry PARAMS[PARAM_COUNT] = {
    {"", PF_Param_LAYER},
    {"Offset", PF_Param_POINT},
    {"Tile Size", PF_Param_FLOAT_SLIDER},
    {"Filling Rate", PF_Param_FLOAT_SLIDER},
    {"Angle", PF_Param_ANGLE},
    {"Shape", PF_Param_POPUP},
    {"Layer", PF_Param_LAYER},
    {"Color", PF_Param_COLOR},
    {"Inner", PF_Param_FIX_SLIDER},
    {"Edges", PF_Param_SLIDER},
    {"Phase", PF_Param_ANGLE},
    {"Depend on Angle", PF_Param_CHECKBOX},
    {"Opacity", PF_Param_FIX_SLIDER},
    {"Background", PF_Param_POPUP},
    {"--Stroke--", PF_Param_GROUP_START},
    {"Stroke Color", PF_Param_COLOR},
    {"Stroke Size", PF_Param_SLIDER},
    {"Stroke Opacity", PF_Param_FIX_SLIDER},
    {"", PF_Param_GROUP_END},
    {"--Dropshadow--", PF_Param_GROUP_START},
    {"Dropshadow On", PF_Param_CHECKBOX},
    {"Dropshadow Color", PF_Param_COLOR},
    {"Dropshadow Angle", PF_Param_ANGLE},
    {"Dropshadow Distance", PF_Param_FLOAT_SLIDER},
    {"Dropshadow Blur", PF_Param_SLIDER},
    {"Dropshadow Opacity", PF_Param_FIX_SLIDER},
    {"", PF_Param_GROUP_END},
};

// Whole units to 16.16 fixed point: fixed(50) is 3276800. Only small values are passed here, far
// from overflowing int32_t.
constexpr PF_Fixed fixed(int32_t whole) { return whole * 65536; }

// Tile Size, for example, accepts 2 to 2000 while its slider spans only 2 to 100; larger values
// must be typed.
void floatSlider(PF_ParamDef& def, float validMin, float validMax, float sliderMin, float sliderMax,
                 float dflt) {
  def.u.fs_d.valid_min = validMin;
  def.u.fs_d.valid_max = validMax;
  def.u.fs_d.slider_min = sliderMin;
  def.u.fs_d.slider_max = sliderMax;
  def.u.fs_d.default_value = dflt;
  def.u.fs_d.value = dflt;
  def.u.fs_d.precision = 2;
  def.u.fs_d.display_flags = PF_ValueDisplayFlag_NONE;
  def.u.fs_d.curve_tolerance = 0.05f;
}

// Every fixed slider here is a percentage from 0 to 100.
void percentSlider(PF_ParamDef& def, int32_t dflt) {
  // Stored as fixed: a default of 100 becomes 6553600, shown with one decimal and a percent sign.
  def.u.fd.valid_min = 0;
  def.u.fd.valid_max = fixed(100);
  def.u.fd.slider_min = 0;
  def.u.fd.slider_max = fixed(100);
  def.u.fd.default_value = fixed(dflt);
  def.u.fd.value = fixed(dflt);
  def.u.fd.precision = 1;
  def.u.fd.display_flags = PF_ValueDisplayFlag_PERCENT;
}

void slider(PF_ParamDef& def, int32_t validMin, int32_t validMax, int32_t sliderMin, int32_t sliderMax,
            int32_t dflt) {
  def.u.sd.valid_min = validMin;
  def.u.sd.valid_max = validMax;
  def.u.sd.slider_min = sliderMin;
  def.u.sd.slider_max = sliderMax;
  def.u.sd.default_value = dflt;
  def.u.sd.value = dflt;
}

void angle(PF_ParamDef& def, int32_t degrees) {
  def.u.ad.default_value = fixed(degrees);
  def.u.ad.value = fixed(degrees);
}

void color(PF_ParamDef& def, uint8_t red, uint8_t green, uint8_t blue) {
  // PF_Pixel is alpha, red, green, blue; every default colour is fully opaque.
  def.u.cd.default_value = PF_Pixel{255, red, green, blue};
  def.u.cd.value = def.u.cd.default_value;
}

// The names string separates choices with '|' and must hold exactly `choices` of them; the default
// is the first choice.
void popup(PF_ParamDef& def, int32_t choices, const char* names) {
  def.u.pd.num_choices = choices;
  def.u.pd.default_value = 1;
  def.u.pd.value = 1;
  def.u.pd.names = names;
}

void checkbox(PF_ParamDef& def) {
  def.u.bd.default_value = 0;
  def.u.bd.value = 0;
  def.u.bd.label = "";
}

}  // namespace

const char* paramName(ParamIndex index) { return PARAMS[index].name; }
PF_ParamType paramType(ParamIndex index) { return PARAMS[index].type; }

void describeParam(const PF_InData* in, ParamIndex index, PF_ParamDef& def) {
  // Any field the switch does not set, flags and ui_flags included, stays zero.
  std::memset(&def, 0, sizeof def);
  def.param_type = PARAMS[index].type;
  in->utils->ansi.strcpy(def.name, sizeof def.name, PARAMS[index].name);
  switch (index) {
    case PARAM_OFFSET:
      // Percent of the layer's size: the lattice starts at the layer's centre.
      def.u.td.x_default = def.u.td.x_value = fixed(50);
      def.u.td.y_default = def.u.td.y_value = fixed(50);
      break;
    case PARAM_TILE_SIZE: floatSlider(def, 2.0f, 2000.0f, 2.0f, 100.0f, 50.0f); break;
    case PARAM_FILLING_RATE: floatSlider(def, 0.0f, 10.0f, 0.0f, 2.0f, 1.0f); break;
    case PARAM_ANGLE: angle(def, 15); break;
    case PARAM_SHAPE: popup(def, 3, SHAPE_CHOICES); break;
    case PARAM_LAYER: def.u.ld.default_layer = PF_LayerDefault_NONE; break;
    case PARAM_COLOR: color(def, 255, 0, 0); break;
    case PARAM_INNER: percentSlider(def, 0); break;
    case PARAM_EDGES: slider(def, 3, 18, 3, 8, 4); break;
    case PARAM_PHASE: angle(def, 0); break;
    case PARAM_DEPEND_ON_ANGLE: checkbox(def); break;
    case PARAM_OPACITY: percentSlider(def, 100); break;
    case PARAM_BACKGROUND: popup(def, 2, BACKGROUND_CHOICES); break;
    case PARAM_STROKE_COLOR: color(def, 255, 255, 255); break;
    case PARAM_STROKE_SIZE: slider(def, 0, 30, 0, 5, 0); break;
    case PARAM_STROKE_OPACITY: percentSlider(def, 100); break;
    case PARAM_DROPSHADOW_ON: checkbox(def); break;
    case PARAM_DROPSHADOW_COLOR: color(def, 0, 0, 0); break;
    case PARAM_DROPSHADOW_ANGLE: angle(def, 135); break;
    case PARAM_DROPSHADOW_DISTANCE: floatSlider(def, 0.0f, 2000.0f, 0.0f, 50.0f, 3.0f); break;
    case PARAM_DROPSHADOW_BLUR: slider(def, 0, 50, 0, 10, 0); break;
    case PARAM_DROPSHADOW_OPACITY: percentSlider(def, 100); break;
    default: break;  // group markers carry nothing but their type and name
  }
  // Only Dropshadow Color to Dropshadow Opacity get this flag, which relies on those five indices
  // being contiguous in ParamIndex.
  if (index >= PARAM_DROPSHADOW_COLOR && index <= PARAM_DROPSHADOW_OPACITY) {
    def.flags = PF_ParamFlag_COLLAPSE_TWIRLY;
  }
  // Each control's id equals its index in the table.
  def.id = index;
}

PF_Err HandleParamsSetup(PF_InData* in, PF_OutData* out, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
  for (int32_t index = PARAM_OFFSET; index < PARAM_COUNT; ++index) {
    PF_ParamDef def;
    describeParam(in, static_cast<ParamIndex>(index), def);
    // Index -1 appends, so the host's order is the loop's order. The first error ends setup and
    // leaves num_params unset.
    const PF_Err err = in->inter.add_param(in->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
  }
  // The count includes the input at index 0, matching the table's PARAM_COUNT entries.
  out->num_params = PARAM_COUNT;
  return PF_Err_NONE;
}

}  // namespace quiltora
