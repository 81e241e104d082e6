#include "runs/frame_work.h"

#include <algorithm>
#include <string>
#include <variant>

#include "engine/drop_shadow.h"
#include "engine/lattice.h"
#include "engine/pixel_traits.h"
#include "engine/render_settings.h"
#include "engine/stamping.h"
#include "engine/tile_geometry.h"

namespace quiltora::cli {

namespace {

// Whole window rows or columns of a cell at c within [0, extent), as the
// stamping loop clips them: -r..r around c.
int64_t clippedSpan(int32_t c, int32_t r, int32_t extent) {
  const int64_t first = std::max<int64_t>(-r, -int64_t{c});
  const int64_t last = std::min<int64_t>(r, int64_t{extent} - 1 - c);
  return std::max<int64_t>(0, last - first + 1);
}

// Pixels stamped by one pass over the lattice.
int64_t stampedBy(const Lattice& lattice, PointD origin, int32_t r, CellRounding rounding) {
  int64_t pixels = 0;
  forEachVisibleCell(lattice, origin, rounding, [&](PointD, CellPixel cell) {
    pixels += clippedSpan(cell.x, r, lattice.width) * clippedSpan(cell.y, r, lattice.height);
  });
  return pixels;
}

double number(const offline::ParamValue& v) { return std::holds_alternative<double>(v) ? std::get<double>(v) : 0.0; }
int32_t integer(const offline::ParamValue& v) { return std::holds_alternative<int32_t>(v) ? std::get<int32_t>(v) : 0; }

// The module's controls that shape the lattice and the tile, by name, and
// where each value goes in the representation the module receives it in
// (angles and percentages in 16.16, points in pixels of the reduced image).
struct GeometryRead {
  const char* name;
  void (*store)(const offline::ParamValue& value, double scale, RenderParamValues& v);
};
constexpr GeometryRead GEOMETRY_READS[] = {
    {"Offset", [](const offline::ParamValue& value, double scale, RenderParamValues& v) {
       if (!std::holds_alternative<offline::PointValue>(value)) return;
       v.offsetX = toFixed(std::get<offline::PointValue>(value).x * scale);
       v.offsetY = toFixed(std::get<offline::PointValue>(value).y * scale);
     }},
    {"Tile Size", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.tileSize = number(value); }},
    {"Angle", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.angle = toFixed(number(value)); }},
    {"Filling Rate", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.fillingRate = number(value); }},
    {"Shape", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.shape = integer(value); }},
    {"Edges", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.edges = integer(value); }},
    {"Phase", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.phase = toFixed(number(value)); }},
    {"Depend on Angle",
     [](const offline::ParamValue& value, double, RenderParamValues& v) { v.dependOnAngle = integer(value); }},
    {"Inner", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.inner = toFixed(number(value)); }},
    {"Stroke Size", [](const offline::ParamValue& value, double, RenderParamValues& v) { v.strokeSize = integer(value); }},
    {"Dropshadow On",
     [](const offline::ParamValue& value, double, RenderParamValues& v) { v.dropshadowOn = integer(value); }},
    {"Dropshadow Angle",
     [](const offline::ParamValue& value, double, RenderParamValues& v) { v.dropshadowAngle = toFixed(number(value)); }},
    {"Dropshadow Distance",
     [](const offline::ParamValue& value, double, RenderParamValues& v) { v.dropshadowDistance = number(value); }},
    {"Dropshadow Blur",
     [](const offline::ParamValue& value, double, RenderParamValues& v) { v.dropshadowBlur = integer(value); }},
};

RenderParamValues geometryValues(const offline::OfflineHost& host, int32_t time, int32_t downsample) {
  RenderParamValues v;
  const double scale = 1.0 / downsample;  // as the host scales points
  for (const offline::ParamDeclaration& d : host.declarations()) {
    for (const GeometryRead& read : GEOMETRY_READS)
      if (d.name == read.name) read.store(host.valueAt(d.index, time), scale, v);
  }
  return v;
}

}  // namespace

FrameWork foreseeFrameWork(const offline::OfflineHost& host, int32_t time, int32_t width, int32_t height,
                           PixelDepth depth, int32_t downsample, std::optional<std::pair<int32_t, int32_t>> layerSize) {
  const RenderSettings s = buildRenderSettings(geometryValues(host, time, downsample), 1, static_cast<uint32_t>(downsample));
  std::optional<LayerSize> layer;
  if (layerSize && s.shape == SHAPE_LAYER) layer = LayerSize{layerSize->first, layerSize->second};
  const TileGeometry g = computeTileGeometry(s, layer);
  const Lattice lattice = buildLattice(s, width, height, g.tileSide, g.tileCenter);

  FrameWork work;
  work.compositedPixels = int64_t{width} * height;
  const PointD origin{s.offsetX / 65536.0, s.offsetY / 65536.0};
  const CellRounding rounding =
      withDepthTraits(depth, [](auto traits) { return tileCellRounding<decltype(traits)>(); });
  const int64_t tile = stampedBy(lattice, origin, g.drawnRadius(), rounding);
  work.stampedPixels = g.strokeRadius >= 1 ? 2 * tile : tile;
  if (s.dropshadowOn != 0) {
    const PointD offset = shadowOffset(s);
    work.stampedPixels += stampedBy(lattice, {origin.x + offset.x, origin.y + offset.y}, g.tileCenter, CELL_TRUNCATE);
  }
  return work;
}

int32_t FrameProgress::percent(int64_t done) {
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

}  // namespace quiltora::cli
