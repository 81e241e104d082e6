// The world and sampling callbacks: copy, fill and premultiply, worlds the
// effect makes and disposes of, the pixel-format query, convolution and the
// three samplers of each depth.
//
// Conventions beyond the plain operations:
//   - premultiply forward 1: colour = (c * a + FULL / 2) / FULL in 8 and 16
//     bits (rounded to nearest), c * a in float; forward 0 un-premultiplies
//     with offline::unpremultiply.
//   - copy and fill with rectangles: rectangles are clipped to their images;
//     copy needs source and destination rectangles of the same size (no
//     scaling), else PF_Err_BAD_CALLBACK_PARAM.
//   - convolve: flags must be exactly 1D|NORMALIZED (0x3), optionally with
//     VERTICAL (0x23); the alpha kernel is applied to all four channels, and
//     any red, green or blue kernel given must hold the same weights.
//   - new worlds without the clear flag are filled with the byte 0x5A, so an
//     effect that relies on cleared pixels it did not ask for shows it.
//   - sampling calls are counted but not written to the call log (they run
//     per pixel).
#include <algorithm>
#include <cstring>
#include <sstream>

#include "offline/bilinear.h"
#include "offline/callback_context.h"
#include "offline/callbacks.h"
#include "offline/pixel_format.h"

namespace quiltora::offline::detail {

namespace {

Image imageOf(const HostState& host, const PF_EffectWorld* world) {
  return Image{world->width, world->height, world->rowbytes, host.depthOf(world), world->data};
}

PF_LRect clipRect(const PF_LRect* r, const PF_EffectWorld* world) {
  if (!r) return PF_LRect{0, 0, world->width, world->height};
  return PF_LRect{std::clamp(r->left, 0, world->width), std::clamp(r->top, 0, world->height),
                  std::clamp(r->right, 0, world->width), std::clamp(r->bottom, 0, world->height)};
}

Image subImage(const Image& image, const PF_LRect& r) {
  Image sub = image;
  sub.width = std::max(0, r.right - r.left);
  sub.height = std::max(0, r.bottom - r.top);
  sub.data = static_cast<char*>(image.data) + static_cast<std::ptrdiff_t>(r.top) * image.rowBytes +
             static_cast<std::ptrdiff_t>(r.left) * pixelSize(image.depth);
  return sub;
}

PF_Err makeWorld(HostState& host, int32_t width, int32_t height, PixelDepth depth, bool clear, PF_EffectWorld* world) {
  const int64_t n = ++host.worldAllocations;
  if (host.failingWorld && *host.failingWorld == n) return PF_Err_OUT_OF_MEMORY;
  EffectWorld* record = nullptr;
  if (const ErrorCode e = host.makeWorldPixels(width, height, depth, clear, record)) return e;
  const Image& image = record->image;
  *world = PF_EffectWorld{};
  world->width = width;
  world->height = height;
  world->rowbytes = image.rowBytes;
  world->world_flags = worldFlagsOf(depth);
  world->data = image.data;
  world->extent_hint = PF_LRect{0, 0, width, height};
  world->host_world = record;
  return PF_Err_NONE;
}

PF_Err disposeWorldAs(PF_ProgPtr ref, PF_EffectWorld* world, const char* name) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::DisposeWorld, name)) return e;
  if (!world) return PF_Err_BAD_CALLBACK_PARAM;
  auto it = host->worlds.find(world->data);
  if (it == host->worlds.end()) {
    host->misuse(std::string(name) + (host->hostWorlds.count(world->data) ? " of a world the host handed out"
                                                                          : " of an unknown world"));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  host->disposeWorld(world->data);
  *world = PF_EffectWorld{};
  return PF_Err_NONE;
}

template <class P>
PF_Err nearest(const Image& image, PF_Fixed x, PF_Fixed y, P& out) {
  if (const ErrorCode e = checkImage(image)) return e;
  const int64_t px = int64_t{x} >> 16, py = int64_t{y} >> 16;
  out = (px < 0 || py < 0 || px >= image.width || py >= image.height) ? P{}
                                                                       : image.at<P>(int32_t(px), int32_t(py));
  return PF_Err_NONE;
}

enum class Kind { Nearest, Subpixel, Area };

// The subpixel samplers' common case, kept to what every call must do: the
// world served last (unchanged, its depth and layout checked then), no
// failure planned, a neighbourhood inside the image and no notice due. It
// counts the call and the sample as the whole path does and gives the same
// pixel; anything else is left to the whole path (false).
template <class HostPixel, class EnginePixel, PixelDepth DEPTH>
QUILTORA_PER_PIXEL bool sampleQuickly(HostState* host, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                      HostPixel* dst) {
  if (!host || !params || !dst) return false;
  const PF_EffectWorld* world = params->src;
  const HostState::SampledWorld& known = host->sampled;
  if (!world || known.depth != DEPTH || world->data != known.data || world->width != known.width ||
      world->height != known.height || world->rowbytes != known.rowBytes || world->world_flags != known.flags ||
      host->account.faultsPlanned() || host->samplesServed + 1 >= host->nextSampleNotice) {
    return false;
  }
  const Neighbourhood n = neighbourhoodOf(x, y);
  if (!n.inside(world->width, world->height)) return false;
  const EnginePixel out = blendInside<EnginePixel>(Image{world->width, world->height, world->rowbytes, DEPTH, world->data}, n);
  std::memcpy(dst, &out, sizeof out);
  host->account.enter(HostOperation::SubpixelSample);  // no failure is planned: a count
  ++host->samplesServed;
  return true;
}

