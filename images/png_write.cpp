// PNG written by the command itself: the chunks are simple enough to lay
// down by hand, and doing so lets the pixels be compressed in one call (at
// the fastest level by our own pixel matcher, png_deflate.h, else by
// libdeflate: several times zlib's speed for files no larger), where a
// general PNG library streams everything through zlib and spends as long
// again choosing a filter for every row.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "values/errors.h"
#include "images/file_rows.h"
#include "images/png_deflate.h"
#include "images/png_file.h"
#include "offline/image_ops.h"

namespace quiltora::cli {

namespace {

constexpr std::array<unsigned char, 8> SIGNATURE{137, 80, 78, 71, 13, 10, 26, 10};
// Filtered pixels up to this size are compressed whole, in one call (a
// 1920x1080 frame in 16 bits, a 3840x2160 one in 8); larger ones as a
// stream, so a 4K 16-bit frame is not held twice more while it is written.
constexpr size_t WHOLE_BYTES = size_t{48} << 20;
// The level whose rows are compressed by pixelDeflate: matches sought a
// pixel at a time find nearly all a byte-by-byte search does in a rendered
// frame, in about half libdeflate's fastest time.
constexpr int PIXEL_MATCH_LEVEL = 1;
// The compressed pixels go out in IDAT chunks of at most this size.
constexpr size_t IDAT_BYTES = size_t{1} << 20;

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The file's bytes to the sink, a chunk at a time.
class Chunks {
 public:
  Chunks(const std::function<bool(const unsigned char*, size_t)>& sink, const std::string& name)
      : sink_(sink), name_(name) {}

  void give(const unsigned char* data, size_t size) {
    if (!sink_(data, size)) throw Failure("cannot write " + name_ + ": the encoded file could not be kept");
  }

  void chunk(const char (&type)[5], const unsigned char* data, size_t size) {
    unsigned char head[8];
    put32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size > 0) crc = libdeflate_crc32(crc, data, size);
    unsigned char tail[4];
    put32(tail, crc);
    give(head, sizeof head);
    if (size > 0) give(data, size);
    give(tail, sizeof tail);
  }

  void idat(const unsigned char* data, size_t size) {
    for (size_t at = 0; at < size; at += IDAT_BYTES) chunk("IDAT", data + at, std::min(IDAT_BYTES, size - at));
  }

