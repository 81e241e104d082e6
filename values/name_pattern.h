// File names that number frames. In the file name part of a path:
//   "#"          the frame in four digits       shot.#.png    -> shot.0007.png
//   "##", "###"  one digit per sign             shot.###.png  -> shot.007.png
//   "@", "@@@"   one digit per sign             shot.@.png    -> shot.7.png
//   "%d", "%04d" printf style                   shot.%04d.png -> shot.0007.png
// Only one numbering is allowed per name; "%%" stands for a percent sign.
// Negative frames keep their sign in front of the digits ("-007").
#pragma once

#include <cstdint>
#include <string>

namespace quiltora::cli {

class NamePattern {
 public:
  // Throws UsageError for a name with two numberings or a malformed "%...d".
  explicit NamePattern(std::string text);

  bool numbered() const { return width_ >= 0; }
  // The name for a frame; the text itself (with "%%" as "%") when not numbered.
  std::string name(int32_t frame) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string prefix_, suffix_;
  int width_ = -1;  // digits; -1 when the name has no numbering
};

}  // namespace quiltora::cli
