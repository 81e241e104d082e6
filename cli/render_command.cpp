// quiltora render: frames through the offline host, one after another.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>

#include "cli/app.h"
#include "cli/background.h"
#include "cli/errors.h"
#include "cli/frame_range.h"
#include "cli/image_file.h"
#include "cli/interrupt.h"
#include "cli/name_pattern.h"
#include "cli/progress.h"

namespace quiltora::cli {

namespace {

offline::HostImage toHost(const Raster& r) {
  offline::HostImage image(r.width, r.height, r.depth);
  const Image view = image.view();
  for (int32_t y = 0; y < r.height; ++y)
    std::memcpy(view.row<uint8_t>(y), r.view().row<uint8_t>(y), static_cast<size_t>(r.rowBytes()));
  return image;
}

Raster fromHost(const offline::HostImage& image) {
  Raster r = Raster::make(image.width(), image.height(), image.depth(), "the rendered frame");
  const Image view = image.view();
  for (int32_t y = 0; y < r.height; ++y)
    std::memcpy(r.view().row<uint8_t>(y), view.row<uint8_t>(y), static_cast<size_t>(r.rowBytes()));
  return r;
}

std::pair<int32_t, int32_t> parseSize(const std::string& text) {
  const size_t x = text.find_first_of("xX");
  try {
    size_t used = 0;
    if (x != std::string::npos) {
      const long w = std::stol(text.substr(0, x), &used);
      if (used == x) {
        const std::string rest = text.substr(x + 1);
        const long h = std::stol(rest, &used);
        if (used == rest.size() && w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX)
          return {static_cast<int32_t>(w), static_cast<int32_t>(h)};
      }
    }
  } catch (const std::exception&) {
  }
  throw UsageError("--size: \"" + text + "\" is not a size written WxH (such as 1920x1080)");
}

PixelDepth parseDepth(const std::string& text) {
  if (text == "8") return DEPTH_8;
  if (text == "16") return DEPTH_16;
  if (text == "32" || text == "float") return DEPTH_FLOAT;
  throw UsageError("--depth: \"" + text + "\" is not a depth (choose one of: 8, 16, 32)");
}

int32_t parseResolution(const std::string& text) {
  if (text == "full") return 1;
  if (text == "half") return 2;
  if (text == "third") return 3;
  if (text == "quarter") return 4;
  throw UsageError("--resolution: unknown choice \"" + text + "\" (choose one of: full, half, third, quarter)");
}

// time_scale / time_step = fps, in whole numbers: 24 -> 24/1, 29.97 -> 29970/1000.
std::pair<int32_t, uint32_t> timing(double fps) {
  // Below 0.001 the time scale would round to 0.
  if (!(fps >= 0.001) || fps > 100000)
    throw UsageError("--fps: must be between 0.001 and 100000 (got " + std::to_string(fps) + ")");
  if (fps == std::floor(fps)) return {1, static_cast<uint32_t>(fps)};
  return {1000, static_cast<uint32_t>(std::llround(fps * 1000))};
}

// Images read per frame when their names are numbered, else once.
class ImageSource {
 public:
  explicit ImageSource(std::string name) : pattern_(std::move(name)) {}
  const Raster& at(int32_t frame) {
    const std::string name = pattern_.name(frame);
    if (!cached_ || name != cachedName_) {
      cached_ = readImage(name);
      cachedName_ = name;
    }
    return *cached_;
  }