 private:
  const std::function<bool(const unsigned char*, size_t)>& sink_;
  const std::string& name_;
};

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One row through one of the five filters: its type byte, then n bytes.
// `prev` is the row above as stored (zeros above the first).
void filterRow(uint8_t type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  *out++ = type;
  switch (type) {
    case 0:
      std::memcpy(out, cur, n);
      break;
    case 1:
      std::memcpy(out, cur, std::min(bpp, n));
      for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? cur[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(cur[i] - ((left + prev[i]) >> 1));
      }
      break;
    default:
      for (size_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? cur[i - bpp] : 0, upLeft = i >= bpp ? prev[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(cur[i] - paeth(left, prev[i], upLeft));
      }
  }
}

// The row's bytes read as signed differences, summed whole: the smaller,
// the better the filter is likely to compress.
uint64_t spread(const uint8_t* filtered, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += filtered[i] < 128 ? filtered[i] : 256 - filtered[i];
  return sum;
}

// Rows filtered as the level asks: below ADAPTIVE_LEVEL none (the fast
// levels, and what suits a rendered pattern best), at it and above the
// filter whose differences are smallest, row by row (what suits photographs).
class Filter {
 public:
  static constexpr int ADAPTIVE_LEVEL = 6;

  Filter(size_t rowBytes, size_t bpp, int level)
      : n_(rowBytes), bpp_(bpp), adaptive_(level >= ADAPTIVE_LEVEL), prev_(adaptive_ ? rowBytes : 0, 0),
        trial_(adaptive_ ? rowBytes + 1 : 0) {}

  // Writes the filtered row (n + 1 bytes) to out.
  void row(const uint8_t* cur, uint8_t* out) {
    if (!adaptive_) {
      filterRow(0, cur, nullptr, n_, bpp_, out);
      return;
    }
    uint64_t best = 0;
    for (uint8_t type = 0; type < 5; ++type) {
      uint8_t* into = type == 0 ? out : trial_.data();
      filterRow(type, cur, prev_.data(), n_, bpp_, into);
      const uint64_t s = spread(into + 1, n_);
      if (type == 0 || s < best) {
        best = s;
        if (type != 0) std::memcpy(out, trial_.data(), n_ + 1);
      }
    }
    std::memcpy(prev_.data(), cur, n_);
  }

 private:
  size_t n_, bpp_;
  bool adaptive_;
  std::vector<uint8_t> prev_, trial_;
};

// Compressed as a zlib stream a row at a time, for images too large to hold
// twice; the stream's output goes out in IDAT chunks as it fills them.
class Stream {
 public:
  Stream(int level, Chunks& out, const std::string& name) : out_(out), buffer_(IDAT_BYTES), name_(name) {
    if (deflateInit(&z_, level) != Z_OK) throw Failure("cannot write " + name + ": out of memory");
    z_.next_out = buffer_.data();
    z_.avail_out = static_cast<uInt>(buffer_.size());
  }
  ~Stream() { deflateEnd(&z_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void add(const uint8_t* data, size_t size, bool last) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      const int status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) throw Failure("cannot write " + name_ + ": the compressor failed");
      if (z_.avail_out == 0 || (last && status == Z_STREAM_END)) {
        out_.idat(buffer_.data(), buffer_.size() - z_.avail_out);
        z_.next_out = buffer_.data();
        z_.avail_out = static_cast<uInt>(buffer_.size());
      }
      if (last ? status == Z_STREAM_END : z_.avail_in == 0) return;
    }
  }

 private:
  z_stream z_{};
  Chunks& out_;
  std::vector<uint8_t> buffer_;
  const std::string& name_;
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Bytes left as they are made: every one is written before it is read, and
// the pages of a compressor's worst case that it never reaches are never
// touched (a vector would clear them all first). Large ones are pixel blocks,
// on large pages where the system has them.
struct Bytes {
  struct Free {
    size_t bytes;
    void operator()(uint8_t* block) const { offline::freePixelBlock(block, bytes); }
  };
  std::unique_ptr<uint8_t[], Free> data{nullptr, Free{0}};
  size_t size = 0;
  Bytes() = default;
  explicit Bytes(size_t n) : data(static_cast<uint8_t*>(offline::allocatePixelBlock(n)), Free{n}), size(n) {
    if (data == nullptr) throw std::bad_alloc();
  }
};

// A row of 8-bit pixels (alpha, red, green, blue) as the file's red, green,
// blue and alpha bytes.
void rgbaOf(const Pixel8* row, int32_t width, uint8_t* out) {
  static_assert(sizeof(Pixel8) == 4 && offsetof(Pixel8, alpha) == 0 && offsetof(Pixel8, blue) == 3);
  for (int32_t x = 0; x < width; ++x, out += 4) {
    uint32_t v;
    std::memcpy(&v, row + x, 4);
    if constexpr (std::endian::native == std::endian::little) {
      v = std::rotr(v, 8);  // a r g b in memory: r g b a
    } else {
      v = std::rotl(v, 8);
    }
    std::memcpy(out, &v, 4);
  }
}

// The filtered rows as one zlib stream, in one call; `rows` is given back
// once they are compressed.
Bytes compressWhole(libdeflate_compressor* compressor, Bytes& rows, const std::string& name) {
  Bytes packed(libdeflate_zlib_compress_bound(compressor, rows.size));
  packed.size = libdeflate_zlib_compress(compressor, rows.data.get(), rows.size, packed.data.get(), packed.size);
  if (packed.size == 0) throw Failure("cannot write " + name + ": the compressor failed");
  rows = Bytes();
  return packed;
}

}  // namespace

void encodePng(const Image& image, FileType type, std::optional<int> compression, int32_t originX, int32_t originY,
               const std::function<bool(const unsigned char*, size_t)>& sink, const std::string& name) {
  const int level = std::clamp(compression.value_or(DEFAULT_PNG_COMPRESSION), 0, 9);
  const int bitDepth = type == FileType::U8 ? 8 : 16;
  const size_t bpp = static_cast<size_t>(bitDepth / 2);  // four channels
  const size_t rowBytes = static_cast<size_t>(image.width) * bpp;
  const size_t filteredBytes = (rowBytes + 1) * static_cast<size_t>(image.height);

  Chunks out(sink, name);
  out.give(SIGNATURE.data(), SIGNATURE.size());
  unsigned char header[13];
  put32(header, static_cast<uint32_t>(image.width));
  put32(header + 4, static_cast<uint32_t>(image.height));
  header[8] = static_cast<unsigned char>(bitDepth);
  header[9] = 6;                               // red, green, blue and alpha
  header[10] = header[11] = header[12] = 0;    // deflate, the five filters, no interlacing
  out.chunk("IHDR", header, sizeof header);
  if (originX != 0 || originY != 0) {
    unsigned char offset[9];
    put32(offset, static_cast<uint32_t>(originX));
    put32(offset + 4, static_cast<uint32_t>(originY));
    offset[8] = 0;  // in pixels
    out.chunk("oFFs", offset, sizeof offset);
  }

  Filter filter(rowBytes, bpp, level);
  const bool whole = filteredBytes <= WHOLE_BYTES;
  Bytes filtered(whole ? filteredBytes : rowBytes + 1);
  // At the levels that choose filters, the rows are kept unfiltered too and
  // the smaller file wins: a rendered pattern's flat colours and hard edges
  // often compress best unfiltered, which the choice row by row misses.
  const bool plainToo = whole && level >= Filter::ADAPTIVE_LEVEL;
  Bytes plain(plainToo ? filteredBytes : 0);
  std::optional<Stream> stream;
  if (!whole) stream.emplace(level, out, name);
  std::vector<uint8_t> bigEndian(bitDepth == 16 ? rowBytes : 0);
  int32_t done = 0;
  if (image.depth == DEPTH_8 && bitDepth == 8 && whole && level < Filter::ADAPTIVE_LEVEL) {
    // The default output's own way: each 8-bit row, unfiltered, straight
    // from the frame into its place.
    for (int32_t y = 0; y < image.height; ++y) {
      uint8_t* into = filtered.data.get() + static_cast<size_t>(y) * (rowBytes + 1);
      *into++ = 0;
      rgbaOf(image.row<const Pixel8>(y), image.width, into);
    }
  } else {
    encodeImageRows(image, bitDepth == 8 ? FileType::U8 : FileType::U16, false, 4, 0,
                  [&](const auto* rows, int32_t, int32_t count) {
                    for (int32_t y = 0; y < count; ++y, ++done) {
                      const auto* row = rows + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 4;
                      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
                      if constexpr (sizeof(*row) == 2) {
                        // 16-bit samples are stored most significant byte first.
                        for (size_t i = 0; i < rowBytes / 2; ++i) {
                          bigEndian[2 * i] = static_cast<uint8_t>(row[i] >> 8);
                          bigEndian[2 * i + 1] = static_cast<uint8_t>(row[i]);
                        }
                        bytes = bigEndian.data();
                      }
                      const size_t at = whole ? static_cast<size_t>(done) * (rowBytes + 1) : 0;
                      filter.row(bytes, filtered.data.get() + at);
                      if (plainToo) filterRow(0, bytes, nullptr, rowBytes, bpp, plain.data.get() + at);
                      if (!whole) stream->add(filtered.data.get(), rowBytes + 1, done + 1 == image.height);
                    }
                  });
  }
  if (whole && level == PIXEL_MATCH_LEVEL) {
    Bytes packed(pixelDeflateBound(filtered.size));
    packed.size = pixelDeflate(filtered.data.get(), filtered.size, rowBytes + 1, bpp, packed.data.get());
    filtered = Bytes();
    out.idat(packed.data.get(), packed.size);
  } else if (whole) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(level));
    if (!compressor) throw Failure("cannot write " + name + ": out of memory");
    Bytes packed = compressWhole(compressor.get(), filtered, name);
    if (plainToo) {
      Bytes packedPlain = compressWhole(compressor.get(), plain, name);
      if (packedPlain.size <= packed.size) packed = std::move(packedPlain);
    }
    out.idat(packed.data.get(), packed.size);
  } else if (image.height == 0) {
    stream->add(nullptr, 0, true);
  }
  out.chunk("IEND", nullptr, 0);
}

}  // namespace quiltora::cli
