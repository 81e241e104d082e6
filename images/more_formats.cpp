#include "images/more_formats.h"

#include <dlfcn.h>

#include <atomic>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "values/effect.h"
#include "values/errors.h"
#include "images/more_bridge.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

struct Module {
  QuiltoraMoreRead read = nullptr;
  QuiltoraMoreWrites writes = nullptr;
  QuiltoraMoreWrite write = nullptr;
  std::string failure;  // why it could not be loaded
};

// Loaded once, on first use, and kept until the process ends: the codecs'
// own state (registered formats, thread pools) lives as long as it does.
std::atomic<bool> loaded{false};

Module load() {
  Module m;
  const fs::path path = commandFile(MORE_FORMATS_MODULE, "QUILTORA_IMAGES_MORE");
  // RTLD_LOCAL: the library's symbols stay its own, never bound to by the
  // effect's module or anything loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    m.failure = "the module for image formats other than PNG, JPEG, TIFF, EXR and WebP (" + path.string() +
                ") cannot be loaded: " + (why ? why : "no reason given");
    return m;
  }
  const auto version = reinterpret_cast<QuiltoraMoreInterface>(::dlsym(handle, "quiltora_more_interface"));
  m.read = reinterpret_cast<QuiltoraMoreRead>(::dlsym(handle, "quiltora_more_read"));
  m.writes = reinterpret_cast<QuiltoraMoreWrites>(::dlsym(handle, "quiltora_more_writes"));
  m.write = reinterpret_cast<QuiltoraMoreWrite>(::dlsym(handle, "quiltora_more_write"));
  if (!version || version() != QUILTORA_MORE_INTERFACE || !m.read || !m.writes || !m.write) {
    m.read = nullptr;
    m.failure = "the module for image formats other than PNG, JPEG, TIFF, EXR and WebP (" + path.string() +
                ") is not the one this quiltora was built with";
  }
  loaded.store(true);
  return m;
}

const Module& module(const std::string& name, const char* doing) {
  static const Module m = load();
  if (!m.read) throw Failure(std::string("cannot ") + doing + " " + name + ": " + m.failure);
  return m;
}

// What a call reports, gathered on this side.
struct Outcome {
  std::string failure;
  bool usage = false;
  std::vector<ImageWarning> warnings;
  std::optional<Raster> image;
  PartialWriter* out = nullptr;
  std::exception_ptr error;  // what this side threw while taking the bytes
  std::string name;
};

QuiltoraMoreCalls callsFor(Outcome& outcome) {
  QuiltoraMoreCalls calls{};
  calls.context = &outcome;
  calls.fail = [](void* context, int32_t usage, const char* text) {
    Outcome& o = *static_cast<Outcome*>(context);
    if (!text || !*text) return;  // the failure this side gave already
    o.usage = usage != 0;
    o.failure = text;
  };
  calls.warn = [](void* context, int32_t kind, const char* text) {
    static_cast<Outcome*>(context)->warnings.push_back({static_cast<ImageWarning::Kind>(kind), text ? text : ""});
  };
  calls.image = [](void* context, const QuiltoraMoreImage* image) -> int32_t {
    Outcome& o = *static_cast<Outcome*>(context);
    try {
      const auto bytes = static_cast<size_t>(image->rowBytes) * static_cast<size_t>(image->height);
      Raster r;
      if (image->raster) {
        r = std::move(*static_cast<Raster*>(image->raster));
        if (r.width != image->width || r.height != image->height || r.depth != image->depth ||
            r.bytes.size() != bytes)
          throw Failure("cannot read " + o.name + ": the image came back garbled");
      } else {
        r = Raster::make(image->width, image->height, static_cast<PixelDepth>(image->depth), o.name);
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
    Outcome& o = *static_cast<Outcome*>(context);
    try {
      if (!o.out) throw Failure("cannot write " + o.name + ": the module encoded in memory unasked");
      o.out->write(data, size);
      return 1;
    } catch (...) {
      o.error = std::current_exception();
      return 0;
    }
  };
  return calls;
}

[[noreturn]] void raise(const Outcome& o, const std::string& fallback) {
  if (o.usage) throw UsageError(o.failure);
  throw Failure(o.failure.empty() ? fallback : o.failure);
}

}  // namespace

ImageRead readMoreFormats(const fs::path& file, const ReadOptions& options, int threads) {
  const std::string name = file.string();
  const Module& m = module(name, "read");
  Outcome o;
  o.name = name;
  const QuiltoraMoreCalls calls = callsFor(o);
  if (!m.read(file.c_str(), options.autoOrient ? 1 : 0, options.maxPixels, threads, &calls) || !o.image)
    raise(o, "cannot read " + name + ": the image library gave no image");
  return {std::move(*o.image), std::move(o.warnings)};
}

std::optional<bool> moreFormatsWriteInMemory(const fs::path& file) {
  const Module& m = module(file.string(), "write");
  const int32_t kind = m.writes(file.c_str());
  if (kind < 0) return std::nullopt;
  return kind == 1;
}

void writeMoreFormats(const Image& image, int32_t originX, int32_t originY, const MoreWrite& how,
                      PartialWriter* out, const std::string& name) {
  const Module& m = module(name, "write");
  Outcome o;
  o.name = name;
  o.out = out;
  const QuiltoraMoreCalls calls = callsFor(o);
  const QuiltoraMoreImage in{image.width,   image.height, image.depth, image.rowBytes,
                             static_cast<const unsigned char*>(image.data), originX, originY, nullptr};
  const int32_t type = how.type == FileType::U8 ? 0 : how.type == FileType::U16 ? 1 : 2;
  if (!m.write(how.file.c_str(), name.c_str(), how.openName.c_str(), how.path.empty() ? nullptr : how.path.c_str(), &in, type,
               how.compression.value_or(-1), how.threads, &calls)) {
    if (o.error) std::rethrow_exception(o.error);
    raise(o, "cannot write " + name + ": the image library wrote nothing");
  }
}

bool moreFormatsLoaded() { return loaded.load(); }

}  // namespace quiltora::cli
