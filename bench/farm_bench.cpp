// What splitting a sequence into chunks costs a render farm: N frames
// rendered as chunks of k frames, each chunk by a process of its own (as
// each farm task starts the command afresh), against one process rendering
// all N; the CPU time (user + system) of every process, summed, is what a
// farm pays. The frames are the farm test's: 480x270 over an input sequence,
// float, the drift preset with a blurred drop shadow and small tiles.
// A benchmark: it reports and asserts nothing.
//   farm_bench [FRAMES [CHUNK...]]    (default 50 frames, chunks of 1, 10 and 50)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_usage.h"

namespace {

using quiltora::bench::runChild;

std::vector<std::string> renderCommand(const std::string& quiltora, const std::filesystem::path& work, int first,
                                       int last) {
  return {quiltora, "render", "-q", "--jobs", "1", "-o", (work / "out" / "f.#.png").string(), "--frames",
          std::to_string(first) + "-" + std::to_string(last), "-i", (work / "in" / "in.#.png").string(),
          "--preset", QUILTORA_PRESETS_DIR "/drift.json", "--depth", "32", "--dropshadow-on", "--dropshadow-blur",
          "50", "--dropshadow-distance", "8", "--tile-size", "12"};
}

// CPU seconds of rendering frames 1..n as chunks of k frames, one process each.
double chunked(const std::string& quiltora, const std::filesystem::path& work, int n, int k) {
  double cpu = 0;
  for (int first = 1; first <= n; first += k) cpu += runChild(renderCommand(quiltora, work, first, std::min(n, first + k - 1))).cpuSeconds;
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<int> chunks;
  for (int i = 2; i < argc; ++i) chunks.push_back(std::max(1, std::atoi(argv[i])));
  if (chunks.empty()) chunks = {1, 10, 50};
  const std::string quiltora = QUILTORA_COMMAND_PATH;
  const std::filesystem::path work = quiltora::bench::scratchFolder("quiltora-farm-bench");
  std::filesystem::create_directories(work / "in");
  std::filesystem::create_directories(work / "out");

  // The input sequence, as the farm test makes it.
  runChild({quiltora, "render", "-q", "-o", (work / "in" / "in.#.png").string(), "--frames",
            "1-" + std::to_string(frames), "--size", "480x270", "--shape", "polygon", "--edges", "5", "--tile-size",
            "40", "--preset", QUILTORA_PRESETS_DIR "/drift.json"});

  std::printf("%d frames at 480x270 float (the farm test's look), load average %s\n", frames,
              quiltora::bench::loadAverage().c_str());
  const double one = chunked(quiltora, work, frames, frames);
  std::printf("  one process                 %8.3f s CPU (%.4f s a frame)\n", one, one / frames);
  for (const int k : chunks) {
    if (k >= frames) continue;
    const double cpu = chunked(quiltora, work, frames, k);
    std::printf("  chunks of %-4d (%3d procs)  %8.3f s CPU: %.2fx one process\n", k, (frames + k - 1) / k, cpu,
                cpu / one);
  }
  std::printf("load average after: %s\n", quiltora::bench::loadAverage().c_str());
  return 0;
}
