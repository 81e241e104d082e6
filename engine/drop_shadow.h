// The drop shadow: the tile's silhouette (tile over stroke), box-blurred, in
// the shadow colour and opacity, stamped straight into the output at every
// cell of the lattice moved by the shadow offset.
#pragma once

#include "engine/lattice.h"
#include "engine/pixels.h"
#include "engine/render_services.h"
#include "engine/render_settings.h"
#include "engine/stamping.h"
#include "engine/tile_geometry.h"

namespace quiltora {

// The shadow's offset from its tile: angle clockwise from straight up, since
// y grows downward; a negative distance points the other way.
PointD shadowOffset(const RenderSettings& settings);

// The blur's kernel: 2 x blurRadius + 1 weights, none without a blur.
inline int32_t shadowKernelSize(const TileGeometry& geometry) {
  return geometry.blurRadius > 0 ? 2 * geometry.blurRadius + 1 : 0;
}
// A box filter: every one of the shadowKernelSize weights the same.
void fillShadowKernel(const TileGeometry& geometry, int32_t* kernel);

// What the shadows of a frame are drawn with; kernel holds shadowKernelSize
// weights.
struct ShadowContext {
  const RenderSettings& settings;
  const TileGeometry& geometry;
  const Lattice& lattice;
  const int32_t* kernel;
  PixelDepth depth;
  RenderServices& services;
  AbortPoll& poll;  // the frame's: an interruption seen while stamping the tiles ends the shadows too
};

// Consumes tileBuffer (it ends as the blurred silhouette).
void stampShadows(const ShadowContext& context, Image& tileBuffer, const Image& strokeBuffer, Image& output,
                  ErrorCode& error);

}  // namespace quiltora
