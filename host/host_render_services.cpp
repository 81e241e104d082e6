/*
 * Implements the engine's render services on top of the host for a single render call. The engine
 * names an image only by its pixel address, and known_ maps that address back to the host's world.
 * Copy, fill, sampling, un-premultiplying and convolution therefore look the world up through
 * worldOf first, and they refuse any image it does not know. Worlds that newImage makes live in
 * made_, kernels are locked host handles tracked in kernels_, and the Layer control stays checked
 * out in layer_ between acquireLayer and releaseLayer.
 */
#include "host/host_render_services.h"

#include <cstring>
#include <new>

#include "host/param_indices.h"

namespace quiltora {

namespace {

// Compilation stops if any host pixel type and its engine counterpart differ in size, which the
// pointer casts in hostPixel depend on.
static_assert(sizeof(PF_Pixel8) == sizeof(Pixel8) && sizeof(PF_Pixel16) == sizeof(Pixel16) &&
              sizeof(PF_PixelFloat) == sizeof(PixelF));

// The host's pixels and the engine's share one layout: alpha, red, green, blue.
PF_Pixel* hostPixel(Pixel8& p) { return reinterpret_cast<PF_Pixel*>(&p); }
PF_Pixel16* hostPixel(Pixel16& p) { return reinterpret_cast<PF_Pixel16*>(&p); }
PF_PixelFloat* hostPixel(PixelF& p) { return reinterpret_cast<PF_PixelFloat*>(&p); }

// A run of samples through one sampler of the host, called once per pixel
// as the engine would call it, in order, stopping at the first failure.
template <class Pixel, class Sample>
ErrorCode sampleRun(const PF_SampPB& pb, Fixed sx, Fixed sy, int32_t count, Pixel* out, Pixel& last,
                    Sample sample) {
  ErrorCode error = PF_Err_NONE;
  int32_t k = 0;
  // The error test ends the loop after the first failed sample, but that failing sample's slot is
  // still written below.
  for (; k < count && error == PF_Err_NONE; ++k) {
    // Each step moves one whole pixel, because 65536 is 1.0 in 16.16 fixed point; the product and
    // the sum are formed in 64 bits. For sx = 10.5 (688128), k = 2 gives 819200, which is 12.5.
    error = sample(static_cast<Fixed>(int64_t{sx} + int64_t{k} * 65536), sy, &pb, hostPixel(last));
    // This line runs even when the sample just failed, so the failing pixel gets whatever the
    // sampler left in last.
    out[k] = last;
  }
  // After a failure the rest of the run is padded with the last value, so out always holds count
  // written pixels.
  for (; k < count; ++k) out[k] = last;
  return error;
}

}  // namespace

// layer_ is bound to in here but holds nothing until acquireLayer checks the control out.
HostRenderServices::HostRenderServices(PF_InData* in, PF_OutData* out, HostSuites& suites,
                                       const PF_WorldSuite2* world2, PixelDepth depth)
    : in_(in), out_(out), suites_(suites), world2_(world2), depth_(depth), layer_(in) {}

HostRenderServices::~HostRenderServices() {
  // The pipeline gives back everything it makes; this only covers a path that
  // left early.
  try {
    // The layer is not handled in this body; layer_'s own destructor checks it in after the body
    // has run.
    for (auto& [kernel, handle] : kernels_) in_->utils->host_dispose_handle(handle);
    // worlds() may acquire its suite here for the first time and throw PF_Err if it cannot, which
    // the catch below swallows.
    for (PF_EffectWorld& world : made_) suites_.worlds()->dispose_world(in_->effect_ref, &world);
  } catch (PF_Err) {
  }
}

Image HostRenderServices::adopt(PF_EffectWorld* world) {
  remember(world->data, world);
  // The depth comes from depth_ and not from the world record, so the image carries the call's
  // depth.
  return Image{world->width, world->height, world->rowbytes, depth_, world->data};
}

void HostRenderServices::remember(const void* data, PF_EffectWorld* world) {
  known_[data] = world;
  // Dropping the one-entry cache keeps a reused address from returning the world that was
  // previously stored under it.
  lastData_ = nullptr;
}

void HostRenderServices::forget(const void* data) {
  known_.erase(data);
  lastData_ = nullptr;
}

PF_EffectWorld* HostRenderServices::worldOf(const Image& image) {
  // The null test keeps an empty Image from matching the cache while lastData_ is also null.
  if (image.data != nullptr && image.data == lastData_) return lastWorld_;
  auto it = known_.find(image.data);
  // Misses are cached too, so a repeated lookup of the same unknown address returns null without
  // searching the map.
  lastData_ = image.data;
  lastWorld_ = it == known_.end() ? nullptr : it->second;
  return lastWorld_;
}

ErrorCode HostRenderServices::newImage(int32_t width, int32_t height, PixelDepth depth, Image& image) {
  PF_EffectWorld world;
  std::memset(&world, 0, sizeof world);
  PF_Err err;
  switch (depth) {
    case DEPTH_8:
      // 8-bit and 16-bit worlds come from World suite 1 with cleared pixels. Float worlds come
      // from World suite 2 in ARGB128, where the 1 asks for cleared pixels.
      err = suites_.worlds()->new_world(in_->effect_ref, width, height, PF_NewWorldFlag_CLEAR_PIXELS, &world);
      break;
    case DEPTH_16:
      err = suites_.worlds()->new_world(in_->effect_ref, width, height,
                                        PF_NewWorldFlag_CLEAR_PIXELS | PF_NewWorldFlag_DEEP_PIXELS, &world);
      break;
    case DEPTH_FLOAT:
      err = world2_->PF_NewWorld(in_->effect_ref, width, height, 1, PF_PixelFormat_ARGB128, &world);
      break;
    default:
      // An unknown depth creates nothing and leaves image untouched.
      return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (err != PF_Err_NONE) return err;
  try {
    // known_ must point at the list's copy, not at the local world that dies on return; list
    // elements keep their address while others are erased.
    made_.push_back(world);
  } catch (const std::bad_alloc&) {
    // Not recorded, so the destructor would not find it: give it back now.
    suites_.worlds()->dispose_world(in_->effect_ref, &world);
    return PF_Err_OUT_OF_MEMORY;
  }
  PF_EffectWorld& kept = made_.back();
  remember(kept.data, &kept);
  image = Image{kept.width, kept.height, kept.rowbytes, depth, kept.data};
  return PF_Err_NONE;
}

ErrorCode HostRenderServices::disposeImage(Image& image) {
  // Only worlds made here can be disposed; the call's own world and adopted worlds are not in
  // made_ and get PF_Err_BAD_CALLBACK_PARAM. Each address is forgotten before its world goes, and
  // image is cleared even when the host reports an error.
  for (auto it = made_.begin(); it != made_.end(); ++it) {
    if (it->data != image.data) continue;
    forget(it->data);
    const PF_Err err = suites_.worlds()->dispose_world(in_->effect_ref, &*it);
    made_.erase(it);
    image = Image{};
    return err;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

ErrorCode HostRenderServices::copyImage(const Image& source, Image& destination) {
  PF_EffectWorld* src = worldOf(source);
  PF_EffectWorld* dst = worldOf(destination);
  if (src == nullptr || dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // With both rectangles null, the host copies the whole source world into the whole destination
  // world.
  return in_->utils->copy(in_->effect_ref, src, dst, nullptr, nullptr);
}

ErrorCode HostRenderServices::fillImage(Image& destination, Pixel8 color) {
  PF_EffectWorld* dst = worldOf(destination);
  if (dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The colour is copied field by field into the host's pixel, and the null rectangle fills the
  // whole world.
  const PF_Pixel pixel{color.alpha, color.red, color.green, color.blue};
  return in_->utils->fill(in_->effect_ref, &pixel, nullptr, dst);
}

int32_t* HostRenderServices::newKernel(int32_t count) {
  // A zero or negative count returns null before any host call.
  if (count <= 0) return nullptr;
  // The byte size is computed in 64 bits, so a large count cannot overflow before it reaches the
  // host.
  PF_Handle handle = in_->utils->host_new_handle(static_cast<uint64_t>(count) * sizeof(int32_t));
  if (handle == nullptr) return nullptr;
  // The handle stays locked for the kernel's whole life. The engine keeps only this pointer, so
  // kernels_ maps it back to its handle for disposal.
  auto* kernel = static_cast<int32_t*>(in_->utils->host_lock_handle(handle));
  if (kernel == nullptr) {
    in_->utils->host_dispose_handle(handle);
    return nullptr;
  }
  try {
    // If recording fails, the handle is disposed here, because neither disposeKernel nor the
    // destructor could find it later.
    kernels_[kernel] = handle;
  } catch (const std::bad_alloc&) {
    in_->utils->host_dispose_handle(handle);
    return nullptr;
  }
  return kernel;
}

void HostRenderServices::disposeKernel(int32_t* kernel) {
  auto it = kernels_.find(kernel);
  // Pointers that are not recorded, null among them, are ignored.
  if (it == kernels_.end()) return;
  in_->utils->host_dispose_handle(it->second);
  kernels_.erase(it);
}

ErrorCode HostRenderServices::acquireLayer(std::optional<Image>& layer) {
  // Clearing first means a failed checkout leaves no image from an earlier acquisition.
  layer.reset();
  // checkout first checks in any layer still held, so repeated calls do not stack check-outs.
  const PF_Err err = layer_.checkout(PARAM_LAYER);
  if (err != PF_Err_NONE) return err;
  const PF_LayerDef& ld = layer_.def().u.ld.ld;
  // Null pixel data still counts as success and leaves layer empty; the check-out stays held until
  // releaseLayer.
  if (ld.data != nullptr) {
    // The host hands the layer over as a world of its own; remember it so
    // the samplers and un-premultiplying reach the host's record.
    layer = Image{ld.width, ld.height, ld.rowbytes, depth_, ld.data};
    remember(ld.data, const_cast<PF_LayerDef*>(&layer_.def().u.ld.ld));
  }
  return PF_Err_NONE;
}

void HostRenderServices::releaseLayer() {
  if (!layer_.held()) return;
  // The layer is forgotten before check-in so that known_ never maps an address the host has taken
  // back.
  forget(layer_.def().u.ld.ld.data);
  layer_.checkin();
}

ErrorCode HostRenderServices::checkAbort() { return in_->inter.abort(in_->effect_ref); }

ErrorCode HostRenderServices::reportProgress(int32_t current, int32_t total) {
  return in_->inter.progress(in_->effect_ref, current, total);
}

void HostRenderServices::showErrorMessage(const char* text) { ShowMessage(in_, out_, text); }

PF_SampPB HostRenderServices::samplingRequest(const Image& image, Fixed rx, Fixed ry) {
  // Value-initialisation zeroes every field; only the radii and the source are set. An unknown
  // image gives a null src, which is passed to the host as it is.
  PF_SampPB pb{};
  pb.x_radius = rx;
  pb.y_radius = ry;
  pb.src = worldOf(image);
  return pb;
}

ErrorCode HostRenderServices::areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, Pixel8& out) {
  const PF_SampPB pb = samplingRequest(image, rx, ry);
  return suites_.sampling8()->area_sample(in_->effect_ref, x, y, &pb, hostPixel(out));
}
ErrorCode HostRenderServices::areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, Pixel16& out) {
  const PF_SampPB pb = samplingRequest(image, rx, ry);
  return suites_.sampling16()->area_sample16(in_->effect_ref, x, y, &pb, hostPixel(out));
}
ErrorCode HostRenderServices::areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, PixelF& out) {
  const PF_SampPB pb = samplingRequest(image, rx, ry);
  return suites_.samplingFloat()->area_sample_float(in_->effect_ref, x, y, &pb, hostPixel(out));
}

ErrorCode HostRenderServices::subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel8& out) {
  const PF_SampPB pb = samplingRequest(image, 0, 0);
  return suites_.sampling8()->subpixel_sample(in_->effect_ref, sx, sy, &pb, hostPixel(out));
}
ErrorCode HostRenderServices::subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel16& out) {
  const PF_SampPB pb = samplingRequest(image, 0, 0);
  return suites_.sampling16()->subpixel_sample16(in_->effect_ref, sx, sy, &pb, hostPixel(out));
}
ErrorCode HostRenderServices::subpixelSample(const Image& image, Fixed sx, Fixed sy, PixelF& out) {
  const PF_SampPB pb = samplingRequest(image, 0, 0);
  return suites_.samplingFloat()->subpixel_sample_float(in_->effect_ref, sx, sy, &pb, hostPixel(out));
}

ErrorCode HostRenderServices::subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                                Pixel8* out, Pixel8& last) {
  // An empty or negative run returns at once, without touching out or last.
  if (count <= 0) return PF_Err_NONE;
  const PF_SampPB pb = samplingRequest(image, 0, 0);
  const auto* suite = suites_.sampling8();
  return sampleRun(pb, sx, sy, count, out, last, [&](Fixed x, Fixed y, const PF_SampPB* p, PF_Pixel* dst) {
    return suite->subpixel_sample(in_->effect_ref, x, y, p, dst);
  });
}
ErrorCode HostRenderServices::subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                                Pixel16* out, Pixel16& last) {
  if (count <= 0) return PF_Err_NONE;
  const PF_SampPB pb = samplingRequest(image, 0, 0);
  const auto* suite = suites_.sampling16();
  return sampleRun(pb, sx, sy, count, out, last, [&](Fixed x, Fixed y, const PF_SampPB* p, PF_Pixel16* dst) {
    return suite->subpixel_sample16(in_->effect_ref, x, y, p, dst);
  });
}
ErrorCode HostRenderServices::subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                                PixelF* out, PixelF& last) {
  if (count <= 0) return PF_Err_NONE;
  const PF_SampPB pb = samplingRequest(image, 0, 0);
  const auto* suite = suites_.samplingFloat();
  return sampleRun(pb, sx, sy, count, out, last, [&](Fixed x, Fixed y, const PF_SampPB* p, PF_PixelFloat* dst) {
    return suite->subpixel_sample_float(in_->effect_ref, x, y, p, dst);
  });
}

