// quiltora-images-tiff-exr.so's C interface (tiff_exr_bridge.h): each call
// runs the TIFF or EXR codec's C++ and reports through the caller's
// callbacks; no exception leaves it.
#include "images/tiff_exr_bridge.h"

#include <new>
#include <optional>

#include "values/errors.h"
#include "images/exr_file.h"
#include "images/tiff_file.h"

namespace {

using namespace quiltora;
using namespace quiltora::cli;

// Thrown where the caller's callback said stop: the caller knows why, and
// the empty text tells it the failure is its own.
struct Stopped : Failure {
  Stopped() : Failure("") {}
};

// Runs `work`, reporting what it throws through `calls`: its result, or 0.
// Memory running out is said as such (kind 2), for the caller to report as
// it reports its own.
template <class Work>
int32_t reported(const QuiltoraTiffExrCalls* calls, Work work) {
  const QuiltoraMoreCalls& c = calls->common;
  try {
    return work();
  } catch (const UsageError& e) {
    c.fail(c.context, 1, e.what());
  } catch (const std::bad_alloc&) {
    c.fail(c.context, 2, "out of memory");
  } catch (const std::exception& e) {
    c.fail(c.context, 0, e.what());
  }
  return 0;
}

// The image read, handed to the caller to move from.
int32_t give(const QuiltoraMoreCalls& c, ImageRead& read) {
  for (const ImageWarning& w : read.warnings) c.warn(c.context, w.kind, w.text.c_str());
  Raster& r = read.image;
  const QuiltoraMoreImage image{r.width, r.height, r.depth, r.rowBytes(), r.bytes.data(), r.originX, r.originY, &r};
  // The caller has said why it could not take the image.
  if (!c.image(c.context, &image)) throw Stopped();
  return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t quiltora_tiff_exr_interface(void) {
  return QUILTORA_TIFF_EXR_INTERFACE;
}

__attribute__((visibility("default"))) int32_t quiltora_tiff_exr_read(const char* file, const char* name,
                                                                      int32_t format, int64_t maxPixels,
                                                                      const QuiltoraTiffExrCalls* calls) {
  return reported(calls, [&]() -> int32_t {
    std::optional<ImageRead> read;
    if (format == QUILTORA_TIFF_EXR_EXR) {
      ReadOptions options;
      options.maxPixels = maxPixels;
      read = readExr(file, name, options);
    } else if (std::optional<Raster> tiff = readTiff(file, name, maxPixels)) {
      read = ImageRead{std::move(*tiff), {}};
    }
    return read ? give(calls->common, *read) : -1;
  });
}

__attribute__((visibility("default"))) int32_t quiltora_tiff_exr_write(int32_t format, const char* name,
                                                                       const QuiltoraMoreImage* image, int32_t type,
                                                                       const QuiltoraTiffExrCalls* calls) {
  return reported(calls, [&]() -> int32_t {
    const QuiltoraMoreCalls& c = calls->common;
    const Image view{image->width, image->height, static_cast<int32_t>(image->rowBytes),
                     static_cast<PixelDepth>(image->depth), const_cast<unsigned char*>(image->bytes)};
    if (format == QUILTORA_TIFF_EXR_EXR) {
      encodeExr(view, image->originX, image->originY,
                [&](const unsigned char* data, size_t size) { return c.bytes(c.context, data, size) != 0; }, name);
      return 1;
    }
    const TiffSink sink{[&](const unsigned char* data, size_t size) {
                          if (!c.bytes(c.context, data, size)) throw Stopped();
                        },
                        [&](uint64_t at, const unsigned char* data, size_t size) {
                          if (!calls->rewrite(c.context, at, data, size)) throw Stopped();
                        }};
    const FileType fileType = type == 0 ? FileType::U8 : type == 1 ? FileType::U16 : FileType::FLOAT;
    encodeTiff(view, fileType, image->originX, image->originY, sink, name);
    return 1;
  });
}

}  // extern "C"
