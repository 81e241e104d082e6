// Stamping the tile buffers at every visible lattice cell with sub-pixel
// placement, and the final composite of the pattern over the output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/abort_poll.h"
#include "engine/lattice.h"
#include "engine/pixel_traits.h"
#include "engine/render_services.h"

namespace quiltora {

// Samples asked of the host in one run, at most.
constexpr int32_t STAMP_RUN = 256;

// Stamps source at every visible cell of the lattice anchored at origin into
// target, within the window -r..r around each cell's integer position. shade
// maps each sampled pixel to the pixel composited (over, target below). Once
// the error state is set no further sample is taken; the loops run on, unless
// the poll has seen an interruption, which ends the stamping at once.
template <class T, class Shade>
void stampBuffer(const Image& source, Image& target, const Lattice& lattice, PointD origin, int32_t r,
                 CellRounding rounding, Shade&& shade, RenderServices& services, ErrorCode& error,
                 AbortPoll& poll) {
  using Pixel = typename T::Pixel;
  if (poll.interrupted(error)) return;
  const int32_t W = lattice.width;
  const int32_t H = lattice.height;
  // Half the source's side in 16.16: the middle of the source lands on the cell point.
  const int64_t base = int64_t{source.width} * 32768;
  Pixel p{};
  Pixel samples[STAMP_RUN];
  forEachVisibleCell(lattice, origin, rounding, [&](PointD cellPoint, CellPixel cell) {
    if (poll.interrupted(error)) return;
    const Fixed Fx = toFixed(cellPoint.x - cell.x);
    const Fixed Fy = toFixed(cellPoint.y - cell.y);
    // Rows and columns outside the target are skipped before any sampling.
    const int64_t jFirst = std::max<int64_t>(-r, -int64_t{cell.y});
    const int64_t jLast = std::min<int64_t>(r, int64_t{H} - 1 - cell.y);
    const int64_t iFirst = std::max<int64_t>(-r, -int64_t{cell.x});
    const int64_t iLast = std::min<int64_t>(r, int64_t{W} - 1 - cell.x);
    for (int64_t j = jFirst; j <= jLast; ++j) {
      Pixel* row = target.row<Pixel>(static_cast<int32_t>(cell.y + j));
      // tileSide stays below 32768, so these positions fit in 32 bits.
      const Fixed sy = static_cast<Fixed>(j * 65536 + base - Fy);
      // The row's samples are asked in runs, in order; once a sample has
      // failed, p (the pixel last sampled) stands for every one after it.
      for (int64_t i = iFirst; i <= iLast; i += STAMP_RUN) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(STAMP_RUN, iLast - i + 1));
        const Fixed sx = static_cast<Fixed>(i * 65536 + base - Fx);
        if (error == ERR_NONE) {
          error = services.subpixelSampleRow(source, sx, sy, count, samples, p);
        } else {
          std::fill_n(samples, count, p);
        }
        Pixel* dst = row + cell.x + i;
        for (int32_t k = 0; k < count; ++k) dst[k] = T::over(dst[k], shade(samples[k]));
      }
      if (iLast >= iFirst) poll.afterSamples(iLast - iFirst + 1, services, error);
      if (poll.interrupted(error)) return;
    }
  });
}

// The same with a poll of its own, for a single stamping pass.
template <class T, class Shade>
void stampBuffer(const Image& source, Image& target, const Lattice& lattice, PointD origin, int32_t r,
                 CellRounding rounding, Shade&& shade, RenderServices& services, ErrorCode& error) {
  AbortPoll poll;
  stampBuffer<T>(source, target, lattice, origin, r, rounding, std::forward<Shade>(shade), services, error, poll);
}

// Lays the pattern over the output row by row, reporting progress after each
// row until an error is pending: y + 1 rows done of H, so the count never
// passes its total and a host's progress bar fills as the rows go by.
template <class T>
void compositePattern(const Image& pattern, Image& output, RenderServices& services, ErrorCode& error) {
  using Pixel = typename T::Pixel;
  const int32_t W = pattern.width;
  const int32_t H = pattern.height;
  for (int32_t y = 0; y < H; ++y) {
    const Pixel* from = pattern.row<const Pixel>(y);
    Pixel* to = output.row<Pixel>(y);
    for (int32_t x = 0; x < W; ++x) to[x] = T::over(to[x], from[x]);
    if (error == ERR_NONE)
      error = services.reportProgress(y + 1, H);
  }
}

template <class T>
constexpr CellRounding tileCellRounding() {
  return T::FLOOR_TILE_CELLS ? CELL_FLOOR : CELL_TRUNCATE;
}

}  // namespace quiltora
