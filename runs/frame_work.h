// How much work a frame is for the module, foreseen from its controls' values
// and the engine's own geometry, so that the progress display can cover the
// whole frame: the module takes one host sample per pixel it stamps (the
// stroke and the tile at every visible cell of the lattice, then the drop
// shadow) before it reports progress, once per composited row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/pixels.h"
#include "engine/render_settings.h"
#include "offline/offline_host.h"

namespace quiltora::cli {

struct FrameWork {
  int64_t stampedPixels = 0;     // host samples the module takes
  int64_t compositedPixels = 0;  // the rows it reports, in pixels
};

// The frame's control values at `time` for a frame rendered at 1/downsample,
// as the module reads them: its own reads (host/frame_params.h) of the
// definitions the host would hand it. A control the loaded module does not
// declare at the module's index, or declares as another kind, keeps the
// module's default, so a foreign module gets an estimate only.
RenderParamValues frameParamValues(const offline::OfflineHost& host, int32_t time, int32_t downsample);

// The frame at `time` of an input width x height (already reduced by the
// downsample factor) in `depth`; layerSize is the Layer control's image as
// handed over, when there is one.
FrameWork foreseeFrameWork(const offline::OfflineHost& host, int32_t time, int32_t width, int32_t height,
                           PixelDepth depth, int32_t downsample, std::optional<std::pair<int32_t, int32_t>> layerSize);

// A frame's progress from both kinds of report, each pixel stamped or
// composited one step: never backwards, and 100% only once the last row is in.
class FrameProgress {
 public:
  explicit FrameProgress(FrameWork work = {}) : work_(work) {}
  // Samples served so far in the frame (more than foreseen count as all).
  int32_t afterSamples(int64_t served);
  // The module's row report: current rows of total composited.
  int32_t afterRows(int32_t current, int32_t total);

 private:
  int32_t percent(int64_t done);
  FrameWork work_;
  int64_t done_ = 0;
};

// A frame's progress shown while the host renders it: for as long as it
// lives, the host's row reports and its count of samples served reach
// `show` as the frame's percentage (FrameProgress over the work foreseen for
// the request), the samples counted `notices` times over the frame, so a
// display passes every percent. Going, it takes its handlers back from the
// host, however the render ended.
class FrameProgressWatch {
 public:
  FrameProgressWatch(offline::OfflineHost& host, const offline::FrameRequest& request, int64_t notices,
                     std::function<void(int32_t percent)> show);
  ~FrameProgressWatch();
  FrameProgressWatch(const FrameProgressWatch&) = delete;
  FrameProgressWatch& operator=(const FrameProgressWatch&) = delete;

 private:
  offline::OfflineHost& host_;
  FrameProgress progress_;
  std::function<void(int32_t)> show_;
};

}  // namespace quiltora::cli
