// The host's channel conversions between its 8-bit (0..255) and 16-bit
// (0..32768) scales, rounded to nearest. Host images convert with them, and
// so does the command-line renderer when it writes 8-bit files.
#pragma once

#include <cstdint>

namespace quiltora::offline {

constexpr uint16_t host8To16(uint8_t v) { return static_cast<uint16_t>((uint32_t{v} * 32768u + 127u) / 255u); }

// Values above 32768 (not a host value) count as 32768.
constexpr uint8_t host16To8(uint16_t v) {
  const uint32_t c = v > 32768 ? 32768u : v;
  return static_cast<uint8_t>((c * 255u + 16384u) / 32768u);
}

}  // namespace quiltora::offline
