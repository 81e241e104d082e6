// quiltora preview: the module's panel and a live frame on a local page.
#pragma once

#include <string>

#include "values/effect.h"

namespace quiltora::cli {

// quiltora preview: the module's panel and a live frame on a local page.
struct PreviewOptions {
  std::string input, layer, save;
  std::string uploads;  // where uploaded images are kept; "" keeps none
  std::string size = "1920x1080", depth;
  std::string listen = "127.0.0.1";
  int port = 8642;
};

// Serves until a signal stops it (status 128 + the signal).
int runPreview(LoadedEffect& effect, const PreviewOptions& options, const ControlOptions& controls);

}  // namespace quiltora::cli
