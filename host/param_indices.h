// The effect's parameter indices: 0 is the layer the effect is applied to, 1 to
// 26 the controls it declares, in declaration order; each id equals its index.
#pragma once

#include <cstdint>

namespace quiltora {

enum ParamIndex : int32_t {
  PARAM_INPUT = 0,
  PARAM_OFFSET = 1,
  PARAM_TILE_SIZE = 2,
  PARAM_FILLING_RATE = 3,
  PARAM_ANGLE = 4,
  PARAM_SHAPE = 5,
  PARAM_LAYER = 6,
  PARAM_COLOR = 7,
  PARAM_INNER = 8,
  PARAM_EDGES = 9,
  PARAM_PHASE = 10,
  PARAM_DEPEND_ON_ANGLE = 11,
  PARAM_OPACITY = 12,
  PARAM_BACKGROUND = 13,
  PARAM_STROKE_GROUP_START = 14,
  PARAM_STROKE_COLOR = 15,
  PARAM_STROKE_SIZE = 16,
  PARAM_STROKE_OPACITY = 17,
  PARAM_STROKE_GROUP_END = 18,
  PARAM_DROPSHADOW_GROUP_START = 19,
  PARAM_DROPSHADOW_ON = 20,
  PARAM_DROPSHADOW_COLOR = 21,
  PARAM_DROPSHADOW_ANGLE = 22,
  PARAM_DROPSHADOW_DISTANCE = 23,
  PARAM_DROPSHADOW_BLUR = 24,
  PARAM_DROPSHADOW_OPACITY = 25,
  PARAM_DROPSHADOW_GROUP_END = 26,
  PARAM_COUNT = 27,
};

}  // namespace quiltora
