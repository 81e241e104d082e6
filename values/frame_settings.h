// What a render's frames share, read from the command's options: the built-in
// background's size, the render depth, the resolution, the frame rate and a
// PNG's compression level, and the one-line report of a frame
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
// "full", "half", "third", "quarter": the downsample factor 1 to 4;
// UsageError naming --resolution otherwise.
int32_t parseResolution(const std::string& text);
// Frames per second as the host's time step and time scale in whole numbers
// (time_scale / time_step = fps): 24 -> 1/24, 29.97 -> 1000/29970;
// UsageError naming --fps outside 0.001 to 100000.
std::pair<int32_t, uint32_t> parseFps(double fps);
// A PNG output's compression level, "0" to "9"; UsageError naming --compression for
// anything else or an output of another format.
int parseCompression(const std::string& text, const std::string& output);

// "the plug-in could not render frame 3: "..." (error 4, in pre-render)".
std::string pluginFailure(int32_t frame, const offline::FrameResult& result);
// The message for a panel update the plug-in failed, with its error and text.
std::string panelFailure(const offline::CommandResult& result);

}  // namespace quiltora::cli