 private:
  NamePattern pattern_;
  std::optional<Raster> cached_;
  std::string cachedName_;
};

std::string pluginFailure(int32_t frame, const offline::FrameResult& r) {
  const offline::CommandResult& failed = r.preRender.error ? r.preRender : r.render;
  std::string text = "the plug-in could not render frame " + std::to_string(frame);
  if (!failed.message.empty()) text += ": \"" + failed.message + "\"";
  return text + " (error " + std::to_string(failed.error) + (r.preRender.error ? ", in pre-render)" : ")");
}

}  // namespace

int runRender(LoadedEffect& effect, const RenderOptions& o, const ControlOptions& controls,
              const std::vector<std::string>& arguments) {
  const bool worker = !o.workerFrames.empty();
  installInterruptHandler(worker);
  if (worker) {
    if (o.workerParent > 0) followParent(static_cast<pid_t>(o.workerParent));
    quietImageWarnings();  // the parent has said them
  }
  const std::vector<int32_t> frames = parseFrameList(worker ? o.workerFrames : o.framesGiven ? o.frames : "1");
  // A frame given twice would be rendered twice: over its own output when
  // that is also the input, and by two workers racing on one file.
  std::vector<int32_t> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
    throw UsageError("--frames: frame " + std::to_string(*twice) + " is given twice");
  const NamePattern output(o.output);
  if (frames.size() > 1 && !output.numbered())
    throw UsageError("--output: " + o.output + " has no frame number (#, @ or %04d) for " +
                     std::to_string(frames.size()) + " frames");
  if (o.jobs < 1) throw UsageError("--jobs: must be at least 1 (got " + std::to_string(o.jobs) + ")");
  const auto [timeStep, timeScale] = timing(o.fps);
  // The host's time is a 32-bit count of time steps.
  for (const int32_t frame : frames)
    if (int64_t{frame} * timeStep > INT32_MAX || int64_t{frame} * timeStep < INT32_MIN)
      throw UsageError("--frames: frame " + std::to_string(frame) + " is beyond the host's time range (at most " +
                       std::to_string(INT32_MAX / timeStep) + " at this --fps)");
  const int32_t downsample = parseResolution(o.resolution);
  const auto [width, height] = parseSize(o.size);
  std::optional<PixelDepth> depth;
  if (!o.depth.empty()) depth = parseDepth(o.depth);
  checkWritable(output.name(frames.front()));

  // Every value is checked before any work starts, workers or not.
  const AppliedControls applied = applyControls(effect, controls, o.layer, timeStep);
  std::optional<ImageSource> input, layer;
  if (!o.input.empty()) input.emplace(o.input);
  if (!applied.layerFile.empty()) layer.emplace(applied.layerFile);
  // A missing first image is reported before any worker starts.
  if (input) input->at(frames.front());
  if (layer) layer->at(frames.front());

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const bool showProgress = !o.quiet && (terminal || o.progress);
  if (o.jobs > 1 && frames.size() > 1 && !worker) {
    std::vector<std::string> args = arguments;
    return runWorkers(args, frames, std::min<int>(o.jobs, static_cast<int>(frames.size())), showProgress);
  }

  Progress progress(std::cerr, !showProgress ? Progress::Mode::OFF : terminal ? Progress::Mode::TERMINAL : Progress::Mode::LOG);
  offline::OfflineHost& host = *effect.host;
  host.setAbortCheck([] { return interruptRequested.load(); });
  host.setProgressHandler([&](int32_t current, int32_t total) { progress.within(current, total); });

  std::optional<offline::HostImage> background;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int32_t frame = frames[i];
    if (interruptRequested) throw Interrupted();
    progress.startFrame(frame, static_cast<int32_t>(i + 1), static_cast<int32_t>(frames.size()));

    offline::HostImage inputImage, layerImage;
    const offline::HostImage* inputPtr = nullptr;
    if (input) {
      inputImage = toHost(input->at(frame));
      inputPtr = &inputImage;
    } else {
      if (!background) background = toHost(makeBackground(width, height));
      inputPtr = &*background;
    }
    if (layer) layerImage = toHost(layer->at(frame));

    offline::FrameRequest request;
    request.time = static_cast<int32_t>(int64_t{frame} * timeStep);
    request.timeStep = timeStep;
    request.timeScale = timeScale;
    request.input = inputPtr;
    request.layer = layer ? &layerImage : nullptr;
    request.depth = depth ? *depth : inputPtr->depth();
    request.downsample = downsample;
    const offline::FrameResult result = host.renderFrame(request);
    host.clearCallLog();  // a long sequence should not pile up the host's record
    if (interruptRequested) throw Interrupted();
    if (result.error()) throw Failure(pluginFailure(frame, result));
    if (result.output.width() <= 0 || result.output.height() <= 0)
      throw Failure("the plug-in rendered no image for frame " + std::to_string(frame));

    // A worker whose parent has ended writes nothing more.
    writeImage(fromHost(result.output), output.name(frame), [] { return interruptRequested.load() || parentGone(); });
    progress.frameDone();
    if (o.workerReport) {
      std::cout << "done " << frame << std::endl;
    }
  }
  progress.finish();
  effect.host->finish();
  return 0;
}

}  // namespace quiltora::cli
