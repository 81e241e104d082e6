#include "values/frame_range.h"

#include <charconv>
#include <climits>
#include <string>

#include "values/errors.h"

namespace quiltora::cli {

namespace {

// More frames than this in one command is a typing mistake, not a sequence.
constexpr int64_t MAX_FRAMES = 10'000'000;

[[noreturn]] void bad(std::string_view part, const std::string& why) {
  throw UsageError("bad frame range \"" + std::string(part) + "\": " + why);
}

// A signed integer filling the whole of `text`.
bool readInt(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last;
}

}  // namespace

std::vector<int32_t> parseFrameList(std::string_view text) {
  std::vector<int32_t> frames;
  if (text.empty()) bad(text, "it is empty");
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = text.substr(start, comma - start);
    if (part.empty()) bad(text, "an empty item in the list");

    // "A", "A-B" or "A-B xN"; a leading minus belongs to the first number, so
    // the range dash is looked for after the first character.
    std::string_view range = part;
    int32_t step = 1;
    if (size_t x = part.find('x'); x != std::string_view::npos) {
      range = part.substr(0, x);
      if (!readInt(part.substr(x + 1), step) || step <= 0)
        bad(part, "the step after 'x' must be a whole number above 0");
    }
    int32_t first = 0, last = 0;
    const size_t dash = range.size() > 1 ? range.find('-', 1) : std::string_view::npos;
    if (dash == std::string_view::npos) {
      if (!readInt(range, first)) bad(part, "expected a frame number");
      if (range.size() != part.size()) bad(part, "a step needs a range (A-BxN)");
      last = first;
    } else if (!readInt(range.substr(0, dash), first) || !readInt(range.substr(dash + 1), last)) {
      bad(part, "expected A-B with whole frame numbers");
    }
    const int64_t count = (static_cast<int64_t>(first > last ? first - int64_t{last} : last - int64_t{first})) / step + 1;
    if (static_cast<int64_t>(frames.size()) + count > MAX_FRAMES)
      bad(text, "more than " + std::to_string(MAX_FRAMES) + " frames");
    const int64_t direction = first <= last ? 1 : -1;
    for (int64_t i = 0; i < count; ++i) frames.push_back(static_cast<int32_t>(first + direction * step * i));

    start = comma + 1;
    if (comma == text.size()) break;
  }
  return frames;
}

std::string formatFrameList(const std::vector<int32_t>& frames) {
  // Ascending runs an equal step apart become ranges: "A-B" from two frames
  // a step of one apart, "A-BxN" from three or more frames N apart (a step
  // the list can write, at most a 32-bit number). Anything else is listed.
  std::string text;
  size_t i = 0;
  while (i < frames.size()) {
    if (!text.empty()) text += ',';
    const int64_t first = frames[i];
    size_t end = i + 1;  // one past the run
    int64_t step = 0;
    if (end < frames.size() && frames[end] > first && int64_t{frames[end]} - first <= INT32_MAX) {
      step = frames[end] - first;
      while (end + 1 < frames.size() && int64_t{frames[end + 1]} - frames[end] == step) ++end;
      ++end;
    }
    const size_t length = end - i;
    if (step == 1 && length >= 2) {
      text += std::to_string(first) + "-" + std::to_string(frames[end - 1]);
    } else if (step > 1 && length >= 3) {
      text += std::to_string(first) + "-" + std::to_string(frames[end - 1]) + "x" + std::to_string(step);
    } else {
      text += std::to_string(first);
      end = i + 1;
    }
    i = end;
  }
  return text;
}

}  // namespace quiltora::cli
