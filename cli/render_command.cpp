// quiltora render: frames through the offline host, one after another.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli/app.h"
#include "images/background.h"
#include "values/errors.h"
#include "values/frame_range.h"
#include "values/frame_settings.h"
#include "runs/frame_work.h"
#include "images/image_file.h"
#include "runs/interrupt.h"
#include "values/name_pattern.h"
#include "runs/progress.h"
#include "runs/sequence.h"
#include "runs/workers.h"
#include "images/read_apart.h"

namespace quiltora::cli {

namespace {

int32_t floorDivide(int32_t value, int32_t by) {
  return static_cast<int32_t>(value >= 0 ? value / by : -((-int64_t{value} + by - 1) / by));
}

// Images read per frame when their names are numbered, else once. Only the
// image of the current name is held, and it is held in the render's depth
// when one is given, so a still is converted once rather than every frame
// (the host would convert it the same way).
class ImageSource {
 public:
  ImageSource(ImageReader& reader, std::string name, std::optional<PixelDepth> depth, ReadOptions options)
      : reader_(reader), pattern_(std::move(name)), depth_(depth), options_(options) {}
  const offline::HostImage& at(int32_t frame) {
    const std::string name = pattern_.name(frame);
    if (!cached_ || name != cachedName_) {
      cached_.reset();
      // Read apart: a codec that gives up on a damaged file ends its own
      // process, not this one with its outputs half-done.
      Raster read = reader_.read(name, options_, [] { return interruptRequested.load() || parentGone(); });
      origin_ = {read.originX, read.originY};
      cached_ = inRenderDepth(std::move(read), depth_);
      cachedName_ = name;
    }
    return *cached_;
  }
  // The frame's origin in the last file read (an EXR's display window).
  std::pair<int32_t, int32_t> origin() const { return origin_; }

 private:
  ImageReader& reader_;
  NamePattern pattern_;
  std::optional<PixelDepth> depth_;
  ReadOptions options_;
  std::optional<offline::HostImage> cached_;
  std::string cachedName_;
  std::pair<int32_t, int32_t> origin_{0, 0};
};

// What every frame of a render shares, checked before the first is rendered.
struct FrameJob {
  LoadedEffect& effect;
  NamePattern output;
  int32_t timeStep;
  uint32_t timeScale;
  int32_t downsample;
  std::optional<PixelDepth> depth;
  std::pair<int32_t, int32_t> size;  // of the built-in background
  std::optional<int> compression;
  std::optional<ImageSource> input, layer;
  std::optional<offline::HostImage> background;  // made once, in the render depth
  bool skipExisting = false;
  bool logFrames = false;  // one line per finished frame: wrote, skipped or failed
  bool keepGoing = false;  // a failed frame does not stop the rest

