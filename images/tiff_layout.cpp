/*
 * Parses the first image directory of a TIFF with a reader of its own, apart from libtiff, for
 * three things: the photometric value, the colour map and the furthest byte any strip or tile
 * reaches. A malformed entry, an unknown value type or a read outside the file gives nothing
 * rather than a partial layout. Counts are capped before anything is allocated.
 */
#include "images/tiff_layout.h"

#include <algorithm>
#include <fstream>
#include <limits>

namespace quiltora::cli {

namespace {

constexpr uint16_t TAG_PHOTOMETRIC = 262, TAG_STRIP_OFFSETS = 273, TAG_STRIP_BYTES = 279, TAG_COLOUR_MAP = 320, TAG_TILE_OFFSETS = 324,
                   TAG_TILE_BYTES = 325;
// More entries than any real strip or tile table is refused rather than read.
constexpr uint64_t MAX_VALUES = uint64_t{1} << 24;

class File {
 public:
  // When the file cannot be opened the size stays 0, so every later bytes() call fails.
  explicit File(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    size_ = in_ ? static_cast<uint64_t>(in_.tellg()) : 0;
  }
  uint64_t size() const { return size_; }
  bool bytes(uint64_t at, void* into, size_t n) {
    // Written as a subtraction so a huge offset cannot wrap past the check, as at + n could.
    if (at > size_ || size_ - at < n) return false;
    in_.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in_.read(static_cast<char*>(into), static_cast<std::streamsize>(n)));
  }
  // An unsigned value of `n` bytes (1, 2, 4 or 8) in the file's byte order.
  std::optional<uint64_t> value(uint64_t at, size_t n) {
    unsigned char b[8];
    if (!bytes(at, b, n)) return std::nullopt;
    uint64_t v = 0;
    // 0x2A 0x00 little-endian gives 42; big-endian, 0x00 0x2A is read from its last byte first,
    // also giving 42.
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b[bigEndian ? n - 1 - i : i]} << (8 * i);
    return v;
  }
  bool bigEndian = false;

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// The size in bytes of the integer types a table may have: BYTE, SHORT, LONG, LONG8.
size_t integerSize(uint16_t type) {
  switch (type) {
    case 1: return 1;
    case 3: return 2;
    case 4: return 4;
    case 16: return 8;
    default: return 0;
  }
}

}  // namespace

std::optional<TiffLayout> readTiffLayout(const std::filesystem::path& path) {
  File f(path);
  unsigned char head[4];
  if (!f.bytes(0, head, 4)) return std::nullopt;
  if (head[0] == 'I' && head[1] == 'I') f.bigEndian = false;
  else if (head[0] == 'M' && head[1] == 'M') f.bigEndian = true;
  else return std::nullopt;
  // 42 marks classic TIFF and 43 BigTIFF; anything else is refused.
  const auto version = f.value(2, 2);
  const bool big = version == 43u;
  if (!big && version != 42u) return std::nullopt;
  // Classic: 2-byte entry count, 12-byte entries with a 4-byte value field;
  // big: 8-byte count, 20-byte entries with an 8-byte value field.
  const size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, fieldBytes = big ? 8 : 4;
  // The first directory's offset sits at byte 4 (4 bytes) in classic TIFF and at byte 8 (8 bytes)
  // in BigTIFF.
  const auto ifd = f.value(big ? 8 : 4, big ? 8 : 4);
  if (!ifd) return std::nullopt;
  const auto entries = f.value(*ifd, countBytes);
  if (!entries || *entries > 4096) return std::nullopt;

  TiffLayout layout;
  layout.fileBytes = f.size();
  std::vector<uint64_t> offsets, counts;
  // Only this first directory is read; its link to a next one is never followed.
  for (uint64_t e = 0; e < *entries; ++e) {
    const uint64_t at = *ifd + countBytes + e * entryBytes;
    const auto tag = f.value(at, 2), type = f.value(at + 2, 2), n = f.value(at + 4, big ? 8 : 4);
    if (!tag || !type || !n) return std::nullopt;
    if (*tag != TAG_PHOTOMETRIC && *tag != TAG_STRIP_OFFSETS && *tag != TAG_STRIP_BYTES && *tag != TAG_TILE_OFFSETS && *tag != TAG_TILE_BYTES &&
        *tag != TAG_COLOUR_MAP)
      continue;
    // A non-integer type on a wanted tag refuses the whole layout, not just that tag.
    const size_t size = integerSize(static_cast<uint16_t>(*type));
    if (size == 0 || *n > MAX_VALUES) return std::nullopt;
    // Values that fit in the entry's field are kept there; others elsewhere.
    uint64_t where = at + 4 + (big ? 8 : 4);
    // In classic TIFF three SHORTs (6 bytes) exceed the 4-byte field, so the field holds a
    // pointer; two (4 bytes) sit inline. With n at most 2^24 and size at most 8, the product
    // cannot overflow.
    if (*n * size > fieldBytes) {
      const auto pointer = f.value(where, fieldBytes);
      if (!pointer) return std::nullopt;
      where = *pointer;
    }
    // Divides rather than multiplies so the bound cannot overflow.
    if (where > f.size() || (f.size() - where) / size < *n) return std::nullopt;
    std::vector<uint64_t> values(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      const auto v = f.value(where + i * size, size);
      if (!v) return std::nullopt;
      values[static_cast<size_t>(i)] = *v;
    }
    // A tag given twice keeps its later values.
    if (*tag == TAG_STRIP_OFFSETS || *tag == TAG_TILE_OFFSETS) offsets = std::move(values);
    else if (*tag == TAG_STRIP_BYTES || *tag == TAG_TILE_BYTES) counts = std::move(values);
    else if (*tag == TAG_PHOTOMETRIC) layout.photometric = values.empty() ? 0 : static_cast<uint16_t>(values[0]);
    else layout.colourMap.assign(values.begin(), values.end());
  }
  // Offsets are paired with counts up to the shorter table, and empty ones are skipped. A sum that
  // would overflow becomes the largest value, so it still reads as past the end. Offset 100 and
  // count 50 give 150, which exceeds a 120-byte file.
  for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
    if (counts[i] > 0)
      layout.dataEnd = std::max(layout.dataEnd, counts[i] > std::numeric_limits<uint64_t>::max() - offsets[i]
                                                    ? std::numeric_limits<uint64_t>::max()
                                                    : offsets[i] + counts[i]);
  return layout;
}

}  // namespace quiltora::cli