ErrorCode HostRenderServices::unpremultiply(Image& image) {
  PF_EffectWorld* world = worldOf(image);
  if (world == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // A forward flag of 0 makes the host divide colour by alpha in place, which reverses
  // premultiplication.
  return in_->utils->premultiply(in_->effect_ref, 0, world);
}

ErrorCode HostRenderServices::convolveImage(Image& image, const int32_t* kernel, int32_t count, bool vertical) {
  PF_EffectWorld* world = worldOf(image);
  if (world == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The whole buffer is blurred: the shadow spreads into every part of it,
  // whatever area of the output this render covers.
  const PF_LRect area{0, 0, world->width, world->height};
  // The kernel is one-dimensional and normalized, and it runs horizontally unless vertical is set;
  // blurring in both directions takes one call per direction.
  const int32_t flags = PF_KernelFlag_1D | PF_KernelFlag_NORMALIZED | (vertical ? PF_KernelFlag_VERTICAL : 0);
  // The same weights serve all four channels, and world is both source and destination, so the
  // blur happens in place; the const_cast exists only because the host's parameter is not const.
  void* weights = const_cast<int32_t*>(kernel);
  return suites_.worldTransform()->convolve(in_->effect_ref, world, &area, flags, count, weights, weights,
                                            weights, weights, world);
}

}  // namespace quiltora