  const offline::HostImage& inputAt(int32_t frame) {
    if (input) return input->at(frame);
    if (!background) {
      background = inRenderDepth(makeBackground(size.first, size.second), depth);
    }
    return *background;
  }
};

// A log's line for a finished frame, in one write so that workers sharing
// the log do not interleave: "quiltora: wrote frame 12: out.0012.png",
// "quiltora: skipped frame 12: out.0012.png exists",
// "quiltora: failed frame 12: <why>".
void logFrame(const char* what, int32_t frame, const std::string& detail) {
  std::string line = std::string("quiltora: ") + what + " frame " + std::to_string(frame) + ": " + detail;
  std::replace(line.begin(), line.end(), '\n', ' ');
  writeLine(std::cerr, std::move(line));
}

// Renders the frames in order, showing progress; with `report` (a worker),
// says "done N" on the standard output after each frame is written and
// "failed N" for each frame that failed with --keep-going. A process whose
// parent it follows writes nothing once that parent has ended.
int renderFrames(FrameJob& job, const std::vector<int32_t>& frames, Progress& progress, bool report) {
  offline::OfflineHost& host = *job.effect.host;
  host.setAbortCheck([] { return interruptRequested.load(); });
  std::vector<int32_t> failed;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int32_t frame = frames[i];
    if (interruptRequested) throw Interrupted();
    const std::string outputName = job.output.name(frame);
    // Outputs are written whole or not at all, so one that exists is finished.
    std::error_code ec;
    if (job.skipExisting && std::filesystem::exists(outputName, ec)) {
      // A partial file a killed writer left beside it goes with the rerun.
      removeAbandonedPartialOf(outputName);
      if (job.logFrames) logFrame("skipped", frame, outputName + " exists");
      if (report) std::cout << "done " << frame << std::endl;
      continue;
    }
    try {
      progress.startFrame(frame, static_cast<int32_t>(i + 1), static_cast<int32_t>(frames.size()));

      offline::FrameRequest request;
      request.time = static_cast<int32_t>(int64_t{frame} * job.timeStep);
      request.timeStep = job.timeStep;
      request.timeScale = job.timeScale;
      request.input = &job.inputAt(frame);
      request.layer = job.layer ? &job.layer->at(frame) : nullptr;
      request.depth = job.depth ? *job.depth : request.input->depth();
      request.downsample = job.downsample;
      // Within a frame, progress counts the samples the module takes as it
      // stamps, then the rows it reports as it composites; the samples finer
      // than a percent of the frame, so the display passes every one.
      std::optional<FrameProgressWatch> watch;
      if (progress.shown())
        watch.emplace(host, request, 200, [&](int32_t percent) { progress.withinPercent(percent); });
      const offline::FrameResult result = host.renderFrame(request);
      watch.reset();
      // The host keeps the module's disposed buffers for the next frame; after
      // the last they would only add to the memory the write step needs.
      if (i + 1 == frames.size()) host.releaseSpareWorlds();
      if (interruptRequested) throw Interrupted();
      if (result.error()) throw Failure(pluginFailure(frame, result));
      if (result.output.width() <= 0 || result.output.height() <= 0)
        throw Failure("the plug-in rendered no image for frame " + std::to_string(frame));

      // The output keeps the input's origin, scaled as the frame is.
      WriteOptions writing{job.compression, 0, 0};
      if (job.input) {
        const auto [x, y] = job.input->origin();
        writing.originX = floorDivide(x, job.downsample);
        writing.originY = floorDivide(y, job.downsample);
      }
      writeImage(result.output.view(), outputName, [] { return interruptRequested.load() || parentGone(); },
                 writing);
      progress.frameDone();
    } catch (const Interrupted&) {
      if (job.logFrames) logFrame("failed", frame, "interrupted");
      throw;
    } catch (const std::exception& e) {
      if (job.logFrames) logFrame("failed", frame, e.what());
      if (!job.keepGoing) throw;
      // Said on the frame's own line when there is a log, else as an error.
      if (!job.logFrames) {
        std::string line = "quiltora: error: frame ";
        writeLine(std::cerr, line.append(std::to_string(frame)).append(": ").append(e.what()));
      }
      failed.push_back(frame);
      // A worker's parent says what failed of the whole sequence.
      if (report) std::cout << "failed " << frame << std::endl;
      progress.finish();
      continue;
    }
    if (job.logFrames) logFrame("wrote", frame, outputName);
    if (report) std::cout << "done " << frame << std::endl;
  }
  progress.finish();
  host.finish();
  if (!failed.empty()) {
    if (!report) std::cerr << failedFramesLine(failed, frames.size());
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace

int runRender(LoadedEffect& effect, const RenderOptions& o, const ControlOptions& controls) {
  const bool worker = o.workerOf != 0;
  installInterruptHandler(worker);
  if (worker) {
    followParent(static_cast<pid_t>(o.workerOf));
    // A report written as the parent dies fails quietly; the parent's end
    // stops this process by its own signal.
    ::signal(SIGPIPE, SIG_IGN);
    // Its parent has said what there was to say about the images, and it
    // shares the cores with the other workers.
    quietImageWarnings();
    imagesOnOneThread();
  }
  // A worker's share comes as its parent wrote it, in ranges.
  const Sequence sequence = checkSequence(o, worker ? o.workerFrames : o.framesGiven ? o.frames : "1", o.output);
  const std::vector<int32_t>& frames = sequence.frames;
  FrameJob job{effect,         NamePattern(o.output), sequence.timeStep, sequence.timeScale, sequence.downsample,
               sequence.depth, sequence.size, sequence.compression, {}, {}, {}};

  // Every value is checked before any work starts, workers or not.
  const AppliedControls applied = applyControls(effect, controls, o.layer, job.timeStep);
  const ReadOptions reading{o.autoOrient};
  // One reading process serves the input and the layer, frame after frame,
  // in a worker as in a single process: a codec's complaint or its end is
  // the frame's one-line failure whichever process renders it, never the
  // codec's own text on stderr, nor a worker's death that takes the rest of
  // its share with it.
  ImageReader reader;
  if (!o.input.empty()) job.input.emplace(reader, o.input, job.depth, reading);
  if (!applied.layerFile.empty()) job.layer.emplace(reader, applied.layerFile, job.depth, reading);
  // A missing or damaged first image is reported before any worker starts;
  // with --keep-going it is that frame's failure alone. A worker reads its
  // first frame as it renders it, where a stop is the frame's.
  if (!worker && !o.keepGoing) {
    if (job.input) job.input->at(frames.front());
    if (job.layer) job.layer->at(frames.front());
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  // A frame log is the whole of what the command says, besides its errors.
  const bool showProgress = !o.quiet && !o.frameLog && (terminal || o.progress);
  job.skipExisting = o.skipExisting;
  job.keepGoing = o.keepGoing;
  // A sequence's log (a farm task's) says what became of each frame; a
  // still's progress and status say it all. Workers log their own frames.
  job.logFrames = o.frameLog || (showProgress && !terminal && o.framesGiven);
  if (worker) {
    Progress quiet(std::cerr, Progress::Mode::OFF);
    try {
      return renderFrames(job, frames, quiet, true);
    } catch (const Interrupted&) {
      cancelStopDeadline();
      return interruptStatus();  // the command says it was interrupted, once
    }
  }
  if (o.jobs > 1 && frames.size() > 1) {
    // The workers read their own images; this process holds none meanwhile.
    job.input.reset();
    job.layer.reset();
    return runWorkers(frames, std::min<int>(o.jobs, static_cast<int>(frames.size())), showProgress, o.arguments,
                      o.keepGoing);
  }
  Progress progress(std::cerr, !showProgress ? Progress::Mode::OFF : terminal ? Progress::Mode::TERMINAL : Progress::Mode::LOG);
  return renderFrames(job, frames, progress, false);
}

}  // namespace quiltora::cli
