// A deflate compressor for rows of pixels (png_deflate.h). Matches are
// sought at 4-byte steps from each row's first pixel: the pixel before (a
// run), the last place the same 4 bytes were seen (one hash table, one
// entry a slot), and the same place a row up; the longest wins, cut to
// whole 4-byte steps so the next search starts on a pixel again. What no
// match covers goes out as literals. Each block of tokens is then written
// with the smallest of its own Huffman codes, the fixed codes, or none.
#include "images/png_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "images/deflate_codes.h"

namespace quiltora::cli {

namespace {

constexpr size_t WINDOW = 32768;
constexpr uint32_t MAX_MATCH = 258;
constexpr int HASH_BITS = 15;
// Tokens gathered before a block is written (at the end of a row): blocks
// this size follow the image's changing colours while their code tables
// (about a hundred bytes) stay a small part of them.
constexpr size_t BLOCK_TOKENS = size_t{1} << 16;
constexpr size_t STORED_MAX = 65535;

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// How many of the bytes at a and b are equal, up to `most`.
inline uint32_t sameBytes(const uint8_t* a, const uint8_t* b, uint32_t most) {
  uint32_t n = 0;
  while (n + 8 <= most) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      const uint64_t d = x ^ y;
      if constexpr (std::endian::native == std::endian::little) return n + static_cast<uint32_t>(std::countr_zero(d)) / 8;
      else return n + static_cast<uint32_t>(std::countl_zero(d)) / 8;
    }
    n += 8;
  }
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

struct LengthCode {
  uint16_t symbol;
  uint8_t bits;
  uint8_t extra;
};

// Match lengths 3..258 as their symbols and extra bits.
constexpr std::array<LengthCode, MAX_MATCH + 1> LENGTH_CODES = [] {
  std::array<LengthCode, MAX_MATCH + 1> table{};
  for (uint32_t len = 3; len <= MAX_MATCH; ++len) {
    const uint32_t v = len - 3;
    if (len == MAX_MATCH) {
      table[len] = {285, 0, 0};
    } else if (v < 8) {
      table[len] = {static_cast<uint16_t>(257 + v), 0, 0};
    } else {
      const int top = 31 - std::countl_zero(v);
      table[len] = {static_cast<uint16_t>(257 + 4 * (top - 1) + ((v >> (top - 2)) & 3)),
                    static_cast<uint8_t>(top - 2), static_cast<uint8_t>(v & ((1u << (top - 2)) - 1))};
    }
  }
  return table;
}();

// Extra bits of each length and distance symbol.
constexpr std::array<uint8_t, LITLEN_SYMBOLS> LENGTH_EXTRA = [] {
  std::array<uint8_t, LITLEN_SYMBOLS> bits{};
  for (uint32_t len = 3; len <= MAX_MATCH; ++len) bits[LENGTH_CODES[len].symbol] = LENGTH_CODES[len].bits;
  return bits;
}();
constexpr std::array<uint8_t, DIST_SYMBOLS> DIST_EXTRA = [] {
  std::array<uint8_t, DIST_SYMBOLS> bits{};
  for (int code = 4; code < DIST_SYMBOLS; ++code) bits[code] = static_cast<uint8_t>(code / 2 - 1);
  return bits;
}();

// Distances' symbols: those of the first 256 one by one, the rest by
// 128s (a symbol above 15 covers a multiple of 128), as distance - 1.
constexpr std::array<uint8_t, 512> DIST_SYMBOL = [] {
  auto symbolOf = [](uint32_t v) -> uint8_t {
    if (v < 4) return static_cast<uint8_t>(v);
    const int top = 31 - std::countl_zero(v);
    return static_cast<uint8_t>(2 * top + ((v >> (top - 1)) & 1));
  };
  std::array<uint8_t, 512> table{};
  for (uint32_t v = 0; v < 256; ++v) table[v] = symbolOf(v);
  for (uint32_t k = 2; k < 256; ++k) table[256 + k] = symbolOf(k << 7);
  return table;
}();
// The first distance - 1 of each symbol.
constexpr std::array<uint16_t, DIST_SYMBOLS> DIST_BASE = [] {
  std::array<uint16_t, DIST_SYMBOLS> base{};
  for (int s = 0; s < DIST_SYMBOLS; ++s)
    base[static_cast<size_t>(s)] = static_cast<uint16_t>(s < 4 ? s : (2 | (s & 1)) << (s / 2 - 1));
  return base;
}();
uint32_t distSymbol(uint32_t v) { return v < 256 ? DIST_SYMBOL[v] : DIST_SYMBOL[256 + (v >> 7)]; }

// Bits to the output from the low end of each byte. Every put writes eight
// bytes and keeps fewer than eight bits pending, so the output needs eight
// bytes to spare at its end.
class BitOut {
 public:
  explicit BitOut(uint8_t* out) : at_(out) {}

