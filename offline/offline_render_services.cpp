// RenderServices carried out by the offline image operations, with fault
// injection, a record of calls and an account of every resource handed out.
#include "offline/offline_render_services.h"

#include <algorithm>
#include <cstdlib>

#include "offline/bilinear.h"

namespace quiltora::offline {

namespace {

// Formats an image as "WxH depth N", where N is the depth's enumerator value; the outstanding and
// misuse lines use it to name the image.
std::string describe(const Image& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " depth " +
         std::to_string(static_cast<int>(image.depth));
}

}  // namespace

// A value outside the enumerators falls out of the switch and gets "unknown operation" rather than
// a null pointer.
const char* operationName(Operation op) {
  switch (op) {
    case Operation::NewImage: return "newImage";
    case Operation::DisposeImage: return "disposeImage";
    case Operation::CopyImage: return "copyImage";
    case Operation::FillImage: return "fillImage";
    case Operation::NewKernel: return "newKernel";
    case Operation::DisposeKernel: return "disposeKernel";
    case Operation::AcquireLayer: return "acquireLayer";
    case Operation::ReleaseLayer: return "releaseLayer";
    case Operation::CheckAbort: return "checkAbort";
    case Operation::ReportProgress: return "reportProgress";
    case Operation::ShowErrorMessage: return "showErrorMessage";
    case Operation::AreaSample: return "areaSample";
    case Operation::Unpremultiply: return "unpremultiply";
    case Operation::SubpixelSample: return "subpixelSample";
    case Operation::ConvolveImage: return "convolveImage";
  }
  return "unknown operation";
}

OfflineRenderServices::~OfflineRenderServices() {
  // What the caller leaked is reported by outstanding(); the memory itself is
  // still ours to free.
  for (auto& [data, image] : images_) offline::disposeImage(image);
  // The free functions are called directly, not the members, so tearing down neither counts calls
  // nor records misuses.
  for (auto& [kernel, count] : kernels_) offline::disposeKernel(kernel);
}

// Plans the call-th call of op to fail. It returns false and plans nothing in these cases: for the
// three operations whose members return void and so could not report an error, for an op past
// OPERATION_COUNT, for a call below 1, or for ERR_NONE. NewKernel is the exception to the last
// case: it accepts any code but always records ERR_OUT_OF_MEMORY.
bool OfflineRenderServices::failOn(Operation op, int64_t call, ErrorCode code) {
  if (op == Operation::DisposeKernel || op == Operation::ReleaseLayer ||
      op == Operation::ShowErrorMessage) {
    return false;
  }
  if (static_cast<size_t>(op) >= OPERATION_COUNT || call < 1) return false;
  if (code == ERR_NONE && op != Operation::NewKernel) return false;
  // A failing NewKernel returns null, which the engine reads as out of memory.
  account_.failOn(op, call, op == Operation::NewKernel ? ERR_OUT_OF_MEMORY : code);
  return true;
}

// Every operation passes through here before doing anything; a nonzero result is the planned
// failure for this call, and the caller returns it without touching its inputs.
ErrorCode OfflineRenderServices::enter(Operation op) { return account_.enter(op); }

// Builds one line per image and kernel still registered, then a line for any layer imbalance, then
// the misuses account_ collected. For example, after two acquires and one release the imbalance
// line reads "layer acquired 1 time(s) more than released".
std::vector<std::string> OfflineRenderServices::outstanding() const {
  std::vector<std::string> lines;
  for (const auto& [data, image] : images_) lines.push_back("image " + describe(image) + " not disposed");
  for (const auto& [kernel, count] : kernels_) {
    lines.push_back("kernel of " + std::to_string(count) + " entries not disposed");
  }
  if (layersHeld_ > 0) lines.push_back("layer acquired " + std::to_string(layersHeld_) + " time(s) more than released");
  lines.insert(lines.end(), account_.misuses().begin(), account_.misuses().end());
  return lines;
}

ErrorCode OfflineRenderServices::newImage(int32_t width, int32_t height, PixelDepth depth, Image& image) {
  if (const ErrorCode e = enter(Operation::NewImage)) {
    // A planned failure empties the image so the caller cannot read stale pixels.
    image = Image{};
    return e;
  }
  if (const ErrorCode e = spares_.make(width, height, depth, image, allocationLimit_)) return e;
  // The image is registered only once spares_ has made it within allocationLimit_, keyed by its
  // data pointer, which is what disposeImage looks up.
  images_.emplace(image.data, image);
  return ERR_NONE;
}

// A planned failure returns before the lookup, so the image stays registered and outstanding()
// keeps reporting it.
ErrorCode OfflineRenderServices::disposeImage(Image& image) {
  if (const ErrorCode e = enter(Operation::DisposeImage)) return e;
  const auto found = images_.find(image.data);
  // A null data pointer or an unknown one is recorded as a misuse and nothing is freed.
  if (image.data == nullptr || found == images_.end()) {
    misuse("disposeImage of an image these services did not make (" + describe(image) + ")");
    return ERR_INTERNAL_STRUCT_DAMAGED;
  }
  images_.erase(found);
  // The image goes back to spares_ instead of being freed.
  spares_.give(image);
  return ERR_NONE;
}

ErrorCode OfflineRenderServices::copyImage(const Image& source, Image& destination) {
  if (const ErrorCode e = enter(Operation::CopyImage)) return e;
  return offline::copyImage(source, destination);
}

ErrorCode OfflineRenderServices::fillImage(Image& destination, Pixel8 color) {
  if (const ErrorCode e = enter(Operation::FillImage)) return e;
  return offline::fillImage(destination, color);
}

// Returns null both on a planned failure and when the allocator refuses the count under
// allocationLimit_; only a non-null block is registered with its count.
int32_t* OfflineRenderServices::newKernel(int32_t count) {
  if (enter(Operation::NewKernel) != ERR_NONE) return nullptr;
  int32_t* kernel = offline::newKernel(count, allocationLimit_);
  if (kernel != nullptr) kernels_.emplace(kernel, count);
  return kernel;
}

void OfflineRenderServices::disposeKernel(int32_t* kernel) {
  // The result is ignored because this method cannot report an error, but the call is still
  // counted.
  enter(Operation::DisposeKernel);
  const auto found = kernels_.find(kernel);
  if (found == kernels_.end()) {
    // Freeing a block we did not hand out would corrupt the heap: record it instead.
    misuse("disposeKernel of a kernel these services did not make");
    return;
  }
  kernels_.erase(found);
  offline::disposeKernel(kernel);
}

ErrorCode OfflineRenderServices::acquireLayer(std::optional<Image>& layer) {
  // The layer is cleared first, so a failed acquire or one with no usable layer leaves it empty.
  layer.reset();
  if (const ErrorCode e = enter(Operation::AcquireLayer)) return e;
  // As with a parameter check-out, a successful acquire is held (and must be
  // released) even when no layer is chosen or it has no pixels.
  ++layersHeld_;
  // A layer is handed over only when it has data and a positive width and height; otherwise the
  // acquire still succeeds and still counts as held.
  if (layer_ && layer_->data != nullptr && layer_->width > 0 && layer_->height > 0) layer = layer_;
  return ERR_NONE;
}

void OfflineRenderServices::releaseLayer() {
  enter(Operation::ReleaseLayer);
  // Releasing with nothing held would underflow the count, so it is recorded as a misuse instead.
  if (layersHeld_ == 0) {
    misuse("releaseLayer without a layer held");
    return;
  }
  --layersHeld_;
}

ErrorCode OfflineRenderServices::checkAbort() { return enter(Operation::CheckAbort); }

ErrorCode OfflineRenderServices::reportProgress(int32_t current, int32_t total) {
  // Recorded before the injected failure: the report was made either way.
  progress_.push_back({current, total});
  return enter(Operation::ReportProgress);
}

void OfflineRenderServices::showErrorMessage(const char* text) {
  enter(Operation::ShowErrorMessage);
  // A null text is stored as an empty message so messages_ never holds a null.
  messages_.emplace_back(text != nullptr ? text : "");
}

// There is one overload per pixel type; each counts the call before sampling, so a planned failure
// leaves out untouched.
ErrorCode OfflineRenderServices::areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry,
                                            Pixel8& out) {
  if (const ErrorCode e = enter(Operation::AreaSample)) return e;
  return offline::areaSample(image, x, y, rx, ry, out);
}
ErrorCode OfflineRenderServices::areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry,
                                            Pixel16& out) {
  if (const ErrorCode e = enter(Operation::AreaSample)) return e;
  return offline::areaSample(image, x, y, rx, ry, out);
}
ErrorCode OfflineRenderServices::areaSample(const Image& image, Fixed x, Fixed y, Fixed rx, Fixed ry,
                                            PixelF& out) {
  if (const ErrorCode e = enter(Operation::AreaSample)) return e;
  return offline::areaSample(image, x, y, rx, ry, out);
}

