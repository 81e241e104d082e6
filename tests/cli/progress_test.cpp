#include "runs/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quiltora::cli {
namespace {

TEST(Progress, ShowsFramePositionAndPercent) {
  EXPECT_EQ(Progress::text(7, 1, 1, -1), "quiltora: frame 7");
  EXPECT_EQ(Progress::text(7, 1, 1, 42), "quiltora: frame 7 42%");
  EXPECT_EQ(Progress::text(12, 3, 10, 100), "quiltora: frame 12 (3 of 10) 100%");
}

TEST(Progress, ALogGetsALineAtEachStartAndTenth) {
  std::ostringstream out;
  {
    Progress p(out, Progress::Mode::LOG);
    p.startFrame(1, 1, 2);
    for (int32_t row = 0; row <= 40; ++row) p.within(row, 40);
    p.frameDone();
    p.startFrame(2, 2, 2);
    p.within(1, 2);
  }
  const std::string expected =
      "quiltora: frame 1 (1 of 2)\n"
      "quiltora: frame 1 (1 of 2) 0%\nquiltora: frame 1 (1 of 2) 10%\nquiltora: frame 1 (1 of 2) 20%\n"
      "quiltora: frame 1 (1 of 2) 30%\nquiltora: frame 1 (1 of 2) 40%\nquiltora: frame 1 (1 of 2) 50%\n"
      "quiltora: frame 1 (1 of 2) 60%\nquiltora: frame 1 (1 of 2) 70%\nquiltora: frame 1 (1 of 2) 80%\n"
      "quiltora: frame 1 (1 of 2) 90%\nquiltora: frame 1 (1 of 2) 100%\n"
      "quiltora: frame 2 (2 of 2)\nquiltora: frame 2 (2 of 2) 50%\n";
  EXPECT_EQ(out.str(), expected);
}

// Workers write their own lines to the stream a log's lines go to, each in
// one write: a log line reaches its stream whole too, never in pieces another
// line could come between. The buffer here keeps each write it is handed, as
// an unbuffered stderr hands each to the file.
TEST(Progress, ALogLineReachesItsStreamInOneWrite) {
  struct Writes : std::streambuf {
    std::vector<std::string> each;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      each.emplace_back(s, static_cast<size_t>(n));
      return n;
    }
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) each.emplace_back(1, traits_type::to_char_type(c));
      return c;
    }
  } writes;
  std::ostream out(&writes);
  out.setf(std::ios::unitbuf);
  {
    Progress p(out, Progress::Mode::LOG);
    p.startFrame(4, 2, 3);
    for (int32_t row = 0; row <= 10; ++row) p.within(row, 10);
    p.frameDone();
  }
  ASSERT_GE(writes.each.size(), 3u);
  for (const std::string& w : writes.each) {
    EXPECT_EQ(w.rfind("quiltora: frame 4 (2 of 3)", 0), 0u) << "a write that is not a whole line: \"" << w << "\"";
    EXPECT_EQ(w.find('\n'), w.size() - 1) << "a write that is not a whole line: \"" << w << "\"";
  }
}

TEST(Progress, ATerminalLineIsRedrawnOnlyOnChangeAndClearedAtTheEnd) {
  std::ostringstream out;
  Progress p(out, Progress::Mode::TERMINAL);
  p.startFrame(3, 1, 1);
  p.within(1, 200);  // 0%
  p.within(1, 200);  // unchanged: nothing drawn
  p.within(100, 200);
  p.finish();
  const std::string a = "quiltora: frame 3";
  const std::string b = "quiltora: frame 3 0%";
  const std::string c = "quiltora: frame 3 50%";
  EXPECT_EQ(out.str(), "\r" + a + "\r" + b + "\r" + c + "\r" + std::string(c.size(), ' ') + "\r");

  std::ostringstream quiet;
  Progress off(quiet, Progress::Mode::OFF);
  off.startFrame(1, 1, 1);
  off.within(1, 2);
  off.finish();
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace quiltora::cli
