#include "runs/sequence.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include "images/image_file.h"
#include "runs/interrupt.h"
#include "values/errors.h"
#include "values/frame_range.h"
#include "values/frame_settings.h"
#include "values/name_pattern.h"

namespace quiltora::cli {

Sequence checkSequence(const RenderOptions& o, std::string_view frameList, const std::string& output) {
  if (o.jobs < 1 || o.jobs > MAX_WORKERS) {
    std::string text = "--jobs: must be 1 to ";
    text += std::to_string(MAX_WORKERS) + " (got " + std::to_string(o.jobs) + ")";
    throw UsageError(text);
  }
  Sequence s;
  s.frames = parseFrameList(frameList);
  // A frame given twice would be rendered twice: over its own output when
  // that is also the input, and by two workers (or tasks) racing on one file.
  std::vector<int32_t> sorted = s.frames;
  std::sort(sorted.begin(), sorted.end());
  if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end()) {
    std::string text = "--frames: frame ";
    text += std::to_string(*twice) + " is given twice";
    throw UsageError(text);
  }
  const NamePattern names(output);
  if (s.frames.size() > 1 && !names.numbered())
    throw UsageError("--output: " + o.output + " has no frame number (#, @ or %04d) for " +
                     std::to_string(s.frames.size()) + " frames");
  std::tie(s.timeStep, s.timeScale) = parseFps(o.fps);
  // The host's time is a 32-bit count of time steps.
  for (const int32_t frame : s.frames)
    if (int64_t{frame} * s.timeStep > INT32_MAX || int64_t{frame} * s.timeStep < INT32_MIN) {
      std::string text = "--frames: frame ";
      text += std::to_string(frame) + " is beyond the host's time range (at most " +
              std::to_string(INT32_MAX / s.timeStep) + " at this --fps)";
      throw UsageError(text);
    }
  s.downsample = parseResolution(o.resolution);
  s.size = parseSize(o.size);
  if (!o.depth.empty()) s.depth = parseDepth(o.depth);
  if (!o.compression.empty()) s.compression = parseCompression(o.compression, o.output);
  checkWritable(names.name(s.frames.front()));
  return s;
}

}  // namespace quiltora::cli
