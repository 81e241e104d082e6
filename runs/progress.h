// The progress line on the terminal: which frame of how many, and how far the
// plug-in has come within it (from its progress reports). Redrawn in place on
// a terminal, only when the shown text changes; one line per frame start and
// per tenth of a frame when forced on for a log.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quiltora::cli {

class Progress {
 public:
  enum class Mode { OFF, TERMINAL, LOG };
  Progress(std::ostream& out, Mode mode) : out_(out), mode_(mode) {}
  ~Progress();

  void startFrame(int32_t frame, int32_t position, int32_t count);
  void within(int32_t current, int32_t total);  // the plug-in's report
  void withinPercent(int32_t percent);          // 0..100 of the frame, however reckoned
  bool shown() const { return mode_ != Mode::OFF; }
  void frameDone();
  // A frame finished elsewhere (a worker): one line, or one redraw.
  void finished(int32_t frame, int32_t position, int32_t count);
  void finish();  // clears the terminal line

  // The text shown for a state, for tests.
  static std::string text(int32_t frame, int32_t position, int32_t count, int32_t percent);

 private:
  void show(int32_t percent);
  std::ostream& out_;
  Mode mode_;
  int32_t frame_ = 0, position_ = 0, count_ = 0;
  int32_t shownPercent_ = -1;
  size_t shownWidth_ = 0;
};

// The line that ends a sequence in which frames failed (--keep-going), the
// same whether one process or its workers rendered it: "quiltora: error: 2
// of 6 frames failed (3, 4)", at most 20 frames listed.
std::string failedFramesLine(const std::vector<int32_t>& failed, size_t count);

// Writes the line and its end to the stream in one write, and flushes it. A
// render's workers write to the parent's stderr too: a line written in pieces
// could take one of theirs inside it.
void writeLine(std::ostream& out, std::string line);

}  // namespace quiltora::cli