template <class HostPixel, class EnginePixel, PixelDepth DEPTH>
PF_Err sample(Kind kind, PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, HostPixel* dst) {
  static_assert(sizeof(HostPixel) == sizeof(EnginePixel));
  HostState* host = hostOf(ref);
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // The nearest-neighbour sampler is neither counted nor a fault's target.
  if (kind != Kind::Nearest) {
    const HostOperation op = kind == Kind::Area ? HostOperation::AreaSample : HostOperation::SubpixelSample;
    if (const PF_Err e = host->enter(op)) return e;
  }
  if (!params || !params->src || !dst) return PF_Err_BAD_CALLBACK_PARAM;
  const Image image = imageOf(*host, params->src);
  if (image.depth != DEPTH) return PF_Err_BAD_CALLBACK_PARAM;
  EnginePixel out{};
  ErrorCode e = PF_Err_NONE;
  switch (kind) {
    case Kind::Nearest: e = nearest(image, x, y, out); break;
    case Kind::Subpixel: e = sampleBilinear(image, x, y, out); break;
    case Kind::Area: e = areaSample(image, x, y, params->x_radius, params->y_radius, out); break;
  }
  if (!e) std::memcpy(dst, &out, sizeof out);
  if (kind == Kind::Subpixel) {
    host->countSample();
    // Served whole: the world's depth and layout passed their checks.
    if (!e) {
      const PF_EffectWorld& w = *params->src;
      host->sampled = HostState::SampledWorld{w.data, w.width, w.height, w.rowbytes, w.world_flags, DEPTH};
    }
  }
  return e;
}

}  // namespace

PF_Err copyCallback(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_LRect* src_rect,
                    const PF_LRect* dst_rect) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::Copy, "copy")) return e;
  if (!src || !dst) return PF_Err_BAD_CALLBACK_PARAM;
  const Image from = imageOf(*host, src);
  Image to = imageOf(*host, dst);
  if (!src_rect && !dst_rect) return copyImage(from, to);
  if (const ErrorCode e = checkImage(from)) return e;
  if (const ErrorCode e = checkImage(to)) return e;
  const PF_LRect s = clipRect(src_rect, src), d = clipRect(dst_rect, dst);
  if (s.right - s.left != d.right - d.left || s.bottom - s.top != d.bottom - d.top) return PF_Err_BAD_CALLBACK_PARAM;
  Image toSub = subImage(to, d);
  return copyImage(subImage(from, s), toSub);
}

PF_Err fillCallback(PF_ProgPtr ref, const PF_Pixel* color, const PF_LRect* dst_rect, PF_EffectWorld* world) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::Fill, "fill")) return e;
  if (!color || !world) return PF_Err_BAD_CALLBACK_PARAM;
  Image image = imageOf(*host, world);
  if (const ErrorCode e = checkImage(image)) return e;
  Image target = dst_rect ? subImage(image, clipRect(dst_rect, world)) : image;
  return fillImage(target, Pixel8{color->alpha, color->red, color->green, color->blue});
}

PF_Err premultiplyCallback(PF_ProgPtr ref, int32_t forward, PF_EffectWorld* dst) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::Premultiply, "premultiply forward=" + std::to_string(forward))) return e;
  if (!dst) return PF_Err_BAD_CALLBACK_PARAM;
  Image image = imageOf(*host, dst);
  return forward ? premultiply(image) : unpremultiply(image);
}

PF_Err newWorld1(PF_ProgPtr ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world) {
  HostState* host = hostOf(ref);
  const PixelDepth depth = (flags & PF_NewWorldFlag_DEEP_PIXELS) ? DEPTH_16 : DEPTH_8;
  if (const PF_Err e = openCallback(host, HostOperation::NewWorld, std::string("new_world ") + depthName(depth) + " " +
                                                                       std::to_string(width) + "x" + std::to_string(height))) {
    return e;
  }
  if (!world || (flags & ~(PF_NewWorldFlag_CLEAR_PIXELS | PF_NewWorldFlag_DEEP_PIXELS))) return PF_Err_BAD_CALLBACK_PARAM;
  return makeWorld(*host, width, height, depth, flags & PF_NewWorldFlag_CLEAR_PIXELS, world);
}

PF_Err newWorld2(PF_ProgPtr ref, int32_t width, int32_t height, PF_Boolean clear, PF_PixelFormat format,
                 PF_EffectWorld* world) {
  HostState* host = hostOf(ref);
  const std::optional<PixelDepth> depth = depthOfPixelFormat(format);
  if (const PF_Err e = openCallback(host, HostOperation::NewWorld, std::string("PF_NewWorld ") +
                                                                       (depth ? depthName(*depth) : "invalid") + " " +
                                                                       std::to_string(width) + "x" + std::to_string(height))) {
    return e;
  }
  if (!world || !depth) return PF_Err_BAD_CALLBACK_PARAM;
  return makeWorld(*host, width, height, *depth, clear != 0, world);
}

