/*
 * Turns the text of render options into checked numbers and builds one-line reports of plug-in
 * failures. Each parser throws a UsageError that names its option. The functions share no state,
 * so they may be called in any order.
 */
#include "values/frame_settings.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>

#include "values/errors.h"

namespace quiltora::cli {

std::pair<int32_t, int32_t> parseSize(const std::string& text) {
  // Both halves must be read in full by stol. For "1920x1080x" the find stops at the first x, and
  // the rest "1080x" leaves one character unread, so the size is refused.
  const size_t x = text.find_first_of("xX");
  try {
    size_t used = 0;
    if (x != std::string::npos) {
      const long w = std::stol(text.substr(0, x), &used);
      if (used == x) {
        const std::string rest = text.substr(x + 1);
        const long h = std::stol(rest, &used);
        if (used == rest.size() && w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX)
          return {static_cast<int32_t>(w), static_cast<int32_t>(h)};
      }
    }
  } catch (const std::exception&) {
  }
  // A stol exception, such as one for an empty half as in "1920x", falls through the empty catch
  // to this same message.
  throw UsageError("--size: \"" + text + "\" is not a size written WxH (such as 1920x1080)");
}

int32_t parseResolution(const std::string& text) {
  if (text == "full") return 1;
  if (text == "half") return 2;
  if (text == "third") return 3;
  if (text == "quarter") return 4;
  throw UsageError("--resolution: unknown choice \"" + text + "\" (choose one of: full, half, third, quarter)");
}

// The negated test also refuses NaN, since NaN compares false with everything.
std::pair<int32_t, uint32_t> parseFps(double fps) {
  // Below 0.001 the time scale would round to 0.
  if (!(fps >= 0.001) || fps > 100000) {
    std::string text = "--fps: must be between 0.001 and 100000 (got ";
    text += std::to_string(fps) + ")";
    throw UsageError(text);
  }
  // Whole rates keep a step of 1, so 24 gives {1, 24}. Other rates are counted in thousandths, so
  // 29.97 gives {1000, 29970}.
  if (fps == std::floor(fps)) return {1, static_cast<uint32_t>(fps)};
  return {1000, static_cast<uint32_t>(std::llround(fps * 1000))};
}

int parseCompression(const std::string& text, const std::string& output) {
  const std::string levels = " (a whole number from 0, fastest, to 9, smallest)";
  if (text.size() != 1 || text[0] < '0' || text[0] > '9')
    throw UsageError("--compression: \"" + text + "\" is not a PNG compression level" + levels);
  // The level is checked before the output, so a bad level is reported first. The extension is
  // lowered, so "OUT.PNG" passes.
  std::string ext = std::filesystem::path(output).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png")
    throw UsageError("--compression: only PNG output has a compression level (the output is " + output + ")");
  return text[0] - '0';
}

PixelDepth parseDepth(const std::string& text) {
  if (text == "8") return DEPTH_8;
  if (text == "16") return DEPTH_16;
  if (text == "32" || text == "float") return DEPTH_FLOAT;
  throw UsageError("--depth: \"" + text + "\" is not a depth (choose one of: 8, 16, 32)");
}

std::string pluginFailure(int32_t frame, const offline::FrameResult& r) {
  // A nonzero pre-render error is reported in place of the render's result.
  const offline::CommandResult& failed = r.preRender.error ? r.preRender : r.render;
  std::string text = "the plug-in could not render frame " + std::to_string(frame);
  if (!failed.message.empty()) text += ": \"" + failed.message + "\"";
  return text + " (error " + std::to_string(failed.error) + (r.preRender.error ? ", in pre-render)" : ")");
}

std::string panelFailure(const offline::CommandResult& r) {
  return "the plug-in's panel update failed with error " + std::to_string(r.error) +
         (r.message.empty() ? "" : ": " + r.message);
}

}  // namespace quiltora::cli
