// Memory behind the offline host's new images and blur kernels: zeroed blocks,
// the images' aligned to PIXEL_ALIGNMENT, refused (never thrown) when a
// request is negative, overflows or exceeds the limit.
#ifdef __linux__
#include <sys/mman.h>
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILTORA_ADDRESS_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILTORA_ADDRESS_CHECKER 1
#endif
// Large blocks are mapped from the system, except under the address checker,
// whose guard zones around heap blocks catch a write past an image's end.
#if defined(__linux__) && !defined(QUILTORA_ADDRESS_CHECKER)
#define QUILTORA_MAPS_LARGE_BLOCKS 1
#else
#define QUILTORA_MAPS_LARGE_BLOCKS 0
#endif

#include <atomic>
#include <mutex>
#include <utility>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "offline/image_ops.h"
#include "offline/pixel_bytes.h"

namespace quiltora::offline {

namespace {

bool mapped(size_t bytes) { return QUILTORA_MAPS_LARGE_BLOCKS && bytes >= LARGE_PIXEL_BLOCK; }

#if QUILTORA_MAPS_LARGE_BLOCKS
size_t largePagesOf(size_t bytes) { return (bytes + LARGE_PIXEL_BLOCK - 1) / LARGE_PIXEL_BLOCK * LARGE_PIXEL_BLOCK; }

// Where in its first large page a block starts: a multiple of 64 bytes below
// 64 KiB, one 4 KiB page and one cache line on from the block mapped before.
// Blocks that all started on a large page would put the same pixel of every
// image in the same cache sets, and a frame reads its input and writes its
// output at once (the default frame renders about a quarter slower so).
std::atomic<uint32_t> blocksMapped{0};
uintptr_t nextColour() {
  return (uintptr_t{blocksMapped.fetch_add(1, std::memory_order_relaxed)} * (4096 + 64)) % 65536;
}

// A mapping of whole large pages starting on one: one large page more is
// asked for, then what lies before the first boundary and after the block's
// last large page is given back.
void* mapLarge(size_t bytes) {
  constexpr size_t MOST_COLOUR = 1023 * 64;
  if (bytes > SIZE_MAX - MOST_COLOUR - 2 * LARGE_PIXEL_BLOCK) return nullptr;
  const size_t most = largePagesOf(bytes + MOST_COLOUR);
  void* const got = ::mmap(nullptr, most + LARGE_PIXEL_BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(got);
  const uintptr_t begin = (first + LARGE_PIXEL_BLOCK - 1) & ~uintptr_t{LARGE_PIXEL_BLOCK - 1};
  const uintptr_t colour = nextColour();
  const size_t span = largePagesOf(colour + bytes);
  const uintptr_t end = begin + span, last = first + most + LARGE_PIXEL_BLOCK;
  if (begin > first) ::munmap(got, begin - first);
  if (last > end) ::munmap(reinterpret_cast<void*>(end), last - end);
  // The large pages the block fills are advised, and its last one when the
  // block fills at least half of it: a block is never resident for more than
  // half a large page beyond its bytes.
  const size_t tail = (colour + bytes) % LARGE_PIXEL_BLOCK;
  const size_t advised = tail >= LARGE_PIXEL_BLOCK / 2 ? span : colour + bytes - tail;
  if (advised > 0) ::madvise(reinterpret_cast<void*>(begin), advised, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(begin + colour);
}

// One mapping given back is kept for the next block it holds: the frame's
// pixels the host gives back before the file is encoded become the encoder's
// rows, pages the system has already cleared and mapped, where a fresh
// mapping would have every page cleared again. Only mappings of up to
// 16 MiB (a 1920x1080 frame in 16 bits) are kept, and only for blocks that
// fill at least half of one, so what is held beyond the blocks in use stays
// small: a 3840x2160 frame's 8-bit background, converted to float and given
// back, is not kept through the render (it would raise its peak by a tenth).
constexpr size_t MOST_KEPT = size_t{16} << 20;
struct KeptMapping {
  std::mutex lock;
  uintptr_t begin = 0;
  size_t span = 0;
};
KeptMapping& kept() {
  static KeptMapping mapping;
  return mapping;
}

void* reuseKept(size_t bytes) {
  KeptMapping& k = kept();
  const std::lock_guard<std::mutex> hold(k.lock);
  if (k.span == 0 || bytes > k.span || k.span > 2 * largePagesOf(bytes)) return nullptr;
  uintptr_t colour = nextColour();
  if (colour + bytes > k.span) colour = 0;
  const uintptr_t block = k.begin + colour;
  k.begin = 0;
  k.span = 0;
  return reinterpret_cast<void*>(block);
}

void unmapLarge(void* block, size_t bytes) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  uintptr_t begin = at & ~uintptr_t{LARGE_PIXEL_BLOCK - 1};
  size_t span = largePagesOf(at - begin + bytes);
  if (span <= MOST_KEPT) {
    KeptMapping& k = kept();
    const std::lock_guard<std::mutex> hold(k.lock);
    std::swap(begin, k.begin);  // the one kept before goes
    std::swap(span, k.span);
  }
  if (span > 0) ::munmap(reinterpret_cast<void*>(begin), span);
}
#else
void* mapLarge(size_t) { return nullptr; }
void* reuseKept(size_t) { return nullptr; }
void unmapLarge(void*, size_t) {}
#endif

}  // namespace

namespace {
// The block this thread was last given, when it came freshly mapped (and so
// all zero); for zeroPixelBytes, whose container allocates it.
thread_local const void* lastMappedFresh = nullptr;
}  // namespace

void* allocatePixelBlock(size_t bytes, bool* zeroed) noexcept {
  if (zeroed) *zeroed = false;
  lastMappedFresh = nullptr;
  if (!mapped(bytes)) return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{PIXEL_ALIGNMENT}, std::nothrow);
  if (void* block = reuseKept(bytes)) return block;
  void* block = mapLarge(bytes);
  if (zeroed && block) *zeroed = true;
  lastMappedFresh = block;
  return block;
}

PixelBytes zeroPixelBytes(size_t bytes) {
  PixelBytes pixels;
  pixels.resize(bytes);  // allocated, not set
  if (bytes > 0 && pixels.data() != lastMappedFresh) std::memset(pixels.data(), 0, bytes);
  lastMappedFresh = nullptr;
  return pixels;
}

void freePixelBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (mapped(bytes)) {
    unmapLarge(block, bytes);
  } else {
    ::operator delete(block, std::align_val_t{PIXEL_ALIGNMENT});
  }
}

