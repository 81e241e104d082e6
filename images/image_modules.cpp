/*
 * Loads a codec module from its path and checks it, then turns what a call into the module reports
 * back into this command's results or exceptions. loadImageModule opens the library and returns
 * its looked-up symbols or a one-line failure. callsFor builds callbacks that all fill one
 * ModuleOutcome through the context pointer, so that outcome must outlive the call. raise then
 * turns the gathered outcome into the matching exception.
 */
#include "images/image_modules.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <new>

#include "values/effect.h"
#include "values/errors.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

LoadedImageModule loadImageModule(const ImageModuleName& name, std::initializer_list<const char*> symbols) {
  LoadedImageModule m;
  const fs::path path = commandFile(name.file, name.environment);
  // RTLD_LOCAL: the libraries' symbols stay the module's own, never bound to
  // by the effect's module or anything loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    m.failure = std::string(name.what) + " (" + path.string() + ") cannot be loaded: " + (why ? why : "no reason given");
    return m;
  }
  // The interface function is called only when found; a wrong number still lets the loop look up
  // every symbol, but all are then dropped.
  const auto version = reinterpret_cast<int32_t (*)(void)>(::dlsym(handle, name.interface));
  bool all = version && version() == name.interfaceNumber;
  // Symbols keep the order asked for; a missing one pushes a null and marks the set incomplete.
  for (const char* symbol : symbols) {
    m.symbols.push_back(::dlsym(handle, symbol));
    all = all && m.symbols.back();
  }
  // Symbols come back complete or empty, never with a null among them.
  if (!all) {
    m.symbols.clear();
    m.failure = std::string(name.what) + " (" + path.string() + ") is not the one this quiltora was built with";
  }
  return m;
}

QuiltoraMoreCalls callsFor(ModuleOutcome& outcome) {
  QuiltoraMoreCalls calls{};
  calls.context = &outcome;
  calls.fail = [](void* context, int32_t kind, const char* text) {
    ModuleOutcome& o = *static_cast<ModuleOutcome*>(context);
    if (!text || !*text) return;  // the failure this side gave already
    o.kind = kind;
    o.failure = text;
  };
  calls.warn = [](void* context, int32_t kind, const char* text) {
    static_cast<ModuleOutcome*>(context)->warnings.push_back({static_cast<ImageWarning::Kind>(kind), text ? text : ""});
  };
  calls.image = [](void* context, const QuiltoraMoreImage* image) -> int32_t {
    ModuleOutcome& o = *static_cast<ModuleOutcome*>(context);
    try {
      // The size the module claims: rowBytes 1200 for 100 rows gives 120000, which a moved
      // Raster's bytes must match exactly.
      const auto bytes = static_cast<size_t>(image->rowBytes) * static_cast<size_t>(image->height);
      Raster r;
      if (image->raster) {
        r = std::move(*static_cast<Raster*>(image->raster));
        if (r.width != image->width || r.height != image->height || r.depth != image->depth ||
            r.bytes.size() != bytes)
          throw Failure("cannot read " + o.name + ": the image came back garbled");
      } else {
        r = Raster::make(image->width, image->height, static_cast<PixelDepth>(image->depth), o.name);
        // A row size differing from the module's would misalign the flat copy below, so it is
        // refused.
        if (r.rowBytes() != image->rowBytes) throw Failure("cannot read " + o.name + ": the image came back garbled");
        std::memcpy(r.bytes.data(), image->bytes, bytes);
      }
      r.originX = image->originX;
      r.originY = image->originY;
      o.image = std::move(r);
      return 1;
    } catch (const std::bad_alloc&) {
      o.failure = "cannot read " + o.name + ": out of memory";
    } catch (const std::exception& e) {
      o.failure = e.what();
    }
    return 0;
  };
  calls.bytes = [](void* context, const unsigned char* data, size_t size) -> int32_t {
    ModuleOutcome& o = *static_cast<ModuleOutcome*>(context);
    try {
      if (!o.out) throw Failure("cannot write " + o.name + ": the module encoded in memory unasked");
      o.out->write(data, size);
      return 1;
    } catch (...) {
      // Kept as an exception_ptr so raise rethrows the original exception type, not just its text.
      o.error = std::current_exception();
      return 0;
    }
  };
  return calls;
}

void raise(const ModuleOutcome& o, const std::string& fallback) {
  // This side's own exception wins over the module's report; kind 1 gives UsageError, kind 2
  // bad_alloc, any other kind a Failure.
  if (o.error) std::rethrow_exception(o.error);
  if (o.kind == 1) throw UsageError(o.failure);
  if (o.kind == 2) throw std::bad_alloc();
  throw Failure(o.failure.empty() ? fallback : o.failure);
}

}  // namespace quiltora::cli
