#include "host/smart_render.h"

#include "engine/render_pipeline.h"
#include "engine/render_settings.h"
#include "host/host_render_services.h"
#include "host/param_indices.h"

// The engine speaks the host's error codes without seeing the host's headers:
// the two sets of numbers are one.
static_assert(quiltora::ERR_IMAGES_DO_NOT_FIT == quiltora::PF_Err_IMAGES_DO_NOT_FIT);
static_assert(quiltora::ERR_NONE == PF_Err_NONE && quiltora::ERR_OUT_OF_MEMORY == PF_Err_OUT_OF_MEMORY &&
              quiltora::ERR_INTERNAL_STRUCT_DAMAGED == PF_Err_INTERNAL_STRUCT_DAMAGED &&
              quiltora::ERR_BAD_CALLBACK_PARAM == PF_Err_BAD_CALLBACK_PARAM);

namespace quiltora {

namespace {

constexpr char WORLD_SUITE_LOAD_MESSAGE[] = "Couldn't load suite.";
constexpr char WORLD_SUITE_RELEASE_MESSAGE[] = "Couldn't release suite.";

// "PF World Suite" 2 is taken explicitly for the whole call. The normal path
// gives it back itself, with its message on failure; this gives it back when
// a missing suite unwinds the call instead.
class WorldSuite2Hold {
 public:
  explicit WorldSuite2Hold(const PF_InData* in) : in_(in) {}
  ~WorldSuite2Hold() {
    if (suite != nullptr) in_->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION2);
  }
  WorldSuite2Hold(const WorldSuite2Hold&) = delete;
  WorldSuite2Hold& operator=(const WorldSuite2Hold&) = delete;
  PF_Err release(PF_OutData* out) {
    if (suite == nullptr) return PF_Err_NONE;
    suite = nullptr;
    return ReleaseSuiteWithMessage(in_, out, PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION2, WORLD_SUITE_RELEASE_MESSAGE);
  }
  const void* suite = nullptr;

 private:
  const PF_InData* in_;
};

// Both images must be addressable for the input's width over the same
// height, and the output must be at least as wide as the input: otherwise
// the pattern would be written beyond the output's pixels.
PF_Err checkFit(const PF_EffectWorld& input, const PF_EffectWorld& output, PixelDepth depth) {
  const uint32_t bytesPerPixel = static_cast<uint32_t>(pixelSize(depth));
  const uint32_t inputRow = static_cast<uint32_t>(input.rowbytes) / bytesPerPixel;
  const uint32_t outputRow = static_cast<uint32_t>(output.rowbytes) / bytesPerPixel;
  if (input.width < 0 || input.height < 0) return PF_Err_IMAGES_DO_NOT_FIT;
  const uint32_t width = static_cast<uint32_t>(input.width);
  if (inputRow < width || outputRow < width) return PF_Err_IMAGES_DO_NOT_FIT;
  if (output.width < input.width) return PF_Err_IMAGES_DO_NOT_FIT;
  if (input.height != output.height) return PF_Err_IMAGES_DO_NOT_FIT;
  return PF_Err_NONE;
}

}  // namespace

bool depthOfPixelFormat(PF_PixelFormat format, PixelDepth& depth) {
  switch (format) {
    case PF_PixelFormat_ARGB32: depth = DEPTH_8; return true;
    case PF_PixelFormat_ARGB64: depth = DEPTH_16; return true;
    case PF_PixelFormat_ARGB128: depth = DEPTH_FLOAT; return true;
    default: return false;
  }
}

PF_Err HandleSmartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra) {
  if (extra == nullptr || extra->input == nullptr || extra->cb == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  HostSuites suites(in);
  auto settingsHandle = static_cast<PF_Handle>(extra->input->pre_render_data);
  if (settingsHandle == nullptr ||
      suites.handles()->host_get_handle_size(settingsHandle) < sizeof(RenderSettings)) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  auto* settings = static_cast<RenderSettings*>(suites.handles()->host_lock_handle(settingsHandle));
  if (settings == nullptr) return PF_Err_BAD_CALLBACK_PARAM;

  PF_Err err = PF_Err_NONE;
  PF_EffectWorld* input = nullptr;
  PF_EffectWorld* output = nullptr;
  WorldSuite2Hold world2(in);
  PF_PixelFormat format = PF_PixelFormat_INVALID;

  err = extra->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
  if (!err) err = extra->cb->checkout_output(in->effect_ref, &output);
  if (!err && (input == nullptr || output == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
  if (!err) {
    err = AcquireSuiteWithMessage(in, out, PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION2, WORLD_SUITE_LOAD_MESSAGE,
                                  &world2.suite);
  }
  const auto* worldSuite2 = static_cast<const PF_WorldSuite2*>(world2.suite);
  if (!err) err = worldSuite2->PF_GetPixelFormat(input, &format);

  PixelDepth depth = DEPTH_8;
  // A failure before the format was read leaves it invalid, and every such
  // failure ends here as 516.
  if (!depthOfPixelFormat(format, depth)) err = PF_Err_BAD_CALLBACK_PARAM;
  if (!err) err = checkFit(*input, *output, depth);

  if (!err) {
    ParamCheckout offset(in);
    err = offset.checkout(PARAM_OFFSET);
    if (!err) {
      settings->offsetX = offset.def().u.td.x_value;
      settings->offsetY = offset.def().u.td.y_value;
    }
  }

  if (!err) {
    HostRenderServices services(in, out, suites, worldSuite2, depth);
    const Image inputImage = services.adopt(input);
    Image outputImage = services.adopt(output);
    err = renderPattern(*settings, inputImage, outputImage, depth, services);
  }

  const PF_Err releaseErr = world2.release(out);
  if (!err) err = releaseErr;
  return err;
}

}  // namespace quiltora
