// What a render's options ask of its frames, checked the same way whether
// the frames are rendered here, by workers, or sent to a farm as tasks: so a
// task is never queued with options its render would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pixels.h"
#include "values/effect.h"

namespace quiltora::cli {

struct Sequence {
  std::vector<int32_t> frames;  // in the order given
  int32_t timeStep = 1;         // the host's time per frame: frame x timeStep
  uint32_t timeScale = 24;
  int32_t downsample = 1;
  std::pair<int32_t, int32_t> size;  // of the built-in background
  std::optional<PixelDepth> depth;
  std::optional<int> compression;
};

// Checks, in this order: --jobs within the bound of workers, the frame list
// (`frames`: --frames, a worker's share, or "1") with no frame twice, a
// numbered output for more than one frame, --fps, every frame's time within
// the host's range, --resolution, --size, --depth, --compression, and that
// `output` (the output pattern, as the caller names it) can be written.
// UsageError or Failure naming the option or file, as the render says it.
Sequence checkSequence(const RenderOptions& options, std::string_view frames, const std::string& output);

}  // namespace quiltora::cli
