// The built module loaded once per test program and driven by a fresh
// offline host per test, with helpers to render the same frame through the
// engine directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "engine/render_pipeline.h"
#include "engine/render_settings.h"
#include "host/param_indices.h"
#include "offline/offline_host.h"
#include "offline/offline_render_services.h"
#include "runs/frame_work.h"

namespace quiltora::testing {

using offline::HostImage;
using offline::OfflineHost;
using offline::PluginModule;

inline const PluginModule& loadedModule() {
  static const std::unique_ptr<PluginModule> module = PluginModule::load(QUILTORA_MODULE_PATH);
  return *module;
}

// A layer with colour and alpha varying in both directions, so every
// resampling and compositing step shows in the result.
inline HostImage gradientImage(int32_t width, int32_t height, PixelDepth depth = DEPTH_8) {
  HostImage image(width, height, DEPTH_8);
  const Image view = image.view();
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      view.at<Pixel8>(x, y) = Pixel8{uint8_t(255 - (x * 7 + y * 3) % 96), uint8_t(x * 255 / width),
                                     uint8_t(y * 255 / height), uint8_t((x + y) * 5 % 256)};
    }
  }
  return depth == DEPTH_8 ? image : image.converted(depth);
}

inline bool sameBytes(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.depth != b.depth) return false;
  const size_t rowLength = size_t(a.width) * size_t(pixelSize(a.depth));
  for (int32_t y = 0; y < a.height; ++y) {
    if (std::memcmp(a.row<uint8_t>(y), b.row<uint8_t>(y), rowLength) != 0) return false;
  }
  return true;
}

inline Pixel8 toPixel8(const PF_Pixel& p) { return Pixel8{p.alpha, p.red, p.green, p.blue}; }

// The frame's values as the host delivers them at a time, read the way the
// effect reads them.
inline RenderParamValues valuesAt(const OfflineHost& host, int32_t time, int32_t downsample) {
  return cli::frameParamValues(host, time, downsample);
}

// The same frame rendered by the engine on the offline host's own image
// operations, with no module in between.
inline HostImage renderDirect(const RenderParamValues& values, const offline::FrameRequest& request) {
  const HostImage input = request.input->converted(request.depth).downsampled(request.downsample);
  std::optional<HostImage> layer;
  if (request.layer != nullptr) layer = request.layer->converted(request.depth).downsampled(request.downsample);
  HostImage output(input.width(), input.height(), request.depth);
  offline::OfflineRenderServices services;
  if (layer) services.setLayer(layer->view());
  const RenderSettings settings = buildRenderSettings(values, 1, uint32_t(request.downsample));
  Image out = output.view();
  const ErrorCode err = renderPattern(settings, input.view(), out, request.depth, services);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(services.outstanding().empty());
  return output;
}

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() : host(loadedModule()) { host.recordCalls(true); }

  // Global, parameter and sequence set-up and the first panel update.
  void start() {
    host.start();
    expectNothingHeld();
  }
  void expectNothingHeld() {
    const offline::Holdings held = host.outstanding();
    EXPECT_TRUE(held.empty()) << held.describe();
  }
  size_t logCount(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : host.callLog()) n += l == line;
    return n;
  }
  bool logHas(const std::string& line) const { return logCount(line) > 0; }

  OfflineHost host;
};

}  // namespace quiltora::testing
