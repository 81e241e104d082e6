/*
 * Checks three things about frame list text: parsing of single frames, A-B ranges in either
 * direction, xN steps, negative numbers and comma lists; refusal of malformed text with a message
 * naming the fault; and writing frames back as compact text that parses to the same list.
 */
#include "values/frame_range.h"

#include <gtest/gtest.h>

#include <climits>

#include "values/errors.h"

namespace quiltora::cli {
namespace {

struct RangeCase {
  const char* text;
  std::vector<int32_t> frames;
};

TEST(FrameRange, ReadsRangesStepsAndLists) {
  // A step never passes the end: "1-8x4" yields 1 and 5, since 9 lies beyond 8. A leading minus
  // belongs to the number, so "-3--1" runs from -3 to -1.
  const RangeCase cases[] = {
      {"7", {7}},
      {"1-5", {1, 2, 3, 4, 5}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-9x4", {1, 5, 9}},
      {"1-8x4", {1, 5}},
      {"5-1", {5, 4, 3, 2, 1}},
      {"10-1x5", {10, 5}},
      {"1,5,9", {1, 5, 9}},
      {"1-3,10,20-24x2", {1, 2, 3, 10, 20, 22, 24}},
      {"-2-1", {-2, -1, 0, 1}},
      {"-3--1", {-3, -2, -1}},
      {"0", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFrameList(c.text), c.frames) << c.text;
}

TEST(FrameRange, RefusesMalformedTextNamingIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"a", "expected a frame number"},
      {"1-", "expected A-B"},
      {"1-5x0", "step"},
      {"1-5x", "step"},
      {"1,,2", "empty item"},
      {"1,", "empty item"},
      {"3x2", "a step needs a range"},
      {"1-99999999", "more than"},
      {"1-2-3", "expected A-B"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parseFrameList(text);
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
      // Every refusal carries both its particular reason and the common "bad frame range" wording.
      EXPECT_NE(std::string(e.what()).find("bad frame range"), std::string::npos) << e.what();
    }
  }
}

TEST(FrameRange, WritesACompactListThatReadsBackTheSameFrames) {
  struct Case {
    std::vector<int32_t> frames;
    std::string text;
  };
  std::vector<int32_t> half;  // every second frame of 1-60000: one worker's share
  for (int32_t f = 2; f <= 60000; f += 2) half.push_back(f);
  // In these cases, ascending runs become A-B or A-BxN. Descending and repeated frames are written
  // one by one. The extremes of int32 still read back exactly.
  const Case cases[] = {
      {parseFrameList("1-10x3,-4,20-18"), "1-10x3,-4,20,19,18"},
      {{10, 11}, "10-11"},
      {{1, 5}, "1,5"},
      {{1, 2, 3}, "1-3"},
      {{7}, "7"},
      {{-5, -4, -3, 9, 9, 9}, "-5--3,9,9,9"},
      {{1, 2, 4, 6, 8}, "1-2,4-8x2"},
      {{INT32_MIN, 0, INT32_MAX}, std::to_string(INT32_MIN) + ",0," + std::to_string(INT32_MAX)},
      {half, "2-60000x2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFrameList(c.frames), c.text);
    EXPECT_EQ(parseFrameList(formatFrameList(c.frames)), c.frames) << c.text;
  }
}

}  // namespace
}  // namespace quiltora::cli
