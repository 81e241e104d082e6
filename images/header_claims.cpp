#include "images/header_claims.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "values/errors.h"
#include "images/raster.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// A JPEG's frame header claims a size; Huffman-coded data holds at least one
// bit for each 8x8 block of every component it codes (the block's first
// coefficient), so a file far smaller than the blocks of its smallest
// component is cut short or lying. The decoder of a progressive file makes
// the whole image's coefficients before it meets the missing data, so this
// is checked from the headers first (arithmetic-coded files can be smaller:
// they are left to the decoder). The segments before the frame header are
// skipped by their lengths; the data itself is not scanned.
std::string jpegClaimBeyondFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto fileBytes = static_cast<uint64_t>(in.tellg());
  uint64_t at = 2;
  auto byteAt = [&](uint64_t where) {
    in.seekg(static_cast<std::streamoff>(where));
    const int c = in.get();
    return c == EOF ? -1 : c;
  };
  if (byteAt(0) != 0xFF || byteAt(1) != 0xD8) return {};
  while (at + 4 <= fileBytes) {
    if (byteAt(at) != 0xFF) return {};
    const int marker = byteAt(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const uint64_t length = static_cast<uint64_t>(byteAt(at + 2)) << 8 | static_cast<uint64_t>(byteAt(at + 3));
    const bool huffmanFrame = marker >= 0xC0 && marker <= 0xC3;
    if (marker == 0xDA || marker == 0xD9 || (marker >= 0xC5 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC))
      return {};  // data before a frame header, or a frame the check does not cover
    if (!huffmanFrame) {
      at += 2 + length;
      continue;
    }
    const uint64_t height = static_cast<uint64_t>(byteAt(at + 5)) << 8 | static_cast<uint64_t>(byteAt(at + 6));
    const uint64_t width = static_cast<uint64_t>(byteAt(at + 7)) << 8 | static_cast<uint64_t>(byteAt(at + 8));
    const int components = byteAt(at + 9);
    if (height == 0 || width == 0 || components < 1) return {};
    int hMax = 1, vMax = 1;
    std::vector<std::pair<int, int>> sampling;
    for (int c = 0; c < components; ++c) {
      const int factors = byteAt(at + 11 + 3 * static_cast<uint64_t>(c));
      if (factors < 0) return {};
      sampling.emplace_back(std::max(1, factors >> 4), std::max(1, factors & 15));
      hMax = std::max(hMax, sampling.back().first);
      vMax = std::max(vMax, sampling.back().second);
    }
    uint64_t fewest = UINT64_MAX;
    for (const auto& [h, v] : sampling) {
      // The component's size in 8x8 blocks, its sampling against the largest.
      const uint64_t across = 8 * static_cast<uint64_t>(hMax), down = 8 * static_cast<uint64_t>(vMax);
      const uint64_t columns = (width * static_cast<uint64_t>(h) + across - 1) / across;
      const uint64_t rows = (height * static_cast<uint64_t>(v) + down - 1) / down;
      fewest = std::min(fewest, columns * rows);
    }
    const uint64_t least = fewest / 8;
    if (fileBytes < at + least)
      return "the file is cut short (its header claims " + std::to_string(width) + "x" + std::to_string(height) +
             ", which takes at least " + std::to_string(least) + " bytes of data; the file has " +
             std::to_string(fileBytes) + ")";
    return {};
  }
  return {};
}

