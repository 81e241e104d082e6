// Renders one frame of a preset through an effect module in the offline host
// and writes the output's raw pixels: rows of alpha, red, green, blue in the
// render's depth, no header. Built for every platform the offline host runs
// on, with no image library, so two platforms' renders can be compared byte
// for byte:
//
//   platform_render MODULE PRESET DEPTH FRAME WxH OUTPUT [LAYER]
//
// DEPTH is 8, 16 or 32; the input is the built-in background of WxH. A preset
// that names a Layer image needs LAYER: that image as raw 8-bit pixels, as
// the image file's reader delivered them (written by `platform_render
// --export-layer IMAGE OUTPUT`, which the build with image files provides).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "images/background.h"
#include "values/preset_apply.h"
#ifdef QUILTORA_IMAGE_FILES
#include "images/image_file.h"
#endif

namespace {

using namespace quiltora;

// A raw layer: width and height as 32-bit little-endian numbers, then the
// 8-bit pixels row by row.
void writeRaw(const std::string& file, const Image& image, bool header) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (header) {
    const uint8_t size[8] = {uint8_t(image.width), uint8_t(image.width >> 8), uint8_t(image.width >> 16),
                             uint8_t(image.width >> 24), uint8_t(image.height), uint8_t(image.height >> 8),
                             uint8_t(image.height >> 16), uint8_t(image.height >> 24)};
    out.write(reinterpret_cast<const char*>(size), 8);
  }
  const size_t rowBytes = size_t(image.width) * size_t(pixelSize(image.depth));
  for (int32_t y = 0; y < image.height; ++y) out.write(image.row<char>(y), std::streamsize(rowBytes));
  out.close();
  if (!out) throw cli::Failure("cannot write " + file);
}

offline::HostImage readRawLayer(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < 8) throw cli::Failure(file + ": not a raw layer");
  int32_t w = 0, h = 0;
  std::memcpy(&w, bytes.data(), 4);
  std::memcpy(&h, bytes.data() + 4, 4);
  if (w <= 0 || h <= 0 || bytes.size() - 8 != size_t(w) * size_t(h) * sizeof(Pixel8))
    throw cli::Failure(file + ": not a raw layer");
  offline::HostImage layer(w, h, DEPTH_8);
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(layer.view().row<uint8_t>(y), bytes.data() + 8 + size_t(y) * size_t(w) * sizeof(Pixel8),
                size_t(w) * sizeof(Pixel8));
  return layer;
}

int render(int argc, char** argv) {
  const std::string module = argv[1], preset = argv[2], output = argv[6];
  const int depthBits = std::stoi(argv[3]);
  const int32_t frame = std::stoi(argv[4]);
  int32_t width = 0, height = 0;
  if (std::sscanf(argv[5], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0)
    throw cli::UsageError(std::string("not a size: ") + argv[5]);
  const PixelDepth depth = depthBits == 8 ? DEPTH_8 : depthBits == 16 ? DEPTH_16 : DEPTH_FLOAT;

  const auto plugin = offline::PluginModule::load(module);
  offline::OfflineHost host(*plugin);
  host.start();
  std::vector<cli::ControlInfo> controls;
  for (const auto& d : host.declarations()) controls.push_back(cli::controlFromDeclaration(d));
  const int32_t timeStep = 1;
  const bool wantsLayer = !cli::applyPreset(host, controls, preset, timeStep).empty();
  if (wantsLayer && argc < 8) throw cli::UsageError(preset + " names a Layer image: give it as LAYER");

  offline::HostImage input(width, height, DEPTH_8);
  const cli::Raster background = cli::makeBackground(width, height);
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(input.view().row<uint8_t>(y), background.view().row<uint8_t>(y), size_t(background.rowBytes()));
  offline::HostImage layer;
  if (wantsLayer) layer = readRawLayer(argv[7]);

  offline::FrameRequest request;
  request.time = frame * timeStep;
  request.timeStep = timeStep;
  request.timeScale = 24;
  request.input = &input;
  request.layer = wantsLayer ? &layer : nullptr;
  request.depth = depth;
  const offline::FrameResult result = host.renderFrame(request);
  if (result.error()) throw cli::Failure("the module failed with error " + std::to_string(result.error()));
  writeRaw(output, result.output.view(), false);
  host.finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
#ifdef QUILTORA_IMAGE_FILES
    if (argc == 4 && std::string(argv[1]) == "--export-layer") {
      const quiltora::cli::Raster layer = quiltora::cli::readImage(argv[2]);
      if (layer.depth != quiltora::DEPTH_8) throw quiltora::cli::Failure(std::string(argv[2]) + ": not an 8-bit image");
      writeRaw(argv[3], layer.view(), true);
      return 0;
    }
#endif
    if (argc != 7 && argc != 8) {
      std::fprintf(stderr, "usage: %s MODULE PRESET 8|16|32 FRAME WxH OUTPUT [LAYER]\n", argv[0]);
      return 2;
    }
    return render(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform_render: %s\n", e.what());
    return 1;
  }
}
