// The interface of quiltora-images-more.so, the module that reads and
// writes the formats beyond PNG through the general image library. The
// command loads it only when such a file is read or written (more_formats.h),
// so a command that never meets one never pays for the library's start.
// Plain C: nothing of either side's C++ runtime crosses, no exception, no
// container; each call reports through the caller's callbacks.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Raised whenever a call or a record below changes.
#define QUILTORA_MORE_INTERFACE 3

struct QuiltoraMoreImage {
  int32_t width, height;
  int32_t depth;  // PixelDepth: 8, 16 or 32 (float)
  int64_t rowBytes;
  const unsigned char* bytes;
  int32_t originX, originY;  // where the frame's top left corner lies in the file
  // An image read: the module's own quiltora::cli::Raster holding `bytes`.
  // Both sides are built from the same headers in the same build (the
  // interface number says so), so the caller may move its pixels out rather
  // than copy them, and the image is never held twice. Null for writes.
  void* raster;
};

// The caller's side of one call.
struct QuiltoraMoreCalls {
  void* context;
  // The error that ended the call, one line ("cannot read NAME: ..."); usage
  // is 1 for what the command line asked wrongly, 0 for a failure (and 2,
  // from the module of TIFF and EXR alone, for memory running out).
  void (*fail)(void* context, int32_t usage, const char* text);
  // A warning of a read (ImageWarning::Kind and its text).
  void (*warn)(void* context, int32_t kind, const char* text);
  // The image read, taken (moved from `raster`) or copied by the callee
  // before it returns; 0 when it could not be taken (its failure given
  // through fail).
  int32_t (*image)(void* context, const struct QuiltoraMoreImage* image);
  // The encoded file's bytes as they come (writes in memory); 0 stops it.
  int32_t (*bytes)(void* context, const unsigned char* data, size_t size);
};

// QUILTORA_MORE_INTERFACE of the module.
typedef int32_t (*QuiltoraMoreInterface)(void);
// Reads `file` (its kind is checked and its header claims are checked by the
// caller before): 1 when `image` was given, 0 after `fail`. An image of more
// than maxPixels pixels (when above 0) is refused by its header. `threads`
// is the library's thread count (0: its own choice, 1: no threads of its own).
typedef int32_t (*QuiltoraMoreRead)(const char* file, int32_t autoOrient, int64_t maxPixels, int32_t threads,
                                    const struct QuiltoraMoreCalls* calls);
// What writes `file` (by its extension): -1 nothing, 0 a writer that writes
// the file by its name, 1 a writer that encodes in memory.
typedef int32_t (*QuiltoraMoreWrites)(const char* file);
// Writes `image` as `file`'s extension asks: in memory through `bytes`
// when `path` is null (the writer encodes in memory), else into `path`,
// which is flushed and read back whole before 1 is returned. `openName` is
// the name the file is given inside (some formats record it). `type` is
// FileType (0: 8 bits, 1: 16 bits, 2: float); `compression` is -1 for the
// format's own. Errors name the output as `name`.
typedef int32_t (*QuiltoraMoreWrite)(const char* file, const char* name, const char* openName, const char* path,
                                     const struct QuiltoraMoreImage* image, int32_t type, int32_t compression,
                                     int32_t threads, const struct QuiltoraMoreCalls* calls);

}  // extern "C"