  // `bits` holds at most `count` (up to 56) bits.
  void put(uint64_t bits, unsigned count) {
    pending_ |= bits << filled_;
    filled_ += count;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at_, &pending_, 8);
    } else {
      for (int i = 0; i < 8; ++i) at_[i] = static_cast<uint8_t>(pending_ >> (8 * i));
    }
    const unsigned whole = filled_ >> 3;
    at_ += whole;
    pending_ >>= whole * 8;  // at most 63 bits were pending: whole is at most 7
    filled_ &= 7;
  }

  // Pads to a whole byte and writes out what is pending.
  void align() {
    if (filled_ > 0) *at_++ = static_cast<uint8_t>(pending_);
    pending_ = 0;
    filled_ = 0;
  }

  // Bytes as they are, after align().
  void bytes(const uint8_t* data, size_t size) {
    if (size > 0) std::memcpy(at_, data, size);
    at_ += size;
  }

  uint8_t* end() const { return at_; }

 private:
  uint8_t* at_;
  uint64_t pending_ = 0;
  unsigned filled_ = 0;
};

// The bits a block's tokens take in a code.
uint64_t tokenBits(const DeflateCode& code, const std::array<uint32_t, LITLEN_SYMBOLS>& litlenCount,
                   const std::array<uint32_t, DIST_SYMBOLS>& distCount) {
  uint64_t bits = 0;
  for (size_t s = 0; s < LITLEN_SYMBOLS; ++s)
    bits += static_cast<uint64_t>(litlenCount[s]) * (code.litlenBits[s] + LENGTH_EXTRA[s]);
  for (size_t s = 0; s < DIST_SYMBOLS; ++s)
    bits += static_cast<uint64_t>(distCount[s]) * (code.distBits[s] + DIST_EXTRA[s]);
  return bits;
}

// Stored blocks' bytes for `size` bytes of input (each block's header,
// padding included, counted as 5 bytes and one more).
uint64_t storedBytes(size_t size) { return size + 6 * std::max<size_t>(1, (size + STORED_MAX - 1) / STORED_MAX); }

// A block's tokens: below 512 a run of that many literals (the bytes are
// the input's own), else a match (the distance above 9 bits of length).
using Token = uint32_t;
constexpr Token MOST_LITERALS = 511;

class Blocks {
 public:
  // Room for BLOCK_TOKENS and one more row of `stride` bytes.
  Blocks(uint8_t* out, size_t stride) : bits_(out), tokens_(BLOCK_TOKENS + stride + 1), fixed_(makeFixedCode()) {
    header_.runs.reserve(2 * (286 + DIST_SYMBOLS));
  }

