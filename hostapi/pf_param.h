// Parameter definitions: the record through which controls are declared,
// checked out at a time, and sent back with new panel flags.
#pragma once

#include "hostapi/pf_world.h"

extern "C" {

enum PF_ParamType : int32_t {
  PF_Param_RESERVED = -1,
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_FLOAT_SLIDER = 8,
  PF_Param_GROUP_START = 9,
  PF_Param_GROUP_END = 10,
};

// Parameter flags (PF_ParamDef::flags).
enum : int32_t {
  PF_ParamFlag_NONE = 0,
  PF_ParamFlag_EXCLUDE_FROM_HAVE_INPUTS_CHANGED = 0x4,
  PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
};
// User-interface flags (PF_ParamDef::ui_flags).
enum : int32_t {
  PF_PUI_NONE = 0,
  PF_PUI_DISABLED = 0x20,
};
// Value display flags of fixed and floating sliders.
enum : int16_t {
  PF_ValueDisplayFlag_NONE = 0,
  PF_ValueDisplayFlag_PERCENT = 1,
};
// Layer parameter defaults.
enum : int32_t {
  PF_LayerDefault_NONE = 0,
  PF_LayerDefault_MYSELF = -1,
};
// Index for "every parameter" in PF_HasParamChanged.
enum : PF_ParamIndex {
  PF_ParamIndex_CHECK_ALL = -1,
  PF_ParamIndex_CHECK_ALL_EXCEPT_LAYER_PARAMS = -2,
  PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE = -3,
};

enum { PF_MAX_PARAM_NAME_LEN = 32 };

struct PF_LayerParam {
  PF_LayerDef ld;         // the chosen layer's image; data null when none
  int32_t default_layer;  // PF_LayerDefault_...
};
struct PF_SliderDef {
  int32_t value;
  int32_t valid_min, valid_max;
  int32_t slider_min, slider_max;
  int32_t default_value;
};
struct PF_FixedSliderDef {
  PF_Fixed value;
  PF_Fixed valid_min, valid_max;
  PF_Fixed slider_min, slider_max;
  PF_Fixed default_value;
  int16_t precision;
  int16_t display_flags;
};
struct PF_FloatSliderDef {
  double value;
  float valid_min, valid_max;
  float slider_min, slider_max;
  float default_value;
  int16_t precision;
  int16_t display_flags;
  float curve_tolerance;
};
// Angles in degrees; valid_min == valid_max == 0 leaves the range unrestricted.
struct PF_AngleDef {
  PF_Fixed value;
  PF_Fixed default_value;
  PF_Fixed valid_min, valid_max;
};
struct PF_CheckBoxDef {
  int32_t value;          // 0 or 1
  int32_t default_value;
  const char* label;      // text beside the box
};
struct PF_ColorDef {
  PF_Pixel value;
  PF_Pixel default_value;
};
// The value is in pixels of the delivered image; the default is in percent of
// the layer's width and height.
struct PF_PointDef {
  PF_Fixed x_value, y_value;
  PF_Fixed x_default, y_default;
  PF_Boolean restrict_bounds;
};
struct PF_PopupDef {
  int32_t value;          // 1-based
  int32_t num_choices;
  int32_t default_value;
  const char* names;      // choice texts separated by '|'
};

union PF_ParamDefUnion {
  PF_LayerParam ld;
  PF_SliderDef sd;
  PF_FixedSliderDef fd;
  PF_FloatSliderDef fs_d;
  PF_AngleDef ad;
  PF_CheckBoxDef bd;
  PF_ColorDef cd;
  PF_PointDef td;
  PF_PopupDef pd;
};

struct PF_ParamDef {
  PF_ParamDefUnion u;
  PF_ParamType param_type;
  char name[PF_MAX_PARAM_NAME_LEN];
  int32_t ui_flags;
  int32_t ui_width;
  int32_t ui_height;
  int32_t flags;
  int32_t id;
};
typedef PF_ParamDef* PF_ParamList;

// The host's opaque snapshot of every parameter value.
struct PF_State {
  int32_t words[4];
};
static_assert(sizeof(PF_State) == 16, "a parameter-state snapshot is 16 bytes");

}  // extern "C"
