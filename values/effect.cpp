/*
 * Locates the plug-in module, loads it into an OfflineHost that has run start(), and records the
 * controls it declared in declaration order. applyControls then sets host values: a preset first,
 * then each command-line option. A --layer file replaces any layer file the preset named.
 */
#include "values/effect.h"

#include <cstdlib>

#include "values/errors.h"
#include "values/preset_apply.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

// A set, non-empty environment variable wins outright. Otherwise the executable's folder comes
// from /proc/self/exe; if that link cannot be read, the current folder is used and that path is
// returned unchecked.
fs::path commandFile(const char* name, const char* environment) {
  if (const char* env = std::getenv(environment); env && *env) return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path beside = (ec ? fs::path(".") : self.parent_path()) / name;
  if (ec || fs::exists(beside, ec)) return beside;
  // An installed quiltora lives in bin/, its modules in lib/quiltora/.
  const fs::path installed = (self.parent_path() / INSTALLED_MODULE_FOLDER / name).lexically_normal();
  return fs::exists(installed, ec) ? installed : beside;
}

fs::path modulePath(const std::string& option) {
  if (!option.empty()) return option;
  return commandFile("Quiltora.so", "QUILTORA_PLUGIN");
}

LoadedEffect loadEffect(const fs::path& path) {
  LoadedEffect effect;
  try {
    // The host takes the module by reference. LoadedEffect declares host after module, so the host
    // is destroyed first.
    effect.module = offline::PluginModule::load(path);
    effect.host = std::make_unique<offline::OfflineHost>(*effect.module);
    effect.host->start();
  } catch (const offline::HostError& e) {
    // HostError from loading, constructing or start becomes Failure, exit status 1.
    throw Failure(std::string("cannot load the plug-in module: ") + e.what());
  }
  for (const auto& d : effect.host->declarations()) effect.controls.push_back(controlFromDeclaration(d));
  return effect;
}

AppliedControls applyControls(LoadedEffect& effect, const ControlOptions& options, const std::string& layerOption,
                              int32_t timeStep) {
  AppliedControls applied;
  offline::OfflineHost& host = *effect.host;
  if (!options.preset.empty()) {
    applied.layerFile = applyPreset(host, effect.controls, options.preset, timeStep).string();
  }
  for (const auto& c : effect.controls) {
    if (!c.settable()) continue;
    const std::string option = "--" + c.option;
    // The flags are keyed by control index. Giving both is refused; giving neither leaves the
    // value the preset or module set.
    if (c.type == PF_Param_CHECKBOX) {
      const int on = options.flagOn.count(c.index) ? options.flagOn.at(c.index) : 0;
      const int off = options.flagOff.count(c.index) ? options.flagOff.at(c.index) : 0;
      if (on && off) throw UsageError(option + " and --no-" + c.option + " contradict each other");
      if (on || off) hostSets(option, [&] { host.setValue(c.index, int32_t{on ? 1 : 0}); });
      continue;
    }
    if (c.type == PF_Param_LAYER) {
      if (!layerOption.empty()) {
        applied.layerFile = layerOption;
        hostSets(option, [&] { host.setValue(c.index, offline::LayerChoice{true}); });
      }
      continue;
    }
    const auto it = options.text.find(c.index);
    if (it == options.text.end()) continue;
    // The label is the option as typed, "--tile-size", so a parse error names it.
    const ParamValue value = parseControlText(c, it->second, option);
    hostSets(option, [&] { host.setValue(c.index, value); });
  }
  return applied;
}

}  // namespace quiltora::cli
