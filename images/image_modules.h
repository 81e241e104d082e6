// What the command's side of its two image modules shares: finding and
// loading one (quiltora-images-more.so, more_formats.h;
// quiltora-images-tiff-exr.so, tiff_exr_formats.h), and the callbacks that
// gather what a call into one reports (more_bridge.h) and turn it back into
// the command's own result or exception.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "images/image_file.h"
#include "images/more_bridge.h"
#include "images/whole_file.h"

namespace quiltora::cli {

// Which module, and what it says of itself.
struct ImageModuleName {
  const char* file;         // its file name, found as commandFile finds it
  const char* environment;  // the variable that names it instead
  const char* what;         // "the module for ...", as failures name it
  const char* interface;    // the symbol that gives its interface number
  int32_t interfaceNumber;  // the number this command was built with
};

// A module loaded: the symbols asked for, in order, all found; or why it
// cannot be used (one line naming its path). Loaded with RTLD_LOCAL, so its
// libraries' symbols stay its own, and never closed: the codecs' own state
// (registered formats, thread pools) lives as long as the process.
struct LoadedImageModule {
  std::vector<void*> symbols;
  std::string failure;
};
LoadedImageModule loadImageModule(const ImageModuleName& name, std::initializer_list<const char*> symbols);

// What a call into a module reports, gathered on this side.
struct ModuleOutcome {
  std::string failure;
  int32_t kind = 0;  // of the failure: 0 a failure, 1 a usage error, 2 out of memory
  std::vector<ImageWarning> warnings;
  std::optional<Raster> image;
  PartialWriter* out = nullptr;  // where written bytes go
  std::exception_ptr error;      // what this side threw while taking them
  std::string name;              // the file, as failures name it
};

// The callbacks that fill `outcome` (its context is `outcome`).
QuiltoraMoreCalls callsFor(ModuleOutcome& outcome);

// What this side threw while taking the bytes, else the failure the module
// gave as the command's own exception (`fallback` when it gave none).
[[noreturn]] void raise(const ModuleOutcome& outcome, const std::string& fallback);

}  // namespace quiltora::cli
