// The raster handed to the host: apart from raster.cpp, which the module of
// more image formats builds too, without the offline host.
#include "images/raster.h"

namespace quiltora::cli {

offline::HostImage inRenderDepth(Raster&& raster, const std::optional<PixelDepth>& depth) {
  offline::HostImage image(raster.width, raster.height, raster.depth, std::move(raster.bytes));
  if (depth && *depth != image.depth()) image = image.converted(*depth);
  return image;
}

}  // namespace quiltora::cli
