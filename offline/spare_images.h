// Pixel blocks of disposed images, kept for the next image of the same size:
// a frame makes and disposes of the same buffers as the one before, and
// reusing them spares the allocator handing out (and the kernel faulting in
// and clearing) fresh pages every frame. Internal to offline/.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/pixels.h"
#include "engine/numeric.h"

namespace quiltora::offline {

class SpareImages {
 public:
  SpareImages() = default;
  SpareImages(const SpareImages&) = delete;
  SpareImages& operator=(const SpareImages&) = delete;
  ~SpareImages() { clear(); }

  // A new image made by newImage, every byte zero: a spare block of the same
  // size and depth when there is one, else a fresh block within the limit.
  ErrorCode make(int32_t width, int32_t height, PixelDepth depth, Image& image, uint64_t limitBytes);
  // Takes the block of an image made by make (or newImage) as a spare; the
  // oldest spare is freed once there are more than can be kept.
  void give(Image& image);
  // Frees every spare.
  void clear();

 private:
  // A frame's worth of buffers.
  static constexpr size_t MAX_SPARES = 8;
  std::vector<Image> spares_;
};

}  // namespace quiltora::offline
