// The interface of quiltora-images-tiff-exr.so, the module that reads and
// writes TIFF through libtiff and EXR through OpenEXR (tiff_file.h,
// exr_file.h). The command loads it only when a TIFF or EXR file is read or
// written (tiff_exr_formats.h), so a command that meets neither never maps
// nor relocates those libraries and theirs (zstd, lzma, Lerc, jbig, Imath,
// Iex, IlmThread). Plain C, as the module of more formats' interface, whose
// image record and callbacks it shares (more_bridge.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "images/more_bridge.h"

extern "C" {

// Raised whenever a call or a record below, or one it takes from
// more_bridge.h, changes.
#define QUILTORA_TIFF_EXR_INTERFACE 1

// The two formats, as the calls below name them.
#define QUILTORA_TIFF_EXR_TIFF 0
#define QUILTORA_TIFF_EXR_EXR 1

// The caller's side of one call: the callbacks of the module of more
// formats (a failure of kind 2 is memory running out), and, for a TIFF
// written, bytes already given through `bytes` given again at `at` (libtiff
// tells the header where the directory lies once it has written it); 0 stops
// the writer.
struct QuiltoraTiffExrCalls {
  struct QuiltoraMoreCalls common;
  int32_t (*rewrite)(void* context, uint64_t at, const unsigned char* data, size_t size);
};

// QUILTORA_TIFF_EXR_INTERFACE of the module.
typedef int32_t (*QuiltoraTiffExrInterface)(void);
// Reads `file`, whose first bytes are `format`'s (the caller has checked
// them, its other checks and the header's claims too), naming it `name`:
// 1 when `image` was given (with `warn` before it), 0 after `fail`, -1 when
// it is of a kind this module leaves to the module of more formats. An image
// of more than maxPixels pixels (when above 0) is refused by its header.
typedef int32_t (*QuiltoraTiffExrRead)(const char* file, const char* name, int32_t format, int64_t maxPixels,
                                       const struct QuiltoraTiffExrCalls* calls);
// Encodes `image` as `format` through `bytes` (and `rewrite`) as it is
// encoded; `type` is FileType (0: 8 bits, 1: 16 bits, 2: float), which an EXR
// ignores (always float). 1 when the whole file was given, 0 after `fail`.
// Errors name the output as `name`.
typedef int32_t (*QuiltoraTiffExrWrite)(int32_t format, const char* name, const struct QuiltoraMoreImage* image,
                                        int32_t type, const struct QuiltoraTiffExrCalls* calls);

}  // extern "C"