// The bytes from `at` on that the file holds, at most `count`.
std::string bytesAt(std::ifstream& in, uint64_t at, size_t count) {
  std::string data(count, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  in.read(data.data(), static_cast<std::streamsize>(count));
  data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return data;
}

uint32_t little(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

uint32_t big(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The image limit, and the reader's own budget.
void claimedSize(int64_t width, int64_t height, int64_t maxPixels, const std::string& name,
                 PixelDepth depth = DEPTH_8) {
  checkImageSize(width, height, depth, name);
  checkPixelBudget(width, height, maxPixels, name);
}

std::string cutShort(const std::string& claim, uint64_t fileBytes) {
  return "the file is cut short (its header claims " + claim + "; the file has " + std::to_string(fileBytes) +
         " bytes)";
}

// DPX: a generic header of 768 bytes then the image header: a user data
// block (after the 2048 bytes of both headers) and each image element's data
// at its offset. The data's least size counts one component a pixel.
std::string dpxClaim(const std::string& head, uint64_t fileBytes, const std::string& name, int64_t maxPixels) {
  if (head.size() < 780 + 72) return {};
  const bool bigEndian = head.compare(0, 4, "SDPX") == 0;
  auto u32 = [&](size_t at) { return bigEndian ? big(head, at, 4) : little(head, at, 4); };
  auto u16 = [&](size_t at) { return bigEndian ? big(head, at, 2) : little(head, at, 2); };
  const uint64_t user = u32(32);
  if (user != 0 && user != 0xFFFFFFFFu && 2048 + user > fileBytes)
    return cutShort(std::to_string(user) + " bytes of user data", fileBytes);
  const uint64_t width = u32(772), height = u32(776);
  claimedSize(static_cast<int64_t>(width), static_cast<int64_t>(height), maxPixels, name);
  const uint32_t elements = std::min<uint32_t>(u16(770), 8);
  for (uint32_t e = 0; e < elements; ++e) {
    const size_t at = 780 + 72 * static_cast<size_t>(e);
    if (at + 72 > head.size()) break;
    const uint64_t bits = static_cast<unsigned char>(head[at + 23]);
    const uint32_t encoding = u16(at + 26);
    uint64_t offset = u32(at + 28);
    if (offset == 0xFFFFFFFFu || offset == 0) offset = u32(4);
    const uint64_t least = (width * height * std::max<uint64_t>(bits, 1) + 7) / 8;
    if (encoding == 0 && offset + least > fileBytes)
      return cutShort(std::to_string(width) + "x" + std::to_string(height) + " pixels of " + std::to_string(bits) +
                          " bits from byte " + std::to_string(offset),
                      fileBytes);
  }
  return {};
}

// WebP: the RIFF container's size, and the canvas of its first chunk (the
// extended header's, or the lossy or lossless bitstream's own).
std::string webpClaim(const std::string& head, uint64_t fileBytes, const std::string& name, int64_t maxPixels) {
  if (head.size() < 30) return {};
  const uint64_t riff = uint64_t{little(head, 4, 4)} + 8;
  if (riff > fileBytes) return cutShort(std::to_string(riff) + " bytes", fileBytes);
  uint64_t width = 0, height = 0;
  if (head.compare(12, 4, "VP8X") == 0) {
    width = uint64_t{little(head, 24, 3)} + 1;
    height = uint64_t{little(head, 27, 3)} + 1;
  } else if (head.compare(12, 4, "VP8L") == 0 && static_cast<unsigned char>(head[20]) == 0x2F) {
    const uint32_t bits = little(head, 21, 4);
    width = (bits & 0x3FFF) + 1;
    height = (bits >> 14 & 0x3FFF) + 1;
  } else if (head.compare(12, 4, "VP8 ") == 0 && head.compare(23, 3, "\x9D\x01\x2A") == 0) {
    width = little(head, 26, 2) & 0x3FFF;
    height = little(head, 28, 2) & 0x3FFF;
  } else {
    return {};
  }
  claimedSize(static_cast<int64_t>(width), static_cast<int64_t>(height), maxPixels, name);
  return {};
}

// EXR: the first header's data and display windows (box2i attributes),
// before the library makes its table of where each block of rows lies,
// one entry a block of the data window. Attributes are a name, a type, a
// size and the value; the header ends with an empty name. Float, as the
// reader makes it.
void exrClaim(const std::string& head, const std::string& name, int64_t maxPixels) {
  size_t at = 8;  // past the magic number and the version
  while (at < head.size()) {
    const size_t nameEnd = head.find('\0', at);
    if (nameEnd == std::string::npos || nameEnd == at) return;  // the end, or beyond what was read
    const size_t typeEnd = head.find('\0', nameEnd + 1);
    if (typeEnd == std::string::npos || typeEnd + 5 > head.size()) return;
    const uint64_t size = little(head, typeEnd + 1, 4);
    const size_t value = typeEnd + 5;
    const std::string_view attribute(head.data() + at, nameEnd - at), type(head.data() + nameEnd + 1, typeEnd - nameEnd - 1);
    if ((attribute == "dataWindow" || attribute == "displayWindow") && type == "box2i" && size == 16 &&
        value + 16 <= head.size()) {
      auto corner = [&](size_t offset) { return int64_t{static_cast<int32_t>(little(head, value + offset, 4))}; };
      claimedSize(corner(8) - corner(0) + 1, corner(12) - corner(4) + 1, maxPixels, name, DEPTH_FLOAT);
    }
    at = value + size;
  }
}

}  // namespace

void checkHeaderClaims(const fs::path& file, const std::string& name, int64_t maxPixels) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const auto fileBytes = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::string head = bytesAt(in, 0, 2048);
  std::string claim;
  auto starts = [&](const char* magic) { return head.compare(0, std::strlen(magic), magic) == 0; };
  if (starts("SDPX") || starts("XPDS")) claim = dpxClaim(head, fileBytes, name, maxPixels);
  else if (starts("RIFF") && head.size() >= 12 && head.compare(8, 4, "WEBP") == 0) claim = webpClaim(head, fileBytes, name, maxPixels);
  // GIF: the logical screen, which the reader makes whole as it opens.
  else if ((starts("GIF87a") || starts("GIF89a")) && head.size() >= 10 && little(head, 6, 2) && little(head, 8, 2))
    claimedSize(little(head, 6, 2), little(head, 8, 2), maxPixels, name);
  else if (starts("\x76\x2F\x31\x01")) exrClaim(bytesAt(in, 0, size_t{1} << 16), name, maxPixels);
  // A file that begins as a JPEG is read as one, whatever its name.
  else if (starts("\xFF\xD8")) claim = jpegClaimBeyondFile(file);
  if (!claim.empty()) throw Failure("cannot read " + name + ": " + claim);
}

}  // namespace quiltora::cli
