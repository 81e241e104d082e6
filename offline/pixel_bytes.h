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
#include <type_traits>
#include <utility>
#include <vector>

namespace quiltora::offline {

// Where the first pixel of every image and world the host makes may start:
// a whole SSE register's worth of channels.
inline constexpr size_t PIXEL_ALIGNMENT = 16;

// An uninitialised block of at least one byte, aligned to PIXEL_ALIGNMENT, or
// null when it cannot be had; given back with freePixelBlock, with the same
// byte count, only. Blocks of LARGE_PIXEL_BLOCK bytes or more come straight
// from the system where it allows (Linux, outside the address checker), start
// in the first 64 KiB of a large page and are backed by large pages: a
// frame's worth of pixels then takes a handful of page faults instead of one
// every 4 KiB. *zeroed (when given) says whether the block came all zero.
inline constexpr size_t LARGE_PIXEL_BLOCK = size_t{2} << 20;
void* allocatePixelBlock(size_t bytes, bool* zeroed = nullptr) noexcept;
void freePixelBlock(void* block, size_t bytes) noexcept;

// The allocator of the containers that hold pixels.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = allocatePixelBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) noexcept { freePixelBlock(p, n * sizeof(T)); }
  // New elements given no value are left as the block holds them (the
  // containers' zeros come from zeroPixelBytes), so a frame's bytes are not
  // written once to clear them and again with its pixels.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const noexcept {
    return true;
  }
};

// The bytes of an image's pixels, aligned to PIXEL_ALIGNMENT. Sized without
// a value (resize, or the count alone), the new bytes are not set.
using PixelBytes = std::vector<uint8_t, PixelAllocator<uint8_t>>;

// `bytes` zero bytes of pixels; a block the system has just mapped (and so
// cleared) is not cleared again.
PixelBytes zeroPixelBytes(size_t bytes);

}  // namespace quiltora::offline
