// WideUint: the 128-bit arithmetic under the area sampler, checked against
// products and quotients worked out by hand (or in arbitrary precision).
#include <gtest/gtest.h>

#include <cstdint>

#include "offline/wide_uint.h"

namespace quiltora::offline::detail {
namespace {

// Checks the 128-bit unsigned arithmetic (multiply, add, subtract, left shift, ordering and
// rounded division) against fixed expected values. Each WideUint is written as {high, low}, each
// half 64 bits, so {1, 0} is 2^64. The cases sit where a carry, borrow or saturation crosses the
// 64-bit boundary, because those are the paths most likely to go wrong.
constexpr uint64_t MAX = UINT64_MAX;

TEST(WideUint, MultiplyGivesTheExactProduct) {
  struct Case {
    uint64_t a, b;
    WideUint product;
  };
  // 0xFFFFFFFF squared is 2^64 - 2^33 + 1, which still fits in the low half. 2^32 x 2^32 is
  // exactly 2^64, which gives {1, 0}.
  const Case cases[] = {
      {0, 12345, {0, 0}},
      {1, MAX, {0, MAX}},
      {0xFFFFFFFFu, 0xFFFFFFFFu, {0, 0xFFFFFFFE00000001u}},
      {uint64_t{1} << 32, uint64_t{1} << 32, {1, 0}},
      {uint64_t{1} << 63, 4, {2, 0}},
      {MAX, MAX, {MAX - 1, 1}},  // (2^64 - 1)^2 = 2^128 - 2^65 + 1
      {0x123456789ABCDEF0u, 0x0FEDCBA987654321u, {0x0121FA00AD77D742u, 0x2236D88FE5618CF0u}},
  };
  // Both operand orders are checked, so a product that depends on which argument is larger would
  // fail.
  for (const Case& c : cases) {
    EXPECT_EQ(multiply(c.a, c.b), c.product) << c.a << " x " << c.b;
    EXPECT_EQ(multiply(c.b, c.a), c.product) << c.b << " x " << c.a;
  }
}

TEST(WideUint, AddAndSubtractCarryAndBorrowAcrossTheHalves) {
  struct Case {
    WideUint start;
    uint64_t added;
    WideUint sum;
  };
  // In the third case, (MAX - 1) + 5 wraps the low half to 3 and carries 1 into the high half,
  // which goes from 3 to 4.
  const Case sums[] = {
      {{5, 10}, 7, {5, 17}},
      {{0, MAX}, 1, {1, 0}},
      {{3, MAX - 1}, 5, {4, 3}},
  };
  for (const Case& c : sums) {
    WideUint v = c.start;
    v += c.added;
    EXPECT_EQ(v, c.sum) << c.start.high << ":" << c.start.low << " + " << c.added;
    // Subtraction undoes it, borrowing back across the halves.
    v -= WideUint{0, c.added};
    EXPECT_EQ(v, c.start);
  }
  // Here 5 - 7 borrows, so the low half becomes 2^64 - 2 (MAX - 1) and the high half becomes 3 - 1
  // - 1 = 1.
  WideUint v{3, 5};
  v -= WideUint{1, 7};
  EXPECT_EQ(v, (WideUint{1, MAX - 1}));
}

TEST(WideUint, ShiftMovesBitsFromTheLowHalfIntoTheHigh) {
  struct Case {
    WideUint value;
    int bits;
    WideUint shifted;
  };
  // A shift of 0 must leave both halves unchanged. In the third case, the high bit of the low half
  // moves by 63 to bit 126, which is 0x4000... in the high half. That is ORed with 1 << 63 to give
  // 0xC000....
  const Case cases[] = {
      {{7, 9}, 0, {7, 9}},
      {{0, 0x8000000000000001u}, 1, {1, 2}},
      {{1, uint64_t{1} << 63}, 63, {0xC000000000000000u, 0}},
      {{0, 0xFFu}, 60, {0xFu, 0xF000000000000000u}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.shiftedLeft(c.bits), c.shifted) << c.bits;
}

TEST(WideUint, OrderComparesTheHighHalfFirst) {
  // A high half of 1 outweighs any low half, even MAX.
  EXPECT_LT((WideUint{0, MAX}), (WideUint{1, 0}));
  EXPECT_LT((WideUint{2, 5}), (WideUint{2, 6}));
  EXPECT_FALSE((WideUint{2, 6}) < (WideUint{2, 6}));
  EXPECT_LE((WideUint{2, 6}), (WideUint{2, 6}));
  EXPECT_FALSE((WideUint{1, 0}) <= (WideUint{0, MAX}));
}

TEST(WideUint, QuotientRoundsHalvesUpAndSaturates) {
  // Because D is odd, no remainder equals exactly half of D. The two 123456789 cases below
  // therefore fall strictly on either side of the rounding point.
  constexpr uint64_t D = MAX - 58;  // 2^64 - 59, odd: no exact half
  struct Case {
    WideUint n, d;
    uint64_t quotient;
  };
  // The quotient is returned as a 64-bit value but is capped at 0xFFFFFFFF. A true quotient of
  // exactly 2^32 - 1 comes back unchanged, and 2^32 or 2^40 comes back as that same cap.
  const Case cases[] = {
      {{0, 0}, {0, 5}, 0},
      {{0, 7}, {0, 3}, 2},  // 2.33
      {{0, 8}, {0, 3}, 3},  // 2.67
      {{0, 5}, {0, 2}, 3},  // 2.5, half up
      {{0, 7}, {0, 2}, 4},  // 3.5, half up
      // 123456789 x D plus just under and just over half of D.
      {{0x75BCD15u, 0x7FFFFFFE4DD7BC0Bu}, {0, D}, 123456789},
      {{0x75BCD15u, 0x7FFFFFFE4DD7BC0Cu}, {0, D}, 123456790},
      // The largest quotient held, and anything from 2^32 up saturating.
      {multiply(0xFFFFFFFFu, 1000003), {0, 1000003}, 0xFFFFFFFFu},
      {multiply(uint64_t{1} << 32, 1000003), {0, 1000003}, 0xFFFFFFFFu},
      {multiply(uint64_t{1} << 40, D), {0, D}, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundedQuotient(c.n, c.d), c.quotient) << c.n.high << ":" << c.n.low << " / " << c.d.low;
  }
}

}  // namespace
}  // namespace quiltora::offline::detail
