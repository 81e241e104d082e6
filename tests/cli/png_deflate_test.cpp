// The fastest PNG level's own compressor and its Huffman codes: every
// stream inflates (through zlib, which refuses an incomplete or
// over-full code, a distance past the window and a wrong checksum) to the
// rows given, whatever path their bytes take through the matcher and
// whichever way each block is written.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "images/deflate_codes.h"
#include "images/png_deflate.h"

namespace quiltora::cli {
namespace {

struct Rows {
  std::string what;
  std::vector<uint8_t> bytes;
  size_t stride, unit;
};

// Rows of `height` x `rowBytes` bytes (a zero filter byte first on each)
// from a function of the byte's row and place in the row.
template <class F>
Rows makeRows(std::string what, size_t rowBytes, size_t height, size_t unit, F byteAt) {
  Rows r{std::move(what), std::vector<uint8_t>((rowBytes + 1) * height), rowBytes + 1, unit};
  for (size_t y = 0; y < height; ++y)
    for (size_t i = 0; i < rowBytes; ++i) r.bytes[y * r.stride + 1 + i] = byteAt(y, i);
  return r;
}

std::vector<uint8_t> compress(const Rows& r) {
  std::vector<uint8_t> out(pixelDeflateBound(r.bytes.size()));
  out.resize(pixelDeflate(r.bytes.data(), r.bytes.size(), r.stride, r.unit, out.data()));
  return out;
}

std::vector<uint8_t> inflate(const std::vector<uint8_t>& stream, size_t size) {
  std::vector<uint8_t> back(size + 1);
  uLongf got = static_cast<uLongf>(back.size());
  const int status = uncompress(back.data(), &got, stream.data(), static_cast<uLong>(stream.size()));
  EXPECT_EQ(status, Z_OK);
  back.resize(status == Z_OK ? got : 0);
  return back;
}

// A disc of one colour on a diagonal gradient, many times over: the look of
// a rendered frame (long runs, colours met a pixel or a row before, slow
// steps between them).
uint8_t discsOnGradient(size_t y, size_t i) {
  const size_t x = i / 4, c = i % 4;
  const double u = std::fmod(x + 0.3 * y, 40.0) - 20, v = std::fmod(y + 0.3 * x, 40.0) - 20;
  if (u * u + v * v < 17 * 17) return c == 0 || c == 3 ? 255 : 0;
  return c == 3 ? 255 : static_cast<uint8_t>(40 + (x + y) / 16 + c * 10);
}

TEST(PixelDeflate, EveryStreamInflatesToItsRows) {
  uint32_t seed = 7;
  auto random = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  // Bytes whose counts follow the Fibonacci numbers: their best code is
  // deeper than deflate's 15 bits, so the limit is what shapes it.
  std::vector<uint8_t> fibonacci;
  for (uint64_t a = 1, b = 1, symbol = 0; symbol < 26; ++symbol, b = a + b, a = b - a)
    fibonacci.insert(fibonacci.end(), a, static_cast<uint8_t>(symbol * 9));
  for (size_t i = fibonacci.size(); i > 1; --i) std::swap(fibonacci[i - 1], fibonacci[(random() << 8 | random()) % i]);

  const Rows cases[] = {
      makeRows("a frame's look, 8 bits", 640 * 4, 360, 4, discsOnGradient),
      makeRows("a frame's look, 16 bits", 300 * 8, 200, 8, [](size_t y, size_t i) { return discsOnGradient(y, i / 2); }),
      makeRows("one colour (runs cut at 256 bytes)", 1000 * 4, 40, 4, [](size_t, size_t i) { return i % 4 == 3 ? 255 : 9; }),
      makeRows("noise (stored blocks)", 700 * 4, 300, 4, [&](size_t, size_t) { return static_cast<uint8_t>(random()); }),
      makeRows("a few colours at random (matches at every distance)", 512 * 4, 300, 4,
               [&](size_t, size_t i) { return static_cast<uint8_t>(i % 4 == 0 ? random() % 5 * 50 : 100); }),
      makeRows("rows longer than the window (nothing from a row up)", 9000 * 4, 6, 4,
               [](size_t y, size_t i) { return static_cast<uint8_t>((i / 4 % 7) * 30 + y); }),
      makeRows("rows ending in a part of a step", 7, 50, 4, [](size_t y, size_t i) { return static_cast<uint8_t>(i * y % 3); }),
      makeRows("the Fibonacci counts (codes at the length limit)", 1000, (fibonacci.size() + 999) / 1000, 4,
               [&](size_t y, size_t i) { return y * 1000 + i < fibonacci.size() ? fibonacci[y * 1000 + i] : 0; }),
      makeRows("one pixel", 4, 1, 4, [](size_t, size_t) { return 200; }),
      makeRows("no rows", 4, 0, 4, [](size_t, size_t) { return 0; }),
  };
  for (const Rows& r : cases) {
    SCOPED_TRACE(r.what);
    const std::vector<uint8_t> stream = compress(r);
    EXPECT_LE(stream.size(), pixelDeflateBound(r.bytes.size()) - 8) << "past the bound without its spare bytes";
    EXPECT_TRUE(inflate(stream, r.bytes.size()) == r.bytes);
    if (r.what.starts_with("noise")) {
      EXPECT_LT(stream.size(), r.bytes.size() + r.bytes.size() / 1000) << "stored blocks grow the input by a few bytes";
    }
  }
}

// On a frame's look the file is as small as libdeflate's fastest level
// makes it, give or take a few percent.
TEST(PixelDeflate, ARenderedLookCompressesAsWellAsTheFastestLibraryLevel) {
  const Rows r = makeRows("frame", 1280 * 4, 720, 4, discsOnGradient);
  libdeflate_compressor* library = libdeflate_alloc_compressor(1);
  ASSERT_NE(library, nullptr);
  std::vector<uint8_t> theirs(libdeflate_zlib_compress_bound(library, r.bytes.size()));
  const size_t theirSize = libdeflate_zlib_compress(library, r.bytes.data(), r.bytes.size(), theirs.data(), theirs.size());
  libdeflate_free_compressor(library);
  const size_t ours = compress(r).size();
  EXPECT_LT(ours, theirSize * 104 / 100) << "theirs: " << theirSize;
  EXPECT_LT(ours, r.bytes.size() / 8);
}

TEST(PixelDeflate, RefusesRowsThatAreNotWholePixels) {
  std::vector<uint8_t> rows(10), out(pixelDeflateBound(10));
  EXPECT_THROW(pixelDeflate(rows.data(), rows.size(), 3, 4, out.data()), std::invalid_argument);
  EXPECT_THROW(pixelDeflate(rows.data(), rows.size(), 5, 3, out.data()), std::invalid_argument);
  EXPECT_THROW(pixelDeflate(rows.data(), rows.size(), 0, 4, out.data()), std::invalid_argument);
}

// The code lengths are within the limit and make a complete code (their
// Kraft sum is exactly one) for any two or more symbols used; the more
// frequent symbol never has the longer code.
TEST(HuffmanCodes, LengthsAreLimitedCompleteAndOrderedByCount) {
  struct Case {
    std::string what;
    std::vector<uint32_t> counts;
    int limit;
  };
  std::vector<uint32_t> fibonacci(30);
  for (size_t i = 0; i < fibonacci.size(); ++i) fibonacci[i] = i < 2 ? 1 : fibonacci[i - 1] + fibonacci[i - 2];
  std::vector<uint32_t> sparse(286, 0);
  sparse[3] = 5, sparse[200] = 1, sparse[285] = 1000;
  const Case cases[] = {
      {"Fibonacci counts, 15 bits", fibonacci, 15},
      {"Fibonacci counts, 7 bits", std::vector<uint32_t>(fibonacci.begin(), fibonacci.begin() + 19), 7},
      {"equal counts", std::vector<uint32_t>(286, 3), 15},
      {"three used among unused", sparse, 15},
      {"two", {0, 4, 0, 9}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.counts.size());
    std::vector<uint8_t> lengths(c.counts.size(), 99);
    codeLengths(c.counts.data(), n, c.limit, lengths.data());
    uint64_t kraft = 0;  // in units of 2^-limit
    for (int s = 0; s < n; ++s) {
      EXPECT_EQ(lengths[s] == 0, c.counts[s] == 0) << "symbol " << s;
      EXPECT_LE(lengths[s], c.limit) << "symbol " << s;
      if (lengths[s] != 0) kraft += uint64_t{1} << (c.limit - lengths[s]);
      for (int t = 0; t < n; ++t) {
        if (c.counts[t] != 0 && c.counts[s] > c.counts[t]) {
          EXPECT_LE(lengths[s], lengths[t]) << s << " against " << t;
        }
      }
    }
    EXPECT_EQ(kraft, uint64_t{1} << c.limit);
    // Canonical codes of those lengths are all different.
    std::vector<uint16_t> codes(c.counts.size());
    canonicalCodes(lengths.data(), n, codes.data());
    for (int s = 0; s < n; ++s) {
      for (int t = s + 1; t < n; ++t) {
        if (lengths[s] != 0 && lengths[s] == lengths[t]) {
          EXPECT_NE(codes[s], codes[t]);
        }
      }
    }
  }
  // One symbol gets one bit; none, nothing.
  const uint32_t one[3] = {0, 8, 0}, none[3] = {0, 0, 0};
  uint8_t lengths[3];
  codeLengths(one, 3, 15, lengths);
  EXPECT_EQ(std::vector<int>(lengths, lengths + 3), (std::vector<int>{0, 1, 0}));
  codeLengths(none, 3, 15, lengths);
  EXPECT_EQ(std::vector<int>(lengths, lengths + 3), (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace quiltora::cli
