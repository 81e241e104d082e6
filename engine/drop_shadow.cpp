#include "engine/drop_shadow.h"

#include <array>
#include <cmath>
#include <type_traits>

#include "engine/pixel_traits.h"
#include "engine/stamping.h"

namespace quiltora {

PointD shadowOffset(const RenderSettings& s) {
  const double a = s.dropshadowAngle * DEG_TO_RAD;
  return {std::sin(a) * s.dropshadowDistance, (-std::cos(a)) * s.dropshadowDistance};
}

namespace {

template <class T>
void shadows(const RenderSettings& s, const TileGeometry& g, const Lattice& lattice, Image& tile,
             const Image& stroke, const int32_t* kernel, Image& output, RenderServices& services,
             ErrorCode& error, AbortPoll& poll) {
  using Pixel = typename T::Pixel;
  if ((!T::PASSES_RUN_AFTER_ERROR && error != ERR_NONE) || poll.interrupted(error)) return;

  // The tile lies over its stroke, as it does in the pattern.
  if (g.strokeRadius >= 1) {
    for (int32_t y = 0; y < g.tileSide; ++y) {
      Pixel* t = tile.row<Pixel>(y);
      const Pixel* st = stroke.row<const Pixel>(y);
      for (int32_t x = 0; x < g.tileSide; ++x) t[x] = T::over(st[x], t[x]);
    }
  }

  // Rows, then columns: a box blur spreading into the transparent margin.
  if (const int32_t count = shadowKernelSize(g); count > 0) {
    if (error == ERR_NONE) error = services.convolveImage(tile, kernel, count, false);
    if (error == ERR_NONE) error = services.convolveImage(tile, kernel, count, true);
  }

  const PointD offset = shadowOffset(s);
  const PointD origin{s.offsetX / 65536.0 + offset.x, s.offsetY / 65536.0 + offset.y};
  Pixel colour = T::color(s.dropshadowColor);
  const double opacity = s.dropshadowOpacity;
  // The sampled colour is ignored: the shadow colour takes the sampled alpha
  // times the opacity. Eight bits have 256 alphas: each is scaled once per
  // frame, not once per shadow pixel.
  constexpr bool TABLE = std::is_same_v<typename T::Channel, uint8_t>;
  [[maybe_unused]] std::array<uint8_t, 256> scaled{};
  if constexpr (TABLE) {
    for (int a = 0; a < 256; ++a) scaled[a] = T::scaleAlpha(static_cast<uint8_t>(a), opacity);
  }
  auto shade = [&](const Pixel& p) {
    if constexpr (TABLE) {
      colour.alpha = scaled[p.alpha];
    } else {
      colour.alpha = T::scaleAlpha(p.alpha, opacity);
    }
    return colour;
  };
  stampBuffer<T>(tile, output, lattice, origin, g.tileCenter, CELL_TRUNCATE, shade, services, error, poll);
}

}  // namespace

void fillShadowKernel(const TileGeometry& geometry, int32_t* kernel) {
  const int32_t count = shadowKernelSize(geometry);
  for (int32_t i = 0; i < count; ++i) kernel[i] = 255;
}

void stampShadows(const ShadowContext& c, Image& tileBuffer, const Image& strokeBuffer, Image& output,
                  ErrorCode& error) {
  if (c.settings.dropshadowOn == 0) return;
  withDepthTraits(c.depth, [&](auto traits) {
    shadows<decltype(traits)>(c.settings, c.geometry, c.lattice, tileBuffer, strokeBuffer, c.kernel, output,
                              c.services, error, c.poll);
  });
}

}  // namespace quiltora
