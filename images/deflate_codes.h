// The codes of a deflate block: Huffman code lengths of limited length from
// the symbols' counts, their canonical codes, the fixed codes, and a block's
// own codes as its header describes them.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace quiltora::cli {

// Literals and lengths (with the two symbols never used), distances, and
// the code lengths' own code.
inline constexpr int LITLEN_SYMBOLS = 288, DIST_SYMBOLS = 30, CODELEN_SYMBOLS = 19;
inline constexpr int MAX_SYMBOLS = LITLEN_SYMBOLS;
inline constexpr int END_OF_BLOCK = 256;

// Code lengths of at most `limit` bits for the n symbols' counts (n at most
// MAX_SYMBOLS), 0 for the unused; a complete code when two or more are
// used, a length of 1 when one is. Ties between equal counts go by symbol,
// so the same counts always give the same code.
void codeLengths(const uint32_t* count, int n, int limit, uint8_t* lengths);

// The canonical codes of the lengths (at most 15 bits), each bit-reversed:
// deflate sends a code's first bit first, and bits go out from the low end.
void canonicalCodes(const uint8_t* lengths, int n, uint16_t* codes);

// A block's codes: each symbol's code and its length in bits.
struct DeflateCode {
  std::array<uint16_t, LITLEN_SYMBOLS> litlen{};
  std::array<uint8_t, LITLEN_SYMBOLS> litlenBits{};
  std::array<uint16_t, DIST_SYMBOLS> dist{};
  std::array<uint8_t, DIST_SYMBOLS> distBits{};
};

// The fixed codes (a block of type 1).
DeflateCode makeFixedCode();

// The order the code-length code's lengths are sent in, and the extra bits
// of its symbols.
inline constexpr std::array<uint8_t, CODELEN_SYMBOLS> CODELEN_ORDER{16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
inline constexpr std::array<uint8_t, CODELEN_SYMBOLS> CODELEN_EXTRA{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 7};

// A block's own codes (a block of type 2), as its header sends them.
struct DynamicHeader {
  DeflateCode code;
  int litlenCount = 0, distCount = 0, codelenCount = 0;  // the lengths sent of each code
  std::array<uint8_t, CODELEN_SYMBOLS> codelenBits{};
  std::array<uint16_t, CODELEN_SYMBOLS> codelen{};
  // The lengths run-length coded: each symbol and its extra bits' value.
  std::vector<std::pair<uint8_t, uint8_t>> runs;
  uint64_t bits = 0;  // the header's size after the block's first three bits
};

// The codes for a block's counts of literals and lengths (the end of the
// block counted) and of distances, each complete, and the header that
// describes them.
void makeHeader(const std::array<uint32_t, LITLEN_SYMBOLS>& litlenCount,
                const std::array<uint32_t, DIST_SYMBOLS>& distCount, DynamicHeader& header);

}  // namespace quiltora::cli