  void literals(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) ++litlenCount_[bytes[i]];
    addLiterals(n);
  }
  // Four bytes no match covers (a pixel, or half of one).
  void literals4(const uint8_t* bytes) {
    ++litlenCount_[bytes[0]];
    ++litlenCount_[bytes[1]];
    ++litlenCount_[bytes[2]];
    ++litlenCount_[bytes[3]];
    addLiterals(4);
  }
  void addLiterals(uint32_t n) {
    if (count_ > 0 && tokens_[count_ - 1] + n <= MOST_LITERALS) {
      tokens_[count_ - 1] += n;
    } else {
      tokens_[count_++] = n;
    }
  }
  void copy(uint32_t length, uint32_t distance) {
    tokens_[count_++] = distance << 9 | length;
    ++litlenCount_[LENGTH_CODES[length].symbol];
    ++distCount_[distSymbol(distance - 1)];
  }
  size_t tokens() const { return count_; }

  // The tokens so far as one block, whose input is `size` bytes at `input`.
  void write(const uint8_t* input, size_t size, bool last) {
    litlenCount_[END_OF_BLOCK] = 1;
    makeHeader(litlenCount_, distCount_, header_);
    const uint64_t dynamic = 3 + header_.bits + tokenBits(header_.code, litlenCount_, distCount_);
    const uint64_t fixed = 3 + tokenBits(fixed_, litlenCount_, distCount_);
    if (storedBytes(size) * 8 < std::min(dynamic, fixed)) {
      writeStored(input, size, last);
    } else if (fixed <= dynamic) {
      bits_.put(last ? 3 : 2, 3);  // the last block's bit, then type 1
      writeTokens(fixed_, input);
    } else {
      bits_.put(last ? 5 : 4, 3);  // type 2
      bits_.put(static_cast<uint32_t>(header_.litlenCount - 257) | static_cast<uint32_t>(header_.distCount - 1) << 5 |
                    static_cast<uint32_t>(header_.codelenCount - 4) << 10,
                14);
      for (int i = 0; i < header_.codelenCount; ++i)
        bits_.put(header_.codelenBits[CODELEN_ORDER[static_cast<size_t>(i)]], 3);
      for (const auto& [symbol, extra] : header_.runs)
        bits_.put(header_.codelen[symbol] | static_cast<uint32_t>(extra) << header_.codelenBits[symbol],
                  header_.codelenBits[symbol] + CODELEN_EXTRA[symbol]);
      writeTokens(header_.code, input);
    }
    count_ = 0;
    litlenCount_.fill(0);
    distCount_.fill(0);
  }

  uint8_t* finish() {
    bits_.align();
    return bits_.end();
  }

 private:
  void writeTokens(const DeflateCode& code, const uint8_t* input) {
    // The writer's state in registers for the loop: its bytes could alias
    // anything the loop reads.
    BitOut bits = bits_;
    // Each literal's code and, for each length, its symbol's code with the
    // extra bits after it: the value below bit 24, the count above.
    std::array<uint32_t, 256> literal;
    for (size_t b = 0; b < 256; ++b) literal[b] = code.litlen[b] | static_cast<uint32_t>(code.litlenBits[b]) << 24;
    std::array<uint32_t, MAX_MATCH + 1> length{};
    for (uint32_t n = 3; n <= MAX_MATCH; ++n) {
      const LengthCode& l = LENGTH_CODES[n];
      const uint32_t codeBits = code.litlenBits[l.symbol];
      length[n] = (code.litlen[l.symbol] | static_cast<uint32_t>(l.extra) << codeBits) | (codeBits + l.bits) << 24;
    }
    constexpr uint32_t VALUE = (1u << 24) - 1;
    for (size_t i = 0; i < count_; ++i) {
      const Token t = tokens_[i];
      if (t <= MOST_LITERALS) {
        const uint8_t* end = input + t;
        for (; input + 2 <= end; input += 2) {
          const uint32_t a = literal[input[0]], b = literal[input[1]];
          bits.put((a & VALUE) | (b & VALUE) << (a >> 24), (a >> 24) + (b >> 24));
        }
        if (input < end) bits.put(literal[*input] & VALUE, literal[*input] >> 24), ++input;
        continue;
      }
      const uint32_t l = length[t & 511], v = (t >> 9) - 1, s = distSymbol(v);
      const uint64_t distance = code.dist[s] | static_cast<uint64_t>(v - DIST_BASE[s]) << code.distBits[s];
      bits.put((l & VALUE) | distance << (l >> 24), (l >> 24) + code.distBits[s] + DIST_EXTRA[s]);
      input += t & 511;
    }
    bits.put(code.litlen[END_OF_BLOCK], code.litlenBits[END_OF_BLOCK]);
    bits_ = bits;
  }

  void writeStored(const uint8_t* input, size_t size, bool last) {
    size_t at = 0;
    do {
      const size_t n = std::min(size - at, STORED_MAX);
      bits_.put(last && at + n == size ? 1 : 0, 3);  // type 0
      bits_.align();
      const uint8_t lengths[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                                  static_cast<uint8_t>(~n >> 8)};
      bits_.bytes(lengths, 4);
      bits_.bytes(input + at, n);
      at += n;
    } while (at < size);
  }

  BitOut bits_;
  std::vector<Token> tokens_;
  size_t count_ = 0;
  std::array<uint32_t, LITLEN_SYMBOLS> litlenCount_{};
  std::array<uint32_t, DIST_SYMBOLS> distCount_{};
  DeflateCode fixed_;
  DynamicHeader header_;
};

