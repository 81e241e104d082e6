// The codes of a deflate block (deflate_codes.h).
#include "images/deflate_codes.h"

#include <algorithm>
#include <array>

namespace quiltora::cli {

namespace {

uint32_t reversed(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// Gives one of the first two symbols a length too when fewer than two have
// one, so the code is complete.
void atLeastTwo(uint8_t* lengths, int n) {
  int used = 0;
  for (int s = 0; s < n; ++s) used += lengths[s] != 0;
  for (int s = 0; used < 2 && s < 2; ++s)
    if (lengths[s] == 0) {
      lengths[s] = 1;
      ++used;
    }
}

// The lengths of both codes as the header sends them: zeros and repeats
// run-length coded.
void runLengths(const uint8_t* all, size_t n, std::vector<std::pair<uint8_t, uint8_t>>& runs) {
  runs.clear();
  for (size_t i = 0; i < n;) {
    const uint8_t v = all[i];
    size_t run = 1;
    while (i + run < n && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min<size_t>(run, 138))
        runs.emplace_back(18, static_cast<uint8_t>(std::min<size_t>(run, 138) - 11));
      if (run >= 3) {
        runs.emplace_back(17, static_cast<uint8_t>(run - 3));
        run = 0;
      }
    } else {
      runs.emplace_back(v, 0);
      --run;
      for (; run >= 3; run -= std::min<size_t>(run, 6))
        runs.emplace_back(16, static_cast<uint8_t>(std::min<size_t>(run, 6) - 3));
    }
    for (; run > 0; --run) runs.emplace_back(v, 0);
  }
}

}  // namespace

void codeLengths(const uint32_t* count, int n, int limit, uint8_t* lengths) {
  std::array<uint16_t, MAX_SYMBOLS> order{};
  int used = 0;
  for (int s = 0; s < n; ++s) {
    lengths[s] = 0;
    if (count[s] != 0) order[static_cast<size_t>(used++)] = static_cast<uint16_t>(s);
  }
  if (used == 0) return;
  if (used == 1) {
    lengths[order[0]] = 1;
    return;
  }
  std::sort(order.begin(), order.begin() + used,
            [&](uint16_t a, uint16_t b) { return count[a] != count[b] ? count[a] < count[b] : a < b; });
  // Huffman's tree from two queues: the leaves by count, then the joined
  // nodes as they are made (their weights never fall). Nodes 0..used-1 are
  // the leaves in that order, used.. the joined ones.
  std::array<uint64_t, MAX_SYMBOLS> weight{};
  std::array<uint16_t, 2 * MAX_SYMBOLS> parent{};
  int leaf = 0, joined = 0;
  auto take = [&](int made) -> int {
    if (leaf < used && (joined >= made || count[order[static_cast<size_t>(leaf)]] <= weight[static_cast<size_t>(joined)]))
      return leaf++;
    return used + joined++;
  };
  auto weightOf = [&](int node) -> uint64_t {
    return node < used ? count[order[static_cast<size_t>(node)]] : weight[static_cast<size_t>(node - used)];
  };
  for (int made = 0; made < used - 1; ++made) {
    const int a = take(made), b = take(made);
    weight[static_cast<size_t>(made)] = weightOf(a) + weightOf(b);
    parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(b)] = static_cast<uint16_t>(used + made);
  }
  // Depths from the root (the last node made) down: a node's parent is
  // always made after it.
  std::array<uint16_t, 2 * MAX_SYMBOLS> depth{};
  const int root = 2 * used - 2;
  std::array<int, MAX_SYMBOLS + 1> perLength{};
  for (int node = root - 1; node >= 0; --node) {
    depth[static_cast<size_t>(node)] = static_cast<uint16_t>(depth[parent[static_cast<size_t>(node)]] + 1);
    if (node < used) ++perLength[depth[static_cast<size_t>(node)]];
  }
  // Codes longer than the limit: two at the deepest length become one a
  // length shorter and one beside a shorter code split in two, which keeps
  // the code complete.
  for (int len = used - 1; len > limit; --len) {
    while (perLength[static_cast<size_t>(len)] > 0) {
      int shorter = len - 2;
      while (perLength[static_cast<size_t>(shorter)] == 0) --shorter;
      perLength[static_cast<size_t>(len)] -= 2;
      perLength[static_cast<size_t>(len - 1)] += 1;
      perLength[static_cast<size_t>(shorter + 1)] += 2;
      perLength[static_cast<size_t>(shorter)] -= 1;
    }
  }
  // The rarest symbols take the longest codes.
  int next = 0;
  for (int len = limit; len >= 1; --len)
    for (int k = 0; k < perLength[static_cast<size_t>(len)]; ++k)
      lengths[order[static_cast<size_t>(next++)]] = static_cast<uint8_t>(len);
}

void canonicalCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  std::array<uint16_t, 16> perLength{}, next{};
  for (int s = 0; s < n; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    code = (code + perLength[static_cast<size_t>(len - 1)]) << 1;
    next[static_cast<size_t>(len)] = static_cast<uint16_t>(code);
  }
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const uint32_t c = next[static_cast<size_t>(len)]++;
    codes[s] = static_cast<uint16_t>(reversed(c, len));
  }
}

DeflateCode makeFixedCode() {
  DeflateCode c;
  for (int s = 0; s < LITLEN_SYMBOLS; ++s)
    c.litlenBits[static_cast<size_t>(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  c.distBits.fill(5);
  canonicalCodes(c.litlenBits.data(), LITLEN_SYMBOLS, c.litlen.data());
  canonicalCodes(c.distBits.data(), DIST_SYMBOLS, c.dist.data());
  return c;
}

void makeHeader(const std::array<uint32_t, LITLEN_SYMBOLS>& litlenCount,
                const std::array<uint32_t, DIST_SYMBOLS>& distCount, DynamicHeader& h) {
  codeLengths(litlenCount.data(), 286, 15, h.code.litlenBits.data());
  codeLengths(distCount.data(), DIST_SYMBOLS, 15, h.code.distBits.data());
  atLeastTwo(h.code.litlenBits.data(), 286);
  atLeastTwo(h.code.distBits.data(), DIST_SYMBOLS);
  canonicalCodes(h.code.litlenBits.data(), LITLEN_SYMBOLS, h.code.litlen.data());
  canonicalCodes(h.code.distBits.data(), DIST_SYMBOLS, h.code.dist.data());
  h.litlenCount = 286;
  while (h.litlenCount > 257 && h.code.litlenBits[static_cast<size_t>(h.litlenCount - 1)] == 0) --h.litlenCount;
  h.distCount = DIST_SYMBOLS;
  while (h.distCount > 1 && h.code.distBits[static_cast<size_t>(h.distCount - 1)] == 0) --h.distCount;

  std::array<uint8_t, 286 + DIST_SYMBOLS> all{};
  std::copy_n(h.code.litlenBits.begin(), h.litlenCount, all.begin());
  std::copy_n(h.code.distBits.begin(), h.distCount, all.begin() + h.litlenCount);
  runLengths(all.data(), static_cast<size_t>(h.litlenCount + h.distCount), h.runs);
  std::array<uint32_t, CODELEN_SYMBOLS> counts{};
  for (const auto& [symbol, extra] : h.runs) ++counts[symbol];
  codeLengths(counts.data(), CODELEN_SYMBOLS, 7, h.codelenBits.data());
  atLeastTwo(h.codelenBits.data(), CODELEN_SYMBOLS);
  canonicalCodes(h.codelenBits.data(), CODELEN_SYMBOLS, h.codelen.data());
  h.codelenCount = CODELEN_SYMBOLS;
  while (h.codelenCount > 4 && h.codelenBits[CODELEN_ORDER[static_cast<size_t>(h.codelenCount - 1)]] == 0)
    --h.codelenCount;
  h.bits = 5 + 5 + 4 + 3 * static_cast<uint64_t>(h.codelenCount);
  for (const auto& [symbol, extra] : h.runs) h.bits += h.codelenBits[symbol] + CODELEN_EXTRA[symbol];
}

}  // namespace quiltora::cli
