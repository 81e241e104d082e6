#include "offline/spare_images.h"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "offline/image_ops.h"

namespace quiltora::offline {

namespace {

size_t bytesOf(const Image& image) {
  return static_cast<size_t>(image.rowBytes) * static_cast<size_t>(image.height);
}

// A spare block may not be touched until it is handed out again: under
// AddressSanitizer a caller that writes to an image it disposed of is caught
// as it would be had the block been freed.
void poison(const Image& image, bool on) {
#if defined(__SANITIZE_ADDRESS__)
  if (on) {
    __asan_poison_memory_region(image.data, bytesOf(image));
  } else {
    __asan_unpoison_memory_region(image.data, bytesOf(image));
  }
#else
  (void)image;
  (void)on;
#endif
}

}  // namespace

ErrorCode SpareImages::make(int32_t width, int32_t height, PixelDepth depth, Image& image, uint64_t limitBytes) {
  const auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const Image& s) {
    return s.width == width && s.height == height && s.depth == depth && bytesOf(s) <= limitBytes;
  });
  if (spare == spares_.end()) return newImage(width, height, depth, image, limitBytes);
  image = *spare;
  spares_.erase(spare);
  poison(image, false);
  std::memset(image.data, 0, bytesOf(image));
  return ERR_NONE;
}

void SpareImages::give(Image& image) {
  if (image.data == nullptr) return;
  if (spares_.size() == MAX_SPARES) {
    poison(spares_.front(), false);
    disposeImage(spares_.front());
    spares_.erase(spares_.begin());
  }
  poison(image, true);
  spares_.push_back(image);
  image = Image{};
}

void SpareImages::clear() {
  for (Image& image : spares_) {
    poison(image, false);
    disposeImage(image);
  }
  spares_.clear();
}

}  // namespace quiltora::offline
