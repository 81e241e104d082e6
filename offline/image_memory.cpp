// Memory behind the offline host's new images and blur kernels: zeroed blocks,
// the images' aligned to PIXEL_ALIGNMENT, refused (never thrown) when a
// request is negative, overflows or exceeds the limit.
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "offline/image_ops.h"
#include "offline/pixel_bytes.h"

namespace quiltora::offline {

ErrorCode newImage(int32_t width, int32_t height, PixelDepth depth, Image& image, uint64_t limitBytes) {
  image = Image{};
  if (depth != DEPTH_8 && depth != DEPTH_16 && depth != DEPTH_FLOAT) return ERR_BAD_CALLBACK_PARAM;
  if (width < 0 || height < 0) return ERR_OUT_OF_MEMORY;
  const int64_t rowBytes = int64_t{width} * pixelSize(depth);
  if (rowBytes > std::numeric_limits<int32_t>::max()) return ERR_OUT_OF_MEMORY;
  const uint64_t bytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height);  // < 2^62
  if (!allocatable(bytes, limitBytes)) return ERR_OUT_OF_MEMORY;
  // An empty image still gets a (one-byte) block, so it has data and is
  // disposed like any other. Advised before it is first touched: clearing it
  // is then its first touch.
  void* data = allocatePixelBlock(static_cast<size_t>(bytes));
  if (data == nullptr) return ERR_OUT_OF_MEMORY;
  adviseLargePages(data, static_cast<size_t>(bytes));
  std::memset(data, 0, bytes == 0 ? 1 : static_cast<size_t>(bytes));
  image = Image{width, height, static_cast<int32_t>(rowBytes), depth, data};
  return ERR_NONE;
}

void adviseLargePages([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#ifdef __linux__
  // Only blocks spanning large pages gain; the hint covers whole pages inside the block.
  constexpr uintptr_t PAGE = 4096, LARGE = uintptr_t{2} << 20;
  if (bytes < 2 * LARGE) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + PAGE - 1) & ~(PAGE - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(PAGE - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void disposeImage(Image& image) {
  freePixelBlock(image.data);
  image = Image{};
}

int32_t* newKernel(int32_t count, uint64_t limitBytes) {
  if (count <= 0) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(int32_t);
  if (!allocatable(bytes, limitBytes)) return nullptr;
  return static_cast<int32_t*>(std::calloc(static_cast<size_t>(count), sizeof(int32_t)));
}

void disposeKernel(int32_t* kernel) { std::free(kernel); }

}  // namespace quiltora::offline
