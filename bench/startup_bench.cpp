// What the command costs before it does anything: CPU time and peak memory
// of `quiltora --help`, `quiltora info` and the default render
// (`quiltora render -o x.png`), each a child process measured by the kernel
// (wait4), the median of several runs; beside them a program that links only
// the codec libraries (codec_baseline), and the default frame rendered in
// this process through the host-free services (frame_bench's
// frame8_default), so the default render reads as a multiple of its own frame.
// A benchmark: it reports and asserts nothing.
//   startup_bench [RUNS]    (default 7)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_usage.h"
#include "engine/pixel_traits.h"
#include "engine/render_pipeline.h"
#include "offline/offline_render_services.h"
#include "tests/support/owned_image.h"

namespace {

using namespace quiltora;
using bench::ChildUsage;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// frame_bench's frame8_default: a 1920x1080 8-bit frame at the default
// controls over a gradient, one set of services for every frame. The median
// CPU seconds of runs frames, after one unmeasured frame.
double defaultFrameSeconds(int runs) {
  constexpr int32_t W = 1920, H = 1080;
  RenderParamValues v;
  v.offsetX = (W / 2) << 16;
  v.offsetY = (H / 2) << 16;
  const RenderSettings s = buildRenderSettings(v, 1, 1);
  testing::OwnedImage input(W, H, DEPTH_8), output(W, H, DEPTH_8);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      input.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + y)};
  offline::OfflineRenderServices services;
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const double start = processCpuSeconds();
    if (renderPattern(s, input.image, output.image, DEPTH_8, services) != 0) {
      std::fprintf(stderr, "the default frame failed to render\n");
      std::exit(1);
    }
    if (i > 0) times.push_back(processCpuSeconds() - start);
  }
  return bench::median(times);
}

void report(const char* what, const ChildUsage& u, const ChildUsage& floor) {
  std::printf("  %-30s %7.3f s CPU %7.1f MiB   (%5.1fx, %5.1fx the codec program)\n", what, u.cpuSeconds, u.peakMiB,
              u.cpuSeconds / floor.cpuSeconds, u.peakMiB / floor.peakMiB);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string quiltora = QUILTORA_COMMAND_PATH;
  const std::filesystem::path work = bench::scratchFolder("quiltora-startup-bench");
  const std::string image = (work / "x.png").string();

  std::printf("start-up of %s, median of %d runs each; load average %s\n", quiltora.c_str(), runs,
              bench::loadAverage().c_str());
  const ChildUsage codecs = bench::medianUsage({QUILTORA_CODEC_BASELINE_PATH}, runs);
  std::printf("  %-30s %7.3f s CPU %7.1f MiB\n", "codec libraries only", codecs.cpuSeconds, codecs.peakMiB);
  report("quiltora --help", bench::medianUsage({quiltora, "--help"}, runs), codecs);
  report("quiltora info", bench::medianUsage({quiltora, "info"}, runs), codecs);
  const ChildUsage render = bench::medianUsage({quiltora, "render", "-q", "-o", image}, runs);
  report("quiltora render -o x.png", render, codecs);
  const double frame = defaultFrameSeconds(runs);
  std::printf("  %-30s %7.3f s CPU            (the default render is %.1fx its frame)\n",
              "frame8_default in process", frame, render.cpuSeconds / frame);
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  return 0;
}
