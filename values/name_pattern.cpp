/*
 * Splits a file name at its one frame-number token into a prefix and a suffix, with "%%" already
 * collapsed, so name() only pads the frame and joins the parts. The constructor copies the
 * directory part literally and scans the last component token by token.
 */
#include "values/name_pattern.h"

#include <cstdlib>

#include "values/errors.h"

namespace quiltora::cli {

NamePattern::NamePattern(std::string text) : text_(std::move(text)) {
  // Directories may hold any character; numbering is looked for in the last
  // path component only.
  const size_t slash = text_.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string literal;  // the text with "%%" collapsed, built as we go
  literal.reserve(text_.size());
  for (size_t i = 0; i < base; ++i) {
    literal += text_[i];
    if (text_[i] == '%' && i + 1 < base && text_[i + 1] == '%') ++i;
  }
  size_t patternAt = std::string::npos;
  for (size_t i = base; i < text_.size();) {
    const char c = text_[i];
    size_t run = 0;
    int width = -1;
    if (c == '#' || c == '@') {
      while (i + run < text_.size() && text_[i + run] == c) ++run;
      // A lone '#' means four digits, while "##" means two and a lone '@' means one.
      width = (c == '#' && run == 1) ? 4 : static_cast<int>(run);
    } else if (c == '%') {
      if (i + 1 < text_.size() && text_[i + 1] == '%') {
        literal += '%';
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < text_.size() && text_[j] >= '0' && text_[j] <= '9') ++j;
      if (j >= text_.size() || text_[j] != 'd')
        throw UsageError("bad file name \"" + text_ + "\": '%' must be followed by d or 0Nd (or written %%)");
      const std::string digits = text_.substr(i + 1, j - i - 1);
      // "%d" gives width 1, so no padding. "%04d" gives 4. "%0d" gives 0 and is refused below.
      width = digits.empty() ? 1 : std::atoi(digits.c_str());
      if (width < 1 || width > 12)
        throw UsageError("bad file name \"" + text_ + "\": frame number width must be 1 to 12 digits");
      // For "%04d" the run spans four characters, from '%' through 'd'.
      run = j + 1 - i;
    }
    if (width < 0) {
      literal += c;
      ++i;
      continue;
    }
    if (patternAt != std::string::npos)
      throw UsageError("bad file name \"" + text_ + "\": it numbers frames more than once");
    // The offset is taken in the collapsed text. For "100%%_#.png" it is 5, giving the prefix
    // "100%_" and the suffix ".png".
    patternAt = literal.size();
    width_ = width;
    i += run;
  }
  if (patternAt == std::string::npos) {
    prefix_ = literal;
  } else {
    prefix_ = literal.substr(0, patternAt);
    suffix_ = literal.substr(patternAt);
  }
}

std::string NamePattern::name(int32_t frame) const {
  if (!numbered()) return prefix_;
  // The sign is dropped in 64 bits, so INT32_MIN does not overflow. Padding covers the digits
  // only: -7 at width 3 becomes "-007".
  std::string digits = std::to_string(frame < 0 ? -static_cast<int64_t>(frame) : frame);
  // Longer numbers are never cut, so 12345 at width 4 stays "12345".
  if (static_cast<int>(digits.size()) < width_) digits.insert(0, width_ - digits.size(), '0');
  return prefix_ + (frame < 0 ? "-" : "") + digits + suffix_;
}

}  // namespace quiltora::cli
