// The default frame's PNG, rendered once over the default background and
// then encoded: at the fastest level (the pixel matcher, png_deflate.h)
// beside libdeflate's fastest level on the same rows, and at the level that
// chooses each row's filter, so the encoders read against each other in one
// run.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/pixel_traits.h"
#include "engine/render_pipeline.h"
#include "images/background.h"
#include "images/png_deflate.h"
#include "images/png_file.h"
#include "offline/offline_render_services.h"

namespace {

using namespace quiltora;
constexpr int32_t W = 1920, H = 1080;

struct Frame {
  cli::Raster pixels;
  std::vector<uint8_t> rows;  // as the file holds them: a zero filter byte, then red, green, blue, alpha
};

const Frame& defaultFrame() {
  static const Frame frame = [] {
    Frame f{cli::Raster::make(W, H, DEPTH_8, "the frame"), {}};
    const cli::Raster background = cli::makeBackground(W, H);
    RenderParamValues v;
    v.offsetX = (W / 2) << 16;
    v.offsetY = (H / 2) << 16;
    offline::OfflineRenderServices services;
    Image out = f.pixels.view();
    if (renderPattern(buildRenderSettings(v, 1, 1), background.view(), out, DEPTH_8, services) != 0) std::abort();
    f.rows.resize((static_cast<size_t>(W) * 4 + 1) * H);
    for (int32_t y = 0; y < H; ++y) {
      uint8_t* row = f.rows.data() + static_cast<size_t>(y) * (W * 4 + 1);
      *row++ = 0;
      const Pixel8* p = out.row<const Pixel8>(y);
      for (int32_t x = 0; x < W; ++x, row += 4) {
        row[0] = p[x].red;
        row[1] = p[x].green;
        row[2] = p[x].blue;
        row[3] = p[x].alpha;
      }
    }
    return f;
  }();
  return frame;
}

void encode(benchmark::State& state, int level) {
  const Frame& f = defaultFrame();
  size_t size = 0;
  for (auto _ : state) {
    size = 0;
    cli::encodePng(f.pixels.view(), cli::FileType::U8, level, 0, 0, [&](const unsigned char*, size_t n) {
      size += n;
      return true;
    }, "x.png");
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void png_fastest(benchmark::State& state) { encode(state, 1); }
void png_filtered_level6(benchmark::State& state) { encode(state, 6); }

// The rows alone through each compressor.
void rows_pixel_matcher(benchmark::State& state) {
  const Frame& f = defaultFrame();
  std::vector<uint8_t> out(cli::pixelDeflateBound(f.rows.size()));
  size_t size = 0;
  for (auto _ : state) size = cli::pixelDeflate(f.rows.data(), f.rows.size(), W * 4 + 1, 4, out.data());
  state.counters["bytes"] = static_cast<double>(size);
}

void rows_libdeflate_level1(benchmark::State& state) {
  const Frame& f = defaultFrame();
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, f.rows.size()));
  size_t size = 0;
  for (auto _ : state) size = libdeflate_zlib_compress(c, f.rows.data(), f.rows.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK(png_fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(png_filtered_level6)->Unit(benchmark::kMillisecond);
BENCHMARK(rows_pixel_matcher)->Unit(benchmark::kMillisecond);
BENCHMARK(rows_libdeflate_level1)->Unit(benchmark::kMillisecond);
