#include "cli/preview_apart.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "values/effect.h"
#include "values/errors.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

int runPreviewApart(int argc, char** argv) {
  const fs::path path = commandFile(PREVIEW_MODULE, "QUILTORA_PREVIEW_MODULE");
  // RTLD_LOCAL: the module's symbols stay its own. It is never closed: the
  // server's threads and the libraries it brought live until the process ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw Failure("the preview's module (" + path.string() + ") cannot be loaded: " + (why ? why : "no reason given"));
  }
  const auto version = reinterpret_cast<QuiltoraPreviewInterface>(::dlsym(handle, "quiltora_preview_interface"));
  const auto run = reinterpret_cast<QuiltoraPreviewMain>(::dlsym(handle, "quiltora_preview_main"));
  if (!version || version() != QUILTORA_PREVIEW_INTERFACE || !run)
    throw Failure("the preview's module (" + path.string() + ") is not the one this quiltora was built with");
  return run(argc, argv);
}

}  // namespace quiltora::cli
