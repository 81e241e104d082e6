// quiltora-images-more.so's C interface (more_bridge.h): each call runs the
// library's C++ and reports through the caller's callbacks; no exception
// leaves it.
#include "images/more_bridge.h"

#include <OpenImageIO/imageio.h>

#include <new>

#include "values/errors.h"
#include "images/more_codecs.h"

namespace {

using namespace quiltora;
using namespace quiltora::cli;
namespace OIIO = OIIO_NAMESPACE;

// The thread count asked for: 1 also keeps the EXR codec from starting a
// pool of its own.
void useThreads(int32_t threads) {
  // The library's attributes hold for the whole process, so they are set at the start of every
  // read and write.
  OIIO::attribute("threads", threads);
  if (threads == 1) OIIO::attribute("exr_threads", -1);
}

// Runs `work`, reporting what it throws through `calls`; 1 when it ended well.
template <class Work>
int32_t reported(const QuiltoraMoreCalls* calls, const char* file, const char* doing, Work work) {
  // `std::bad_alloc` is caught before `std::exception` so that running out of memory gets its own
  // text, such as "cannot read a.tif: out of memory". Without that order it would end up in the
  // generic clause.
  try {
    work();
    return 1;
  } catch (const UsageError& e) {
    calls->fail(calls->context, 1, e.what());
  } catch (const std::bad_alloc&) {
    calls->fail(calls->context, 0, (std::string("cannot ") + doing + " " + file + ": out of memory").c_str());
  } catch (const std::exception& e) {
    calls->fail(calls->context, 0, e.what());
  }
  // Reached only after `fail` has been called once.
  return 0;
}

}  // namespace

extern "C" {

// The loader compares this number with its own `QUILTORA_MORE_INTERFACE` before it resolves any
// other symbol.
__attribute__((visibility("default"))) int32_t quiltora_more_interface(void) { return QUILTORA_MORE_INTERFACE; }

__attribute__((visibility("default"))) int32_t quiltora_more_read(const char* file, int32_t autoOrient,
                                                                  int64_t maxPixels, int32_t threads,
                                                                  const QuiltoraMoreCalls* calls) {
  return reported(calls, file, "read", [&] {
    useThreads(threads);
    ReadOptions options;
    options.autoOrient = autoOrient != 0;
    options.maxPixels = maxPixels;
    ImageRead read = readWithLibrary(file, options);
    // Warnings go to the caller before the image does.
    for (const ImageWarning& w : read.warnings) calls->warn(calls->context, w.kind, w.text.c_str());
    Raster& r = read.image;
    // `&r` lets the caller move the pixels out. `read` dies when the lambda returns, so the image
    // must be taken or copied inside the callback.
    const QuiltoraMoreImage image{r.width, r.height, r.depth, r.rowBytes(), r.bytes.data(), r.originX, r.originY, &r};
    // The caller has said why it could not take the image.
    if (!calls->image(calls->context, &image)) throw Failure("");
  });
}

__attribute__((visibility("default"))) int32_t quiltora_more_writes(const char* file) { return writerKind(file); }

__attribute__((visibility("default"))) int32_t quiltora_more_write(const char* file, const char* name,
                                                                   const char* openName,
                                                                   const char* path, const QuiltoraMoreImage* image,
                                                                   int32_t type, int32_t compression, int32_t threads,
                                                                   const QuiltoraMoreCalls* calls) {
  // `file` only picks the format by its extension; `name` is what errors say.
  return reported(calls, name, "write", [&] {
    useThreads(threads);
    LibraryWrite how;
    how.file = file;
    how.openName = openName;
    // With no path, `how.path` stays empty, and `writeWithLibrary` encodes in memory.
    if (path) how.path = path;
    // Any type other than 0 or 1 is taken as float.
    how.type = type == 0 ? FileType::U8 : type == 1 ? FileType::U16 : FileType::FLOAT;
    // A negative compression leaves the optional empty, so the format's own is used.
    if (compression >= 0) how.compression = compression;
    const Image view{image->width, image->height, static_cast<int32_t>(image->rowBytes),
                     static_cast<PixelDepth>(image->depth), const_cast<unsigned char*>(image->bytes)};
    // The callback's 0 becomes false, which makes the writer fail.
    writeWithLibrary(view, image->originX, image->originY, how,
                     [&](const unsigned char* data, size_t size) { return calls->bytes(calls->context, data, size) != 0; },
                     name);
  });
}

}  // extern "C"
