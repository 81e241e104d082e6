// The quiltora command: its subcommands, their options and what they share.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runs/interrupt.h"
#include "values/effect.h"

namespace quiltora::cli {

// quiltora --version: the command's version and the module's own.
int runVersion(const std::string& pluginOption);

int runRender(LoadedEffect& effect, const RenderOptions& options, const ControlOptions& controls);
int runInfo(LoadedEffect& effect);
int runPanel(LoadedEffect& effect, const ControlOptions& controls, const std::string& layerOption);

// Runs work, turning what it throws into the command's one-line error on
// stderr and its exit status.
int reportingErrors(const std::function<int()>& work);

// The whole command; returns the exit status.
int run(int argc, char** argv);

}  // namespace quiltora::cli