ErrorCode newImage(int32_t width, int32_t height, PixelDepth depth, Image& image, uint64_t limitBytes) {
  image = Image{};
  if (depth != DEPTH_8 && depth != DEPTH_16 && depth != DEPTH_FLOAT) return ERR_BAD_CALLBACK_PARAM;
  if (width < 0 || height < 0) return ERR_OUT_OF_MEMORY;
  const int64_t rowBytes = int64_t{width} * pixelSize(depth);
  if (rowBytes > std::numeric_limits<int32_t>::max()) return ERR_OUT_OF_MEMORY;
  const uint64_t bytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height);  // < 2^62
  if (!allocatable(bytes, limitBytes)) return ERR_OUT_OF_MEMORY;
  // An empty image still gets a (one-byte) block, so it has data and is
  // disposed like any other.
  bool zeroed = false;
  void* data = allocatePixelBlock(static_cast<size_t>(bytes), &zeroed);
  if (data == nullptr) return ERR_OUT_OF_MEMORY;
  if (!zeroed) std::memset(data, 0, bytes == 0 ? 1 : static_cast<size_t>(bytes));
  image = Image{width, height, static_cast<int32_t>(rowBytes), depth, data};
  return ERR_NONE;
}

void disposeImage(Image& image) {
  freePixelBlock(image.data, static_cast<size_t>(image.rowBytes) * static_cast<size_t>(image.height));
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