ErrorCode OfflineRenderServices::unpremultiply(Image& image) {
  if (const ErrorCode e = enter(Operation::Unpremultiply)) return e;
  return offline::unpremultiply(image);
}

// Each overload samples one point bilinearly.
ErrorCode OfflineRenderServices::subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel8& out) {
  if (const ErrorCode e = enter(Operation::SubpixelSample)) return e;
  return detail::sampleBilinear(image, sx, sy, out);
}
ErrorCode OfflineRenderServices::subpixelSample(const Image& image, Fixed sx, Fixed sy, Pixel16& out) {
  if (const ErrorCode e = enter(Operation::SubpixelSample)) return e;
  return detail::sampleBilinear(image, sx, sy, out);
}
ErrorCode OfflineRenderServices::subpixelSample(const Image& image, Fixed sx, Fixed sy, PixelF& out) {
  if (const ErrorCode e = enter(Operation::SubpixelSample)) return e;
  return detail::sampleBilinear(image, sx, sy, out);
}

// Serves a whole row of subpixel samples as count calls. The account lets the first passed calls
// through and returns the planned error of the first call that fails. For example, if 2 of 5 pass,
// out[0] and out[1] are sampled, last becomes out[1], and out[2] through out[4] repeat it. When
// passed is 0, the whole row repeats the incoming last.
template <class T>
ErrorCode OfflineRenderServices::sampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                           typename T::Pixel* out, typename T::Pixel& last) {
  // An empty or negative count samples nothing and counts no call.
  if (count <= 0) return ERR_NONE;
  // For an image of the wrong kind only one call is counted, and the whole row is filled with
  // last.
  if (const ErrorCode e = detail::checkImageOf<T>(image)) {
    // The first call fails: by its planned failure if it has one, else for the image.
    const ErrorCode planned = enter(Operation::SubpixelSample);
    std::fill_n(out, count, last);
    return planned != ERR_NONE ? planned : e;
  }
  ErrorCode planned = ERR_NONE;
  const int64_t passed = account_.enterRun(Operation::SubpixelSample, count, planned);
  detail::bilinearRun<T>(image, sx, sy, passed, out);
  if (passed > 0) last = out[passed - 1];
  // A failed call leaves last as it was.
  std::fill(out + passed, out + count, last);
  return planned;
}

// Each overload selects the traits for its pixel type.
ErrorCode OfflineRenderServices::subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                                   Pixel8* out, Pixel8& last) {
  return sampleRow<Traits8>(image, sx, sy, count, out, last);
}
ErrorCode OfflineRenderServices::subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                                   Pixel16* out, Pixel16& last) {
  return sampleRow<Traits16>(image, sx, sy, count, out, last);
}
ErrorCode OfflineRenderServices::subpixelSampleRow(const Image& image, Fixed sx, Fixed sy, int32_t count,
                                                   PixelF* out, PixelF& last) {
  return sampleRow<TraitsF>(image, sx, sy, count, out, last);
}

ErrorCode OfflineRenderServices::convolveImage(Image& image, const int32_t* kernel, int32_t count,
                                               bool vertical) {
  if (const ErrorCode e = enter(Operation::ConvolveImage)) return e;
  // The whole image, in place: the engine relies on all of it being blurred.
  const Rect all{0, 0, image.width, image.height};
  // Source and destination are the same image, so the convolution runs over the full image
  // rectangle in place.
  return offline::convolve(image, image, all, kernel, count, vertical);
}

}  // namespace quiltora::offline
