#include "cli/frame_range.h"

#include <gtest/gtest.h>

#include "cli/errors.h"

namespace quiltora::cli {
namespace {

struct RangeCase {
  const char* text;
  std::vector<int32_t> frames;
};

TEST(FrameRange, ReadsRangesStepsAndLists) {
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
      EXPECT_NE(std::string(e.what()).find("bad frame range"), std::string::npos) << e.what();
    }
  }
}

TEST(FrameRange, WritesAListThatReadsBackTheSameFrames) {
  const std::vector<int32_t> frames = parseFrameList("1-10x3,-4,20-18");
  EXPECT_EQ(formatFrameList(frames), "1,4,7,10,-4,20,19,18");
  EXPECT_EQ(parseFrameList(formatFrameList(frames)), frames);
}

}  // namespace
}  // namespace quiltora::cli
