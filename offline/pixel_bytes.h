// Memory for pixels as the offline host hands it out: every block starts at a
// multiple of PIXEL_ALIGNMENT, on every platform. The allocators' own promise
// is weaker on some (the 32-bit Windows heap gives 8-byte-aligned blocks,
// though the compiler's default new alignment claims 16), so pixel blocks
// always ask for their alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace quiltora::offline {

// Where the first pixel of every image and world the host makes may start:
// a whole SSE register's worth of channels.
inline constexpr size_t PIXEL_ALIGNMENT = 16;

// An uninitialised block of at least one byte, aligned to PIXEL_ALIGNMENT, or
// null when it cannot be had; given back with freePixelBlock only.
inline void* allocatePixelBlock(size_t bytes) noexcept {
  return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{PIXEL_ALIGNMENT}, std::nothrow);
}
inline void freePixelBlock(void* block) noexcept { ::operator delete(block, std::align_val_t{PIXEL_ALIGNMENT}); }

// The allocator of the containers that hold pixels.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{PIXEL_ALIGNMENT}));
  }
  // The unsized form: compilers without sized deallocation (clang by default) declare no other.
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{PIXEL_ALIGNMENT}); }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const noexcept {
    return true;
  }
};

// The bytes of an image's pixels, aligned to PIXEL_ALIGNMENT.
using PixelBytes = std::vector<uint8_t, PixelAllocator<uint8_t>>;

}  // namespace quiltora::offline
