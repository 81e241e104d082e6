// Whole 1920 x 1080 frames through the host-free services, in each depth, at
// the default control values and with a stroke of 3 and a drop shadow blurred
// by 5; beside them the floor of each depth (copy the frame, lay the default
// frame's own pattern over it once), so each render time reads as a multiple
// of that floor measured in the same run; and the default frame through the
// built module in the offline host, to read against the engine-only frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/pixel_traits.h"
#include "engine/render_pipeline.h"
#include "offline/offline_host.h"
#include "offline/offline_render_services.h"
#include "offline/plugin_module.h"
#include "tests/support/owned_image.h"

namespace {

using namespace quiltora;
constexpr int32_t W = 1920, H = 1080;

template <class T>
void fillFrame(testing::OwnedImage& image, uint8_t alpha) {
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      image.at<typename T::Pixel>(x, y) =
          T::color({alpha, static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + y)});
}

RenderParamValues frameValues(bool strokeAndShadow) {
  RenderParamValues v;
  v.offsetX = (W / 2) << 16;
  v.offsetY = (H / 2) << 16;
  if (strokeAndShadow) {
    v.strokeSize = 3;
    v.dropshadowOn = 1;
    v.dropshadowBlur = 5;
  }
  return v;
}

// The floor a frame's cost is read against: copying the input to the output
// and laying the default frame's own pattern over it once, pixel by pixel with
// the depth's over operator. Any render must at least do this much.
template <class T>
void floor(benchmark::State& state) {
  RenderParamValues v = frameValues(false);
  v.background = BACKGROUND_ON_TRANSPARENT;  // the output is then the pattern alone
  testing::OwnedImage input(W, H, T::depth), pattern(W, H, T::depth), output(W, H, T::depth);
  fillFrame<T>(input, 255);
  {
    offline::OfflineRenderServices services;
    if (renderPattern(buildRenderSettings(v, 1, 1), input.image, pattern.image, T::depth, services) != 0)
      state.SkipWithError("render failed");
  }
  for (auto _ : state) {
    std::memcpy(output.bytes.data(), input.bytes.data(), input.bytes.size());
    for (int32_t y = 0; y < H; ++y) {
      const auto* from = pattern.image.row<const typename T::Pixel>(y);
      auto* to = output.image.row<typename T::Pixel>(y);
      for (int32_t x = 0; x < W; ++x) to[x] = T::over(to[x], from[x]);
    }
    benchmark::DoNotOptimize(output.bytes.data());
    benchmark::ClobberMemory();
  }
}

template <class T>
void frame(benchmark::State& state, bool strokeAndShadow) {
  const RenderSettings s = buildRenderSettings(frameValues(strokeAndShadow), 1, 1);
  testing::OwnedImage input(W, H, T::depth), output(W, H, T::depth);
  fillFrame<T>(input, 255);
  // One set of services for every frame, as a host keeps its allocator.
  offline::OfflineRenderServices services;
  for (auto _ : state) {
    if (renderPattern(s, input.image, output.image, T::depth, services) != 0) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(output.bytes.data());
  }
}

// The default frame through the built module in the offline host, as the
// command renders it: the host hands over an input already in the frame's
// depth, and the time counts the host's whole render call.
template <class T>
void module(benchmark::State& state) {
  const auto plugin = offline::PluginModule::load(QUILTORA_MODULE_PATH);
  offline::OfflineHost host(*plugin);
  host.start();
  offline::HostImage input(W, H, T::depth);
  testing::OwnedImage frameImage(W, H, T::depth);
  fillFrame<T>(frameImage, 255);
  for (int32_t y = 0; y < H; ++y)
    std::memcpy(input.view().row<char>(y), frameImage.image.row<const char>(y),
                static_cast<size_t>(W) * sizeof(typename T::Pixel));
  offline::FrameRequest request;
  request.input = &input;
  request.depth = T::depth;
  for (auto _ : state) {
    const offline::FrameResult result = host.renderFrame(request);
    if (result.error() != 0) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(result.output.view().data);
  }
  host.finish();
}

void frame8_default(benchmark::State& state) { frame<Traits8>(state, false); }
void frame8_stroke3_shadow_blur5(benchmark::State& state) { frame<Traits8>(state, true); }
void frame16_default(benchmark::State& state) { frame<Traits16>(state, false); }
void frame16_stroke3_shadow_blur5(benchmark::State& state) { frame<Traits16>(state, true); }
void frameF_default(benchmark::State& state) { frame<TraitsF>(state, false); }
void frameF_stroke3_shadow_blur5(benchmark::State& state) { frame<TraitsF>(state, true); }

BENCHMARK_TEMPLATE(floor, Traits8)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(floor, Traits16)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(floor, TraitsF)->Unit(benchmark::kMillisecond);
BENCHMARK(frame8_default)->Unit(benchmark::kMillisecond);
BENCHMARK(frame16_default)->Unit(benchmark::kMillisecond);
BENCHMARK(frameF_default)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(module, Traits8)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(module, TraitsF)->Unit(benchmark::kMillisecond);
BENCHMARK(frame8_stroke3_shadow_blur5)->Unit(benchmark::kMillisecond);
BENCHMARK(frame16_stroke3_shadow_blur5)->Unit(benchmark::kMillisecond);
BENCHMARK(frameF_stroke3_shadow_blur5)->Unit(benchmark::kMillisecond);

}  // namespace
