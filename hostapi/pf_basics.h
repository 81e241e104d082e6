// The host interface's basic vocabulary: integer types, fixed point, error
// codes, command selectors and the flag words the effect and its host exchange.
// Our own declarations, written from what the effect uses.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t PF_Err;
typedef int32_t PF_Fixed;          // value x 65536
typedef int32_t PF_ParamIndex;
typedef uint8_t PF_Boolean;
typedef void* PF_ProgPtr;          // the host's reference to one effect instance

// A block of host memory: the host owns it, the plug-in locks it to reach the
// bytes. Opaque to the plug-in.
typedef struct PF_OpaqueHandle* PF_Handle;

struct PF_RationalScale {
  int32_t num;
  uint32_t den;
};

struct PF_LRect {
  int32_t left, top, right, bottom;
};
// Records the host and the effect share hold the same bytes on 32-bit and
// 64-bit builds; records with pointers grow only by their pointers.
static_assert(sizeof(PF_RationalScale) == 8 && sizeof(PF_LRect) == 16);

// ---- error codes -----------------------------------------------------------
enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  // Returned by the abort and progress callbacks once the user has stopped the
  // render.
  PF_Interrupt_CANCEL = 517,
  // The basic suite has no suite of that name and version.
  SP_Err_SUITE_NOT_FOUND = 518,
};

// ---- command selectors -----------------------------------------------------
enum PF_Cmd : int32_t {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_RENDER = 11,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
};

// ---- flags -----------------------------------------------------------------
enum : int32_t {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_USE_OUTPUT_EXTENT = 0x40,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x100,
  PF_OutFlag_REFRESH_UI = 0x20000,
  PF_OutFlag_DEEP_COLOR_AWARE = 0x2000000,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 0x4000000,
};
enum : int32_t {
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 0x400,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 0x1000,
};

// Size of PF_OutData::return_msg, terminating zero included.
enum { PF_RETURN_MSG_SIZE = 256 };

}  // extern "C"