uint32_t slotOf(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - HASH_BITS); }

}  // namespace

size_t pixelDeflateBound(size_t size) {
  // zlib's header and check, every block stored (the most any is written
  // as), blocks ended at most once a row after BLOCK_TOKENS tokens, and the
  // eight bytes every write of bits may reach past the end.
  return 6 + size + 6 * (size / STORED_MAX + size / BLOCK_TOKENS + 2) + 8;
}

size_t pixelDeflate(const uint8_t* rows, size_t size, size_t stride, size_t unit, uint8_t* out) {
  if (stride == 0 || size % stride != 0 || (unit != 4 && unit != 8))
    throw std::invalid_argument("pixelDeflate: rows of whole pixels");
  if (size > (size_t{1} << 31)) throw std::length_error("pixelDeflate: more than 2 GiB of rows");
  out[0] = 0x78;  // deflate, a 32 KiB window
  out[1] = 0x01;  // the fastest level; the check bits make 0x7801 a multiple of 31
  Blocks blocks(out + 2, stride);
  std::vector<uint32_t> seen(size_t{1} << HASH_BITS, 0);  // a position + 1, 0 for none
  const bool above = stride <= WINDOW;
  size_t blockStart = 0;
  for (size_t rowStart = 0; rowStart < size; rowStart += stride) {
    const size_t end = rowStart + stride, first = rowStart + 1;
    blocks.literals(rows + rowStart, 1);
    size_t p = first;
    while (p + 4 <= end) {
      const uint32_t v = load32(rows + p);
      const uint32_t most = static_cast<uint32_t>(std::min<size_t>(end - p, MAX_MATCH)) - 4;
      uint32_t length = 0, distance = 0;
      if (p >= first + unit && load32(rows + p - unit) == v) {
        distance = static_cast<uint32_t>(unit);
        length = 4 + sameBytes(rows + p + 4, rows + p + 4 - unit, most);
      } else {
        uint32_t& slot = seen[slotOf(v)];
        const size_t before = slot;
        slot = static_cast<uint32_t>(p + 1);
        if (before != 0 && p - (before - 1) <= WINDOW && load32(rows + before - 1) == v) {
          distance = static_cast<uint32_t>(p - (before - 1));
          length = 4 + sameBytes(rows + p + 4, rows + before + 3, most);
        }
        if (above && rowStart > 0 && distance != stride && load32(rows + p - stride) == v) {
          const uint32_t up = 4 + sameBytes(rows + p + 4, rows + p - stride + 4, most);
          if (up > length) {
            length = up;
            distance = static_cast<uint32_t>(stride);
          }
        }
      }
      if (length >= 4) {
        length &= ~3u;
        blocks.copy(length, distance);
        p += length;
      } else {
        blocks.literals4(rows + p);
        p += 4;
      }
    }
    blocks.literals(rows + p, static_cast<uint32_t>(end - p));
    if (blocks.tokens() >= BLOCK_TOKENS && end < size) {
      blocks.write(rows + blockStart, end - blockStart, false);
      blockStart = end;
    }
  }
  blocks.write(rows + blockStart, size - blockStart, true);
  uint8_t* at = blocks.finish();
  const uint32_t check = libdeflate_adler32(1, rows, size);
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<uint8_t>(check >> shift);
  return static_cast<size_t>(at - out);
}

}  // namespace quiltora::cli
