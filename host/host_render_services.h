// The engine's RenderServices bound to the host for one render call: images
// are host worlds, kernels host handles, the Layer image a parameter check-out,
// and sampling, convolution, copy, fill and un-premultiplying the host's own.
#pragma once

#include <list>
#include <map>
#include <optional>

#include "engine/render_services.h"
#include "host/host_scopes.h"

namespace quiltora {

class HostRenderServices : public RenderServices {
 public:
  // input and output are the call's worlds; world2 is "PF World Suite" 2,
  // which the render call holds for its whole length.
  HostRenderServices(PF_InData* in, PF_OutData* out, HostSuites& suites, const PF_WorldSuite2* world2,
                     PixelDepth depth);
  // Gives back any world, kernel or layer still held.
  ~HostRenderServices() override;
  HostRenderServices(const HostRenderServices&) = delete;
  HostRenderServices& operator=(const HostRenderServices&) = delete;

  // The engine's view of a host world, remembered so host calls on it get the
  // host's own record back.
  Image adopt(PF_EffectWorld* world);

  ErrorCode newImage(int32_t width, int32_t height, PixelDepth depth, Image& image) override;
  ErrorCode disposeImage(Image& image) override;
  ErrorCode copyImage(const Image& source, Image& destination) override;
  ErrorCode fillImage(Image& destination, Pixel8 color) override;
  int32_t* newKernel(int32_t count) override;
  void disposeKernel(int32_t* kernel) override;
  ErrorCode acquireLayer(std::optional<Image>& layer) override;
  void releaseLayer() override;
  ErrorCode checkAbort() override;
  ErrorCode reportProgress(int32_t current, int32_t total) override;
  void showErrorMessage(const char* text) override;
  ErrorCode areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, Pixel8& out) override;
  ErrorCode areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, Pixel16& out) override;
  ErrorCode areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry, PixelF& out) override;
  ErrorCode unpremultiply(Image& image) override;
  ErrorCode subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel8& out) override;
  ErrorCode subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel16& out) override;
  ErrorCode subpixelSample(const Image& image, Fixed sx, Fixed sy, PixelF& out) override;
  // A run is still one host sample per pixel; the request and the suite are
  // looked up once per run.
  ErrorCode subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count, Pixel8* out,
                              Pixel8& last) override;
  ErrorCode subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count, Pixel16* out,
                              Pixel16& last) override;
  ErrorCode subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count, PixelF* out,
                              PixelF& last) override;
  ErrorCode convolveImage(Image& image, const int32_t* kernel, int32_t count, bool vertical) override;

 private:
  PF_EffectWorld* worldOf(const Image& image);
  // known_ is changed only through these, which also forget the last lookup.
  void remember(const void* data, PF_EffectWorld* world);
  void forget(const void* data);
  PF_SampPB samplingRequest(const Image& image, Fixed rx, Fixed ry);

  PF_InData* in_;
  PF_OutData* out_;
  HostSuites& suites_;
  const PF_WorldSuite2* world2_;
  PixelDepth depth_;
  // Worlds by their pixel address: the call's own and every one made here.
  std::map<const void*, PF_EffectWorld*> known_;
  // The last world looked up: the stamping loops ask for the same one once
  // per sample.
  const void* lastData_ = nullptr;
  PF_EffectWorld* lastWorld_ = nullptr;
  std::list<PF_EffectWorld> made_;
  std::map<int32_t*, PF_Handle> kernels_;
  ParamCheckout layer_;
};

}  // namespace quiltora
