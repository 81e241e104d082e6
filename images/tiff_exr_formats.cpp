/*
 * Reaches the TIFF and EXR module through two function pointers resolved once, and turns its C
 * callbacks and status codes back into the command's exceptions. Each of readTiffOrExr and
 * writeTiffOrExr builds a ModuleOutcome and passes its address as the callbacks' context. It then
 * checks both the code returned and what the callbacks stored there. checkTiffExrModule only
 * forces the load.
 */
#include "images/tiff_exr_formats.h"

#include "values/errors.h"
#include "images/image_modules.h"
#include "images/tiff_exr_bridge.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

struct Module {
  QuiltoraTiffExrRead read = nullptr;
  QuiltoraTiffExrWrite write = nullptr;
  std::string failure;  // why it could not be loaded
};

Module load() {
  const LoadedImageModule got =
      loadImageModule({TIFF_EXR_MODULE, "QUILTORA_IMAGES_TIFF_EXR", "the module for TIFF and EXR files",
                       "quiltora_tiff_exr_interface", QUILTORA_TIFF_EXR_INTERFACE},
                      {"quiltora_tiff_exr_read", "quiltora_tiff_exr_write"});
  Module m;
  m.failure = got.failure;
  // A non-empty failure leaves both pointers null, which module() takes as not loaded.
  if (!got.failure.empty()) return m;
  m.read = reinterpret_cast<QuiltoraTiffExrRead>(got.symbols[0]);
  m.write = reinterpret_cast<QuiltoraTiffExrWrite>(got.symbols[1]);
  return m;
}

// Loaded once, on first use (image_modules.h).
const Module& module(const std::string& name, const char* doing) {
  // A function-local static, so load() runs once and a failed load is kept: every later call
  // throws with the same failure text.
  static const Module m = load();
  if (!m.read) throw Failure(std::string("cannot ") + doing + " " + name + ": " + m.failure);
  return m;
}

int32_t formatOf(TiffOrExr format) { return format == TiffOrExr::EXR ? QUILTORA_TIFF_EXR_EXR : QUILTORA_TIFF_EXR_TIFF; }

QuiltoraTiffExrCalls tiffExrCallsFor(ModuleOutcome& o) {
  QuiltoraTiffExrCalls calls{};
  calls.common = callsFor(o);
  // Captureless, so it converts to the plain function pointer the C record holds; the exception is
  // kept in the outcome and 0 returned instead, so nothing is thrown into the module's C code.
  calls.rewrite = [](void* context, uint64_t at, const unsigned char* data, size_t size) -> int32_t {
    ModuleOutcome& outcome = *static_cast<ModuleOutcome*>(context);
    try {
      outcome.out->rewrite(at, data, size);
      return 1;
    } catch (...) {
      outcome.error = std::current_exception();
      return 0;
    }
  };
  return calls;
}

}  // namespace

std::optional<ImageRead> readTiffOrExr(TiffOrExr format, const fs::path& file, const std::string& name,
                                       const ReadOptions& options) {
  const Module& m = module(name, "read");
  ModuleOutcome o;
  o.name = name;
  const QuiltoraTiffExrCalls calls = tiffExrCallsFor(o);
  const int32_t read = m.read(file.c_str(), name.c_str(), formatOf(format), options.maxPixels, &calls);
  // -1: a kind the module leaves to the module of more formats, so the caller reads it there.
  if (read < 0) return std::nullopt;
  // A 1 that delivered no image counts as failure, as a 0 does.
  if (read == 0 || !o.image) raise(o, "cannot read " + name + ": the module for TIFF and EXR files gave no image");
  return ImageRead{std::move(*o.image), std::move(o.warnings)};
}

void writeTiffOrExr(TiffOrExr format, const Image& image, FileType type, int32_t originX, int32_t originY,
                    PartialWriter& out, const std::string& name) {
  const Module& m = module(name, "write");
  ModuleOutcome o;
  o.name = name;
  o.out = &out;
  const QuiltoraTiffExrCalls calls = tiffExrCallsFor(o);
  const QuiltoraMoreImage in{image.width,   image.height, image.depth, image.rowBytes,
                             static_cast<const unsigned char*>(image.data), originX, originY, nullptr};
  // U8 gives 0, U16 gives 1, and any other type gives 2 (float); an EXR ignores it.
  const int32_t fileType = type == FileType::U8 ? 0 : type == FileType::U16 ? 1 : 2;
  if (!m.write(formatOf(format), name.c_str(), &in, fileType, &calls))
    raise(o, "cannot write " + name + ": the module for TIFF and EXR files wrote nothing");
}

// Called only for its throw; the module is dropped.
void checkTiffExrModule(const std::string& name) { module(name, "write"); }

}  // namespace quiltora::cli
