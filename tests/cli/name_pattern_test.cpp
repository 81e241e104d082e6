/*
 * Tests NamePattern, which turns an output name into the name for a given frame. Each case builds
 * a pattern from text, asks whether it is numbered, and checks the name it gives for one frame.
 * Patterns that are refused must throw UsageError with a message containing a given phrase.
 */
#include "values/name_pattern.h"

#include <gtest/gtest.h>

#include "values/errors.h"

namespace quiltora::cli {
namespace {

// A pattern, the frame asked for, and the exact name it must give.
struct NameCase {
  const char* pattern;
  int32_t frame;
  const char* name;
};

TEST(NamePattern, NumbersFramesEachWay) {
  // "#" pads to four digits but widens for larger frames (12345 stays whole), and a minus sign
  // goes before the padding. A run of "@" gives the width, so a single "@" is unpadded. "%%"
  // becomes one "%", and a "#" before the last slash is kept as written.
  const NameCase cases[] = {
      {"shot.#.png", 7, "shot.0007.png"},
      {"shot.#.png", 12345, "shot.12345.png"},
      {"shot.##.png", 7, "shot.07.png"},
      {"shot.###.png", 7, "shot.007.png"},
      {"shot.@.png", 7, "shot.7.png"},
      {"shot.@.png", 42, "shot.42.png"},
      {"shot.@@@.png", 7, "shot.007.png"},
      {"shot.%04d.png", 7, "shot.0007.png"},
      {"shot.%d.png", 7, "shot.7.png"},
      {"shot_%06d.exr", 123, "shot_000123.exr"},
      {"shot.#.png", -7, "shot.-0007.png"},
      {"out/#frames/shot.%04d.png", 3, "out/#frames/shot.0003.png"},
      {"100%%/shot.#.png", 3, "100%/shot.0003.png"},
      {"a%%b.@.png", 5, "a%b.5.png"},
  };
  for (const auto& c : cases) {
    const NamePattern p(c.pattern);
    EXPECT_TRUE(p.numbered()) << c.pattern;
    EXPECT_EQ(p.name(c.frame), c.name) << c.pattern;
  }
}

// Without a frame marker the frame number is ignored, but "%%" is still turned into "%".
TEST(NamePattern, PlainNamesStayAsWritten) {
  const NamePattern plain("still.png");
  EXPECT_FALSE(plain.numbered());
  EXPECT_EQ(plain.name(5), "still.png");
  const NamePattern folder("takes#2/still.png");
  EXPECT_FALSE(folder.numbered());
  EXPECT_EQ(folder.name(5), "takes#2/still.png");
  EXPECT_EQ(NamePattern("50%%.png").name(1), "50%.png");
}

TEST(NamePattern, RefusesTwoNumberingsAndBadPercents) {
  // Any two markers are refused, whichever kinds they are; "%" must be followed by an optional
  // width and then "d", and that width must be 1 to 12.
  const std::pair<const char*, const char*> cases[] = {
      {"a.#.@.png", "more than once"},
      {"a.%04d.#.png", "more than once"},
      {"a.%x.png", "followed by d"},
      {"a.%04.png", "followed by d"},
      {"a%", "followed by d"},
      {"a.%013d.png", "1 to 12"},
  };
  for (const auto& [text, message] : cases) {
    try {
      NamePattern p(text);
      // Reached only when construction did not throw.
      ADD_FAILURE() << "accepted " << text;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quiltora::cli
