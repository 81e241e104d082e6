// The effect as every front end takes it: the module loaded into a host
// that has run its set-up, the values a command line or a preset gives its
// controls, and what a render is asked for.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "offline/offline_host.h"
#include "values/controls.h"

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
  std::string compression;   // PNG compression level, 0..9 (empty: the default, 1)
  std::vector<std::string> arguments;  // the command line as given, program first, for workers
  // In a worker: the frames of its share, and the parent it follows.
  std::string workerFrames;
  long workerOf = 0;
  bool skipExisting = false; // frames whose output exists are left as they are
  bool keepGoing = false;    // a frame that fails does not stop the others
  bool frameLog = false;     // one line per frame on stderr, and no progress display
};

// The module and a host that has run its set-up, with the controls it declared.
struct LoadedEffect {
  std::unique_ptr<offline::PluginModule> module;
  std::unique_ptr<offline::OfflineHost> host;
  std::vector<ControlInfo> controls;
};

// Where the module is looked for: --plugin, then as commandFile finds
// Quiltora.so ($QUILTORA_PLUGIN first).
std::filesystem::path modulePath(const std::string& option);
// The folder of an installed tree's modules, relative to the executable's.
inline constexpr const char* INSTALLED_MODULE_FOLDER = "../lib/quiltora";
// A module the command loads, by its file name: where $environment names it
// (when set), beside the executable, else in an installed tree's
// lib/quiltora; the path beside the executable when it is in neither, so a
// failure to load it names where it was expected.
std::filesystem::path commandFile(const char* name, const char* environment);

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

}  // namespace quiltora::cli
