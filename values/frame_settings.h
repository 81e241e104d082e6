// What a render's frames share, read from the command's options: the built-in
// background's size and the render depth, and the one-line report of a frame
// the module could not render. Shared by render and preview.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/pixels.h"
#include "offline/offline_host.h"

namespace quiltora::cli {

// "1920x1080"; UsageError naming --size otherwise.
std::pair<int32_t, int32_t> parseSize(const std::string& text);
// "8", "16", "32" (or "float"); UsageError naming --depth otherwise.
PixelDepth parseDepth(const std::string& text);

// "the plug-in could not render frame 3: "..." (error 4, in pre-render)".
std::string pluginFailure(int32_t frame, const offline::FrameResult& result);
// The message for a panel update the plug-in failed, with its error and text.
std::string panelFailure(const offline::CommandResult& result);

}  // namespace quiltora::cli
