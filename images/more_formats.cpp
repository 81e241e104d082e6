/*
 * Loads the more-formats module on first use and forwards reads and writes through its C
 * interface. `module` keeps the loaded entry points, or the reason loading failed, in a
 * function-local static, and each use that finds no entry points throws that reason as a Failure.
 * Each call fills a `ModuleOutcome` through the callbacks `callsFor` builds, and `raise` ends the
 * call when the module returns 0 or gives no image.
 */
#include "images/more_formats.h"


#include "values/errors.h"
#include "images/image_modules.h"
#include "images/more_bridge.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// The module's three entry points: all set after a good load, all left null after a failed one,
// with `failure` then giving the reason.
struct Module {
  QuiltoraMoreRead read = nullptr;
  QuiltoraMoreWrites writes = nullptr;
  QuiltoraMoreWrite write = nullptr;
  std::string failure;  // why it could not be loaded
};

Module load() {
  // The symbols are asked for in this order, so `symbols[0]` to `symbols[2]` are read, write-kind
  // and write below.
  const LoadedImageModule got = loadImageModule(
      {MORE_FORMATS_MODULE, "QUILTORA_IMAGES_MORE",
       "the module for image formats other than PNG, JPEG, TIFF, EXR and WebP", "quiltora_more_interface",
       QUILTORA_MORE_INTERFACE},
      {"quiltora_more_read", "quiltora_more_writes", "quiltora_more_write"});
  Module m;
  m.failure = got.failure;
  if (!got.failure.empty()) return m;
  m.read = reinterpret_cast<QuiltoraMoreRead>(got.symbols[0]);
  m.writes = reinterpret_cast<QuiltoraMoreWrites>(got.symbols[1]);
  m.write = reinterpret_cast<QuiltoraMoreWrite>(got.symbols[2]);
  return m;
}

// Loaded once, on first use (image_modules.h).
const Module& module(const std::string& name, const char* doing) {
  // The static is made once, so a failed load is not tried again; every later use throws the same
  // reason.
  static const Module m = load();
  // Only `read` is checked, because `load` sets all three pointers or none.
  if (!m.read) throw Failure(std::string("cannot ") + doing + " " + name + ": " + m.failure);
  return m;
}

}  // namespace

ImageRead readMoreFormats(const fs::path& file, const ReadOptions& options, int threads) {
  const std::string name = file.string();
  const Module& m = module(name, "read");
  ModuleOutcome o;
  o.name = name;
  const QuiltoraMoreCalls calls = callsFor(o);
  // A 0 return, or a 1 with no image taken by the callback, both end in `raise`.
  if (!m.read(file.c_str(), options.autoOrient ? 1 : 0, options.maxPixels, threads, &calls) || !o.image)
    raise(o, "cannot read " + name + ": the image library gave no image");
  return {std::move(*o.image), std::move(o.warnings)};
}

std::optional<bool> moreFormatsWriteInMemory(const fs::path& file) {
  const Module& m = module(file.string(), "write");
  const int32_t kind = m.writes(file.c_str());
  if (kind < 0) return std::nullopt;
  // 1 means in memory (true), 0 by name (false); a negative kind gives nothing.
  return kind == 1;
}

void writeMoreFormats(const Image& image, int32_t originX, int32_t originY, const MoreWrite& how,
                      PartialWriter* out, const std::string& name) {
  const Module& m = module(name, "write");
  ModuleOutcome o;
  o.name = name;
  // The `bytes` callback writes an in-memory encoding into `out`.
  o.out = out;
  const QuiltoraMoreCalls calls = callsFor(o);
  const QuiltoraMoreImage in{image.width,   image.height, image.depth, image.rowBytes,
                             static_cast<const unsigned char*>(image.data), originX, originY, nullptr};
  // The same numbering the bridge turns back into a FileType: 0 is 8 bits, 1 is 16 bits, 2 is
  // float.
  const int32_t type = how.type == FileType::U8 ? 0 : how.type == FileType::U16 ? 1 : 2;
  // An empty path becomes null, which tells the module to encode in memory; no compression becomes
  // -1, the format's own.
  if (!m.write(how.file.c_str(), name.c_str(), how.openName.c_str(), how.path.empty() ? nullptr : how.path.c_str(), &in, type,
               how.compression.value_or(-1), how.threads, &calls)) {
    raise(o, "cannot write " + name + ": the image library wrote nothing");
  }
}

}  // namespace quiltora::cli
