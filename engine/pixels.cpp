/*
 * Widens an 8-bit colour to the 16-bit and float depths, converting each channel the same way.
 */
#include "engine/pixels.h"

namespace quiltora {

namespace {
// 255 maps to 32768, the 16-bit full scale: (8355840 + 128) / 255 truncates to 32768.
uint16_t channelTo16(uint8_t v) { return static_cast<uint16_t>(((int32_t{v} << 15) + 128) / 255); }
float channelToF(uint8_t v) { return static_cast<float>(v / 255.0); }
}  // namespace

Pixel16 toPixel16(Pixel8 c) {
  return {channelTo16(c.alpha), channelTo16(c.red), channelTo16(c.green), channelTo16(c.blue)};
}

PixelF toPixelF(Pixel8 c) {
  return {channelToF(c.alpha), channelToF(c.red), channelToF(c.green), channelToF(c.blue)};
}

}  // namespace quiltora
