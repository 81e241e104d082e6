#include "values/frame_settings.h"

#include <climits>
#include <exception>

#include "values/errors.h"

namespace quiltora::cli {

std::pair<int32_t, int32_t> parseSize(const std::string& text) {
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
  throw UsageError("--size: \"" + text + "\" is not a size written WxH (such as 1920x1080)");
}

PixelDepth parseDepth(const std::string& text) {
  if (text == "8") return DEPTH_8;
  if (text == "16") return DEPTH_16;
  if (text == "32" || text == "float") return DEPTH_FLOAT;
  throw UsageError("--depth: \"" + text + "\" is not a depth (choose one of: 8, 16, 32)");
}

std::string pluginFailure(int32_t frame, const offline::FrameResult& r) {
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