PF_Err disposeWorld1(PF_ProgPtr ref, PF_EffectWorld* world) { return disposeWorldAs(ref, world, "dispose_world"); }
PF_Err disposeWorld2(PF_ProgPtr ref, PF_EffectWorld* world) { return disposeWorldAs(ref, world, "PF_DisposeWorld"); }

PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  HostState* host = currentHost();
  if (const PF_Err e = openCallback(host, HostOperation::GetPixelFormat, "PF_GetPixelFormat")) {
    if (host && format) *format = PF_PixelFormat_INVALID;
    return e;
  }
  if (!format) return PF_Err_BAD_CALLBACK_PARAM;
  *format = PF_PixelFormat_INVALID;
  const auto depth = world ? host->knownDepth(world) : std::nullopt;
  if (!depth) return PF_Err_BAD_CALLBACK_PARAM;
  *format = pixelFormatOf(*depth);
  return PF_Err_NONE;
}

PF_Err convolveCallback(PF_ProgPtr ref, PF_EffectWorld* src, const PF_LRect* area, int32_t flags, int32_t kernel_size,
                        void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, PF_EffectWorld* dst) {
  HostState* host = hostOf(ref);
  std::ostringstream line;
  line << "convolve flags=0x" << std::hex << flags;
  if (const PF_Err e = openCallback(host, HostOperation::Convolve, line.str())) return e;
  constexpr int32_t ROWS = PF_KernelFlag_1D | PF_KernelFlag_NORMALIZED;
  if ((flags != ROWS && flags != (ROWS | PF_KernelFlag_VERTICAL)) || !area || !src || !dst || !a_kernel ||
      kernel_size <= 0) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const auto* weights = static_cast<const int32_t*>(a_kernel);
  for (const void* other : {r_kernel, g_kernel, b_kernel}) {
    if (other && other != a_kernel &&
        std::memcmp(other, a_kernel, sizeof(int32_t) * static_cast<size_t>(kernel_size)) != 0) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
  }
  const Image from = imageOf(*host, src);
  Image to = imageOf(*host, dst);
  if (from.depth != to.depth) return PF_Err_BAD_CALLBACK_PARAM;
  // The user's stop ends a long convolution early, as it would the host's own.
  const std::function<bool()> stopped = [host] { return host->abortCheck && host->abortCheck(); };
  return convolve(from, to, Rect{area->left, area->top, area->right, area->bottom}, weights, kernel_size,
                  (flags & PF_KernelFlag_VERTICAL) != 0, stopped);
}

#define QUILTORA_SAMPLER(NAME, KIND, HP, EP, DEPTH)                                                  \
  PF_Err NAME(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, HP* dst) {           \
    return sample<HP, EP, DEPTH>(Kind::KIND, ref, x, y, params, dst);                                \
  }
// The subpixel samplers (one call per stamped pixel) try the common case
// first; the whole path is a call of its own, so the common case saves and
// restores no registers for it.
#define QUILTORA_SUBPIXEL_SAMPLER(NAME, HP, EP, DEPTH)                                               \
  [[gnu::noinline]] PF_Err NAME##Whole(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, \
                                       HP* dst) {                                                    \
    return sample<HP, EP, DEPTH>(Kind::Subpixel, ref, x, y, params, dst);                            \
  }                                                                                                  \
  PF_Err NAME(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, HP* dst) {           \
    if (sampleQuickly<HP, EP, DEPTH>(hostOf(ref), x, y, params, dst)) return PF_Err_NONE;            \
    return NAME##Whole(ref, x, y, params, dst);                                                      \
  }
QUILTORA_SAMPLER(nn8, Nearest, PF_Pixel, Pixel8, DEPTH_8)
QUILTORA_SUBPIXEL_SAMPLER(sub8, PF_Pixel, Pixel8, DEPTH_8)
QUILTORA_SAMPLER(area8, Area, PF_Pixel, Pixel8, DEPTH_8)
QUILTORA_SAMPLER(nn16, Nearest, PF_Pixel16, Pixel16, DEPTH_16)
QUILTORA_SUBPIXEL_SAMPLER(sub16, PF_Pixel16, Pixel16, DEPTH_16)
QUILTORA_SAMPLER(area16, Area, PF_Pixel16, Pixel16, DEPTH_16)
QUILTORA_SAMPLER(nnF, Nearest, PF_PixelFloat, PixelF, DEPTH_FLOAT)
QUILTORA_SUBPIXEL_SAMPLER(subF, PF_PixelFloat, PixelF, DEPTH_FLOAT)
QUILTORA_SAMPLER(areaF, Area, PF_PixelFloat, PixelF, DEPTH_FLOAT)
#undef QUILTORA_SUBPIXEL_SAMPLER
#undef QUILTORA_SAMPLER

}  // namespace quiltora::offline::detail
