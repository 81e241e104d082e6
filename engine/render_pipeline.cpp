/*
 * Renders one frame of the pattern into output at one pixel depth. After checking that the images
 * fit, it makes the pattern, kernel, tile and stroke buffers, borrows the host layer to draw the
 * tile, prepares output and builds the lattice. Each step is skipped once the single ErrorCode
 * holds a failure, and FrameResources gives back whatever was made. Shadows are stamped into
 * output before the pattern is composited onto it.
 */
#include "engine/render_pipeline.h"

#include <optional>

#include "engine/drop_shadow.h"
#include "engine/lattice.h"
#include "engine/pixel_traits.h"
#include "engine/stamping.h"
#include "engine/stroke.h"
#include "engine/tile_geometry.h"
#include "engine/tile_shapes.h"

namespace quiltora {

namespace {

// The off-screen images and kernel of one frame: whatever was made is given
// back when the frame ends, in every path.
struct FrameResources {
  RenderServices& services;
  // An empty optional marks an image never made, so release disposes only what exists.
  std::optional<Image> pattern, tile, stroke;
  int32_t* kernel = nullptr;

  // Disposes every held resource even after one disposal fails, then clears them all, so a second
  // call does nothing.
  ErrorCode release(ErrorCode error) {
    if (kernel != nullptr) services.disposeKernel(kernel);
    for (std::optional<Image>* image : {&tile, &stroke, &pattern}) {
      if (!image->has_value()) continue;
      const ErrorCode err = services.disposeImage(**image);
      if (error == ERR_NONE) error = err;  // a release error only counts when nothing failed before
      image->reset();
    }
    kernel = nullptr;
    return error;
  }
};

ErrorCode makeImage(RenderServices& services, int32_t width, int32_t height, PixelDepth depth,
                    std::optional<Image>& slot) {
  Image image;
  const ErrorCode err = services.newImage(width, height, depth, image);
  if (err == ERR_NONE) slot = image;
  return err;
}

template <class T>
void stampFrame(const RenderSettings& s, const TileGeometry& g, const Lattice& lattice, FrameResources& f,
                Image& output, RenderServices& services, ErrorCode& error) {
  // The offsets are 16.16 fixed point: an offsetX of 98304 puts the lattice origin at x = 1.5.
  const PointD origin{s.offsetX / 65536.0, s.offsetY / 65536.0};
  const int32_t r = g.drawnRadius();  // the margin around the drawn square is always empty
  auto identity = [](const typename T::Pixel& p) { return p; };
  // One poll serves the whole frame, so its sample count and any stop it has seen carry across the
  // stroke, tile and shadow passes.
  AbortPoll poll;
  if (g.strokeRadius >= 1)
    stampBuffer<T>(*f.stroke, *f.pattern, lattice, origin, r, tileCellRounding<T>(), identity, services, error, poll);
  stampBuffer<T>(*f.tile, *f.pattern, lattice, origin, r, tileCellRounding<T>(), identity, services, error, poll);
  // This runs after both tile stamps, because stampShadows consumes the tile buffer. f.stroke
  // exists here even without a stroke, because it is always made.
  stampShadows(ShadowContext{s, g, lattice, f.kernel, T::depth, services, poll}, *f.tile, *f.stroke, output, error);
  // A frame the user stopped is thrown away: it is not composited either.
  if ((T::PASSES_RUN_AFTER_ERROR || error == ERR_NONE) && !poll.interrupted(error))
    compositePattern<T>(*f.pattern, output, services, error);
}

}  // namespace

ErrorCode renderPattern(const RenderSettings& settings, const Image& input, Image& output, PixelDepth depth,
                        RenderServices& services) {
  // The output may be wider than the input but must have the same height, and both images must
  // have the requested depth.
  if (output.width < input.width || output.height != input.height || input.depth != depth ||
      output.depth != depth)
    return ERR_IMAGES_DO_NOT_FIT;
  const int32_t W = input.width;
  const int32_t H = input.height;
  ErrorCode error = ERR_NONE;
  FrameResources f{services, {}, {}, {}, nullptr};

  error = makeImage(services, W, H, depth, f.pattern);

  std::optional<Image> layer;
  bool layerHeld = false;
  if (error == ERR_NONE) {
    // layerHeld records the checkout so that the layer is given back on every path; a layer
    // without pixels counts as none.
    error = services.acquireLayer(layer);
    layerHeld = error == ERR_NONE;
    if (layer && layer->data == nullptr) layer.reset();
  }
  if (error == ERR_NONE) error = services.checkAbort();

  std::optional<LayerSize> layerSize;
  if (layer && settings.shape == SHAPE_LAYER) layerSize = LayerSize{layer->width, layer->height};
  const TileGeometry g = computeTileGeometry(settings, layerSize);
  if (error == ERR_NONE && shadowKernelSize(g) > 0) {
    f.kernel = services.newKernel(shadowKernelSize(g));
    if (f.kernel == nullptr) {
      services.showErrorMessage("Memory Error!");
      error = ERR_INTERNAL_STRUCT_DAMAGED;
    } else {
      fillShadowKernel(g, f.kernel);
    }
  }

  if (error == ERR_NONE) error = makeImage(services, g.tileSide, g.tileSide, depth, f.tile);
  if (error == ERR_NONE) error = makeImage(services, g.tileSide, g.tileSide, depth, f.stroke);
  if (error == ERR_NONE) error = drawTileShape(settings, g, layer, depth, *f.tile, services);
  if (error == ERR_NONE) applyStrokeAndOpacity(settings, g, depth, *f.tile, *f.stroke);
  // The layer is given back on every path once it was checked out, a failed
  // kernel included, and is not read after this.
  if (layerHeld) services.releaseLayer();

  if (error == ERR_NONE) {
    // Output starts either as a copy of the input or fully transparent.
    error = settings.background == BACKGROUND_ON_ORIGINAL ? services.copyImage(input, output)
                                                          : services.fillImage(output, Pixel8{0, 0, 0, 0});
  }
  const Lattice lattice = buildLattice(settings, W, H, g.tileSide, g.tileCenter);

  if (error == ERR_NONE) {
    // Dispatches on depth to the matching pixel traits. This is reached only when the tile, stroke
    // and pattern images were all made.
    withDepthTraits(depth, [&](auto traits) {
      stampFrame<decltype(traits)>(settings, g, lattice, f, output, services, error);
    });
  }
  // Every path ends here, so no buffer or kernel outlives the frame.
  return f.release(error);
}

}  // namespace quiltora
