/*
 * Formats and draws the per-frame progress text, skipping a draw when the percentage has not
 * changed. startFrame and finished set shownPercent_ to -2, which no call shows, so their first
 * line is always drawn; -1 shows no percentage. On a terminal, each redraw returns to the line
 * start and pads with spaces over a longer earlier text, and finish blanks that line.
 */
#include "runs/progress.h"

#include <algorithm>

namespace quiltora::cli {

Progress::~Progress() { finish(); }

std::string Progress::text(int32_t frame, int32_t position, int32_t count, int32_t percent) {
  // Appended piece by piece: GCC 12 warns falsely of "x" + std::to_string(...) at -O3.
  std::string t = "quiltora: frame ";
  t += std::to_string(frame);
  if (count > 1) {
    t += " (";
    t += std::to_string(position);
    t += " of ";
    t += std::to_string(count);
    t += ")";
  }
  if (percent >= 0) {
    t += " ";
    t += std::to_string(percent);
    t += "%";
  }
  return t;
}

void Progress::startFrame(int32_t frame, int32_t position, int32_t count) {
  frame_ = frame;
  position_ = position;
  count_ = count;
  // -2 differs from the -1 drawn next, so the frame's start line appears even after another
  // frame's start.
  shownPercent_ = -2;
  show(-1);
}

void Progress::within(int32_t current, int32_t total) {
  if (total <= 0) return;
  // The product is taken in 64 bits; 37 of 120 rows gives 30.
  withinPercent(static_cast<int32_t>(std::clamp<int64_t>(int64_t{current} * 100 / total, 0, 100)));
}

void Progress::withinPercent(int32_t percent) { show(std::clamp(percent, 0, 100)); }

void Progress::frameDone() { show(100); }

void Progress::finished(int32_t frame, int32_t position, int32_t count) {
  frame_ = frame;
  position_ = position;
  count_ = count;
  shownPercent_ = -2;
  show(100);
}

void Progress::show(int32_t percent) {
  if (mode_ == Mode::OFF || percent == shownPercent_) return;
  if (mode_ == Mode::LOG) {
    // A log gets the start and every tenth, not every percent.
    if (percent >= 0 && shownPercent_ >= 0 && percent / 10 == shownPercent_ / 10) return;
    shownPercent_ = percent;
    writeLine(out_, text(frame_, position_, count_, percent));
    return;
  }
  shownPercent_ = percent;
  const std::string t = text(frame_, position_, count_, percent);
  out_ << '\r' << t;
  // The spaces cover what remains of a longer earlier text.
  if (t.size() < shownWidth_) out_ << std::string(shownWidth_ - t.size(), ' ');
  shownWidth_ = t.size();
  out_ << std::flush;
}

void Progress::finish() {
  if (mode_ == Mode::TERMINAL && shownWidth_ > 0) {
    out_ << '\r' << std::string(shownWidth_, ' ') << '\r' << std::flush;
    shownWidth_ = 0;
  }
}

void writeLine(std::ostream& out, std::string line) {
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}

std::string failedFramesLine(const std::vector<int32_t>& failed, size_t count) {
  std::string list;
  // At most 20 frames are named; " ..." marks the rest, while the count still covers all.
  for (size_t i = 0; i < failed.size() && i < 20; ++i) {
    if (i) list += ", ";
    list += std::to_string(failed[i]);
  }
  if (failed.size() > 20) list += " ...";
  std::string line = "quiltora: error: ";
  line += std::to_string(failed.size()) + " of " + std::to_string(count) + (count == 1 ? " frame" : " frames") +
          " failed (" + list + ")\n";
  return line;
}

}  // namespace quiltora::cli
