// The module in the offline host, as the command drives it: control values
// taken from the input (whatever the host accepts), a small frame of any
// size, depth and resolution, with or without a Layer image. A render may
// fail with an error code; a crash, a sanitizer report or anything the module
// still holds afterwards is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "offline/offline_host.h"

namespace {

using namespace quiltora;
using namespace quiltora::offline;

// Reads the input front to back; zeros once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof value, size_ - std::min(size_, pos_));
    std::memcpy(&value, data_ + pos_, n);
    pos_ += sizeof value;
    return value;
  }
  uint8_t byte() { return take<uint8_t>(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Small numbers mostly, so values land in and around the controls' ranges.
double number(Bytes& in) {
  const uint8_t kind = in.byte();
  if (kind < 200) return static_cast<double>(in.take<int16_t>()) / (1 + in.byte() % 16);
  return in.take<double>();  // anything, NaN and infinities too
}

ParamValue valueFor(const ParamDeclaration& d, Bytes& in) {
  switch (d.def.param_type) {
    case PF_Param_SLIDER:
    case PF_Param_POPUP:
    case PF_Param_CHECKBOX: return static_cast<int32_t>(in.take<int8_t>());
    case PF_Param_POINT: return PointValue{number(in), number(in)};
    case PF_Param_COLOR: return PF_Pixel{in.byte(), in.byte(), in.byte(), in.byte()};
    case PF_Param_LAYER: return LayerChoice{(in.byte() & 1) != 0};
    default: return number(in);
  }
}

HostImage image(int32_t width, int32_t height, PixelDepth depth, Bytes& in) {
  HostImage made(width, height, DEPTH_8);
  const uint8_t seed = in.byte();
  const Image view = made.view();
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      view.at<Pixel8>(x, y) = Pixel8{uint8_t(seed * (x + 1)), uint8_t(x * 37 + y), uint8_t(y * 91 + seed),
                                     uint8_t((x ^ y) * 13)};
  return depth == DEPTH_8 ? made : made.converted(depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<PluginModule> module = PluginModule::load(QUILTORA_MODULE_PATH);
  Bytes in(data, size);
  OfflineHost host(*module);
  host.start();
  for (const ParamDeclaration& d : host.declarations()) {
    if (d.def.param_type == PF_Param_GROUP_START || d.def.param_type == PF_Param_GROUP_END) continue;
    if ((in.byte() & 3) == 0) continue;  // left at its default
    try {
      host.setValue(d.index, valueFor(d, in));
    } catch (const HostError&) {
      // Refused before it reaches the module, as the command refuses it.
    }
  }
  const PixelDepth depths[] = {DEPTH_8, DEPTH_16, DEPTH_FLOAT};
  FrameRequest request;
  const HostImage input = image(1 + in.byte() % 48, 1 + in.byte() % 48, DEPTH_8, in);
  const HostImage layer = image(1 + in.byte() % 24, 1 + in.byte() % 24, DEPTH_8, in);
  request.input = &input;
  request.layer = (in.byte() & 1) ? &layer : nullptr;
  request.depth = depths[in.byte() % 3];
  request.downsample = 1 + in.byte() % 4;
  request.time = in.take<int16_t>();
  const FrameResult result = host.renderFrame(request);
  if (result.error() == PF_Err_NONE &&
      (result.output.width() < 1 || result.output.height() < 1 || result.output.depth() != request.depth))
    __builtin_trap();
  host.clearCallLog();
  if (!host.outstanding().empty()) __builtin_trap();
  host.finish();
  return 0;
}
