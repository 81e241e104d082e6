// The fastest PNG level's compressor: the image's rows (each its filter
// byte, then its pixels) as one zlib stream, matched a pixel at a time.
//
// A rendered frame is runs of one colour, colours met a few pixels or a row
// before, and slow gradients; matching whole 4-byte units at pixel
// boundaries (the pixel before, the last pixel of the same colour, the one
// above) finds nearly everything a byte-by-byte search finds, at a quarter
// of the positions. Each block of the stream is written the smallest of
// three ways (its own Huffman codes, the fixed ones, or stored), so no input
// grows by more than a few bytes in 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiltora::cli {

// The most bytes pixelDeflate writes for `size` bytes of rows.
size_t pixelDeflateBound(size_t size);

// Compresses `size` bytes of rows, `stride` bytes each (the filter byte and
// the row's pixels), into `out`, which holds at least
// pixelDeflateBound(size) bytes; `unit` is the pixel's size in bytes (4 or
// 8: matches are sought at its multiples). Returns the stream's length. The
// same rows give the same bytes on every machine.
size_t pixelDeflate(const uint8_t* rows, size_t size, size_t stride, size_t unit, uint8_t* out);

}  // namespace quiltora::cli
