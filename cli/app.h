// The quiltora command: its subcommands, their options and what they share.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "values/controls.h"
#include "runs/interrupt.h"
#include "offline/offline_host.h"

namespace quiltora::cli {

// Control values given on the command line (by control index), and presets.
struct ControlOptions {
  std::map<int32_t, std::string> text;   // --tile-size 80 and the like
  std::map<int32_t, int> flagOn, flagOff; // --dropshadow-on / --no-dropshadow-on
  std::string preset;
};

struct RenderOptions {
  std::string input, layer, output;
  std::string size = "1920x1080";
  std::string depth, resolution = "full", frames;
  double fps = 24;
  int jobs = 1;
  bool quiet = false, progress = false;
  bool autoOrient = false;   // images stored turned are turned upright
  bool framesGiven = false;  // --frames was given (an empty list is an error, not frame 1)
  std::string compression;   // PNG zlib level, 0..9 (empty: the library's own)
  std::vector<std::string> arguments;  // the command line as given, program first, for workers
  // In a worker: the frames of its share, and the parent it follows.
  std::string workerFrames;
  long workerOf = 0;
  bool skipExisting = false; // frames whose output exists are left as they are
};

// The module and a host that has run its set-up, with the controls it declared.
struct LoadedEffect {
  std::unique_ptr<offline::PluginModule> module;
  std::unique_ptr<offline::OfflineHost> host;
  std::vector<ControlInfo> controls;
};

// Where the module is looked for: --plugin, $QUILTORA_PLUGIN, beside the
// executable, then in an installed tree's lib/quiltora (../lib/quiltora from
// the executable's folder).
std::filesystem::path modulePath(const std::string& option);
// The folder of an installed tree's module, relative to the executable's.
inline constexpr const char* INSTALLED_MODULE_FOLDER = "../lib/quiltora";

// quiltora --version: the command's version and the module's own.
int runVersion(const std::string& pluginOption);
// Throws Failure (with the host's message) when it cannot be loaded.
LoadedEffect loadEffect(const std::filesystem::path& path);

// The Layer control's image file: from --layer or a preset.
struct AppliedControls {
  std::string layerFile;
};
// Sets the host's values from presets and options, keyframes at frame x timeStep.
// UsageError for values the host refuses (its message names the control and range).
AppliedControls applyControls(LoadedEffect& effect, const ControlOptions& options, const std::string& layerOption,
                              int32_t timeStep);

// quiltora preview: the module's panel and a live frame on a local page.
struct PreviewOptions {
  std::string input, layer, save;
  std::string size = "1920x1080", depth;
  std::string listen = "127.0.0.1";
  int port = 8642;
};

int runRender(LoadedEffect& effect, const RenderOptions& options, const ControlOptions& controls);
int runInfo(LoadedEffect& effect);
int runPanel(LoadedEffect& effect, const ControlOptions& controls, const std::string& layerOption);
// Serves until a signal stops it (status 128 + the signal); defined by the preview's own folder.
int runPreview(LoadedEffect& effect, const PreviewOptions& options, const ControlOptions& controls);

// Renders the frames in `jobs` worker processes, each a fresh run of this
// command's executable with `arguments` (the command line, program first)
// and its share of the frames (every jobs-th), ending with the
// status it returns. A worker follows its parent: it stops when the parent
// ends and writes nothing after. Each says "done N" on its standard output, a
// pipe the parent reads to show the frames finished; its errors it reports
// itself, on the standard error they share.
int runWorkers(const std::vector<int32_t>& frames, int jobs, bool showProgress,
               const std::vector<std::string>& arguments);

// Runs work, turning what it throws into the command's one-line error on
// stderr and its exit status.
int reportingErrors(const std::function<int()>& work);

// The whole command; returns the exit status.
int run(int argc, char** argv);

}  // namespace quiltora::cli
