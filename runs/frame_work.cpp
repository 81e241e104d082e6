/*
 * Estimates a frame's work before it renders, then turns the host's two kinds of report into one
 * percentage that never goes back. frameParamValues gathers the control values the module would
 * read. foreseeFrameWork builds the engine's settings, tile geometry and lattice from them, and
 * counts the pixels each stamping pass covers, clipped to the frame. FrameProgress tracks the
 * furthest point reached over stamped plus composited pixels. FrameProgressWatch forecasts a
 * request's work and installs host handlers that feed FrameProgress, then withdraws them when it
 * is destroyed.
 */
#include "runs/frame_work.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/drop_shadow.h"
#include "engine/lattice.h"
#include "engine/pixel_traits.h"
#include "engine/render_settings.h"
#include "engine/stamping.h"
#include "engine/tile_geometry.h"
#include "host/frame_params.h"
#include "host/param_indices.h"

namespace quiltora::cli {

namespace {

// Whole window rows or columns of a cell at c within [0, extent), as the
// stamping loop clips them: -r..r around c.
int64_t clippedSpan(int32_t c, int32_t r, int32_t extent) {
  // For example, c=1, r=3, extent=10 gives first=-1 and last=3, so 5 rows; a cell at c=15 gives
  // last=-6, and the max with 0 yields 0.
  const int64_t first = std::max<int64_t>(-r, -int64_t{c});
  const int64_t last = std::min<int64_t>(r, int64_t{extent} - 1 - c);
  return std::max<int64_t>(0, last - first + 1);
}

// Pixels stamped by one pass over the lattice.
int64_t stampedBy(const Lattice& lattice, PointD origin, int32_t r, CellRounding rounding) {
  int64_t pixels = 0;
  forEachVisibleCell(lattice, origin, rounding, [&](PointD, CellPixel cell) {
    // Each visible cell adds its own clipped window. Windows that overlap are counted once per
    // cell, as each stamp samples them again.
    pixels += clippedSpan(cell.x, r, lattice.width) * clippedSpan(cell.y, r, lattice.height);
  });
  return pixels;
}

}  // namespace

RenderParamValues frameParamValues(const offline::OfflineHost& host, int32_t time, int32_t downsample) {
  RenderParamValues values;
  // A slot left at PF_Param_RESERVED matches no read, so its value keeps the default. Declarations
  // outside [0, PARAM_COUNT) are dropped.
  std::vector<PF_ParamType> declared(PARAM_COUNT, PF_Param_RESERVED);
  for (const offline::ParamDeclaration& d : host.declarations())
    if (d.index >= 0 && d.index < PARAM_COUNT) declared[static_cast<size_t>(d.index)] = d.def.param_type;
  for (const FrameParamRead& read : frameParamReads()) {
    if (declared[static_cast<size_t>(read.index)] != read.type) continue;
    read.store(host.definitionAt(read.index, time, downsample), values);
  }
  return values;
}

FrameWork foreseeFrameWork(const offline::OfflineHost& host, int32_t time, int32_t width, int32_t height,
                           PixelDepth depth, int32_t downsample, std::optional<std::pair<int32_t, int32_t>> layerSize) {
  const RenderSettings s = buildRenderSettings(frameParamValues(host, time, downsample), 1, static_cast<uint32_t>(downsample));
  std::optional<LayerSize> layer;
  // The layer's size only enters the geometry when the shape control selects SHAPE_LAYER.
  if (layerSize && s.shape == SHAPE_LAYER) layer = LayerSize{layerSize->first, layerSize->second};
  const TileGeometry g = computeTileGeometry(s, layer);
  const Lattice lattice = buildLattice(s, width, height, g.tileSide, g.tileCenter);

  FrameWork work;
  work.compositedPixels = int64_t{width} * height;
  // The offsets are divided by 65536, so 98304 becomes 1.5 pixels.
  const PointD origin{s.offsetX / 65536.0, s.offsetY / 65536.0};
  // Rounding follows the depth's traits, so the cells counted are those the module visits at that
  // depth.
  const CellRounding rounding =
      withDepthTraits(depth, [](auto traits) { return tileCellRounding<decltype(traits)>(); });
  const int64_t tile = stampedBy(lattice, origin, g.drawnRadius(), rounding);
  // With a stroke, a second pass over the same cells with the same radius doubles the count.
  work.stampedPixels = g.strokeRadius >= 1 ? 2 * tile : tile;
  if (s.dropshadowOn != 0) {
    const PointD offset = shadowOffset(s);
    // The shadow pass uses a shifted origin, the tile center as its radius and truncating
    // rounding.
    work.stampedPixels += stampedBy(lattice, {origin.x + offset.x, origin.y + offset.y}, g.tileCenter, CELL_TRUNCATE);
  }
  return work;
}

int32_t FrameProgress::percent(int64_t done) {
  // Keeping the maximum stops a late or smaller report from moving the percentage back.
  done_ = std::max(done_, done);
  const int64_t total = work_.stampedPixels + work_.compositedPixels;
  if (total <= 0) return 0;
  // In double: the product may leave 64 bits for a huge frame.
  return static_cast<int32_t>(std::min<double>(100.0, 100.0 * static_cast<double>(done_) / static_cast<double>(total)));
}

int32_t FrameProgress::afterSamples(int64_t served) {
  // Samples alone never complete the frame: the composite follows them.
  return percent(std::min(served, work_.stampedPixels));
}

int32_t FrameProgress::afterRows(int32_t current, int32_t total) {
  if (total <= 0) return percent(done_);
  // Without a forecast the rows alone count.
  if (work_.stampedPixels + work_.compositedPixels <= 0) work_.compositedPixels = total;
  const int64_t rows = std::clamp<int64_t>(current, 0, total);
  // Rows come after every sample: the stamping is over by then.
  return percent(work_.stampedPixels + work_.compositedPixels * rows / total);
}

FrameProgressWatch::FrameProgressWatch(offline::OfflineHost& host, const offline::FrameRequest& request,
                                       int64_t notices, std::function<void(int32_t)> show)
    : host_(host), show_(std::move(show)) {
  const int32_t d = request.downsample;
  const auto reduced = [d](const offline::HostImage& image) {
    // This rounds up: a width of 1001 at d=2 gives 501.
    return std::pair{(image.width() + d - 1) / d, (image.height() + d - 1) / d};
  };
  const auto [width, height] = reduced(*request.input);
  const FrameWork work = foreseeFrameWork(host, request.time, width, height, request.depth, d,
                                          request.layer ? std::optional(reduced(*request.layer)) : std::nullopt);
  progress_ = FrameProgress(work);
  // The handlers hold `this`; copying is deleted and the destructor clears them, so the host never
  // calls into a destroyed watch.
  host_.setProgressHandler([this](int32_t current, int32_t total) { show_(progress_.afterRows(current, total)); });
  // This sets the samples per notice, at least 1: 900000 stamped over 1000 notices is one call
  // every 900 samples.
  host_.setSampleHandler(std::max<int64_t>(1, work.stampedPixels / std::max<int64_t>(1, notices)),
                         [this](int64_t served) { show_(progress_.afterSamples(served)); });
}

FrameProgressWatch::~FrameProgressWatch() {
  host_.setProgressHandler(nullptr);
  host_.setSampleHandler(1, nullptr);
}

}  // namespace quiltora::cli
