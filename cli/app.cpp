/*
 * Turns the command line into one of the command's actions and maps every failure to one stderr
 * line and an exit status. run first checks by hand for --version and for help, then loads the
 * effect module, because the render, panel and preview subcommands get one option per control the
 * module declares. A module that fails to load is tolerated only when help was asked for; its
 * message then goes into the help footers. After CLI11 parses, run hands off to farm status, farm
 * slurm, preview, render, info or panel, all inside reportingErrors. info, panel and the version
 * print to stdout and treat a failed write as a failure.
 */
#include "cli/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "runs/progress.h"
#include "values/errors.h"
#include "values/frame_settings.h"
#include "farm/farm.h"
#include "preview/preview_command.h"
#if !QUILTORA_PREVIEW_INSIDE
#include "cli/preview_apart.h"
#endif
#include "values/preset.h"
#include "values/preset_apply.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// Upper-case hex with a 0x prefix, e.g. 255 gives "0xFF"; 16 chars hold "0x", eight digits and the
// terminator.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// Names the set bits in the order the table lists them and collects the named ones in known. For
// example, flags 0x9 with names {1:"a"} gives "0x9 (a, other bits 0x8)", and flags 0 gives just
// "0x0" with no parentheses.
std::string flagNames(int32_t flags, const std::vector<std::pair<int32_t, const char*>>& names) {
  std::string text;
  int32_t known = 0;
  for (const auto& [bit, name] : names)
    if (flags & bit) {
      text += (text.empty() ? "" : ", ") + std::string(name);
      known |= bit;
    }
  // The leftover mask is cast to unsigned so a set sign bit prints as its bit pattern, not a
  // negative number.
  if (flags & ~known) text += (text.empty() ? "" : ", ") + std::string("other bits ") + hex(static_cast<uint32_t>(flags & ~known));
  return hex(static_cast<uint32_t>(flags)) + (text.empty() ? "" : " (" + text + ")");
}

// What info and panel print is their whole result: output that could not be
// written (a full disk, a closed pipe) is a failure, not a success.
void checkStandardOutput() {
  std::cout.flush();
  // Checks both the stream state after the flush and fflush's result, so a write error surfaces
  // here, while the command can still return a failure, instead of being lost at exit.
  if (!std::cout || std::fflush(stdout) != 0) throw Failure("cannot write to the standard output");
}

std::string padded(std::string text, size_t width) {
  // Text already at or past the width is left whole, so an overlong name pushes the later columns
  // right instead of being cut.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The version word packs major.minor.bug, a stage and a build number.
std::string moduleVersion(uint32_t v) {
  // Fields from the top: 13 bits major, 4 minor, 4 bug, 2 stage, 9 build. For example, 0x109E05
  // decodes as 2.1.3 stage 3 build 5.
  return std::to_string((v >> 19) & 0x1FFF) + "." + std::to_string((v >> 15) & 0xF) + "." +
         std::to_string((v >> 11) & 0xF) + " stage " + std::to_string((v >> 9) & 0x3) + " build " +
         std::to_string(v & 0x1FF) + " (" + hex(v) + ")";
}

}  // namespace

int runVersion(const std::string& plugin) {
  // The command's version is printed before the module loads, so it still appears when the load
  // then fails.
  std::cout << "quiltora " << QUILTORA_VERSION << std::endl;
  const fs::path path = modulePath(plugin);
  std::unique_ptr<offline::PluginModule> module;
  try {
    module = offline::PluginModule::load(path);
  } catch (const offline::HostError& e) {
    // Wrapped as a Failure so the message names what was being done; reportingErrors gives it the
    // failed status.
    throw Failure(std::string("cannot load the plug-in module: ") + e.what());
  }
  const offline::PluginDescription& d = module->description();
  std::cout << "module " << d.name << " " << moduleVersion(d.version) << ", " << module->path().string() << "\n";
  checkStandardOutput();
  return 0;
}

int runInfo(LoadedEffect& effect) {
  const offline::PluginDescription& d = effect.module->description();
  std::cout << d.name << "\n";
  std::cout << "  module        " << effect.module->path().string() << "\n";
  std::cout << "  category      " << d.category << "\n";
  std::cout << "  match name    " << d.matchName << "\n";
  std::cout << "  version       " << moduleVersion(d.version) << "\n";
  std::cout << "  entry point   " << d.entryPoint << "\n";
  std::cout << "  interface     " << d.interfaceVersionMajor << "." << d.interfaceVersionMinor << ", description list "
            << d.piplVersionMajor << "." << d.piplVersionMinor << "\n";
  std::cout << "  flags         "
            << flagNames(d.outFlags, {{PF_OutFlag_USE_OUTPUT_EXTENT, "uses output extent"},
                                      {PF_OutFlag_DISPLAY_ERROR_MESSAGE, "shows error messages"},
                                      {PF_OutFlag_REFRESH_UI, "refreshes its panel"},
                                      {PF_OutFlag_DEEP_COLOR_AWARE, "16-bit"},
                                      {PF_OutFlag_SEND_UPDATE_PARAMS_UI, "updates its panel"}})
            << "\n";
  std::cout << "  flags 2       "
            << flagNames(d.outFlags2, {{PF_OutFlag2_SUPPORTS_SMART_RENDER, "two-pass render"},
                                       {PF_OutFlag2_FLOAT_COLOR_AWARE, "float colour"}})
            << "\n";
  std::cout << "  info flags    " << hex(d.infoFlags) << ", host flags " << hex(d.aeFlags) << "\n";

  const offline::CommandResult about = effect.host->about();
  // The host's own message is preferred; the module's return_msg buffer is the fallback.
  std::string text = !about.message.empty() ? about.message : std::string(about.out.return_msg);
  std::cout << "\nAbout:\n";
  if (about.error) std::cout << "  (the module answered with error " << about.error << ")\n";
  // Splits on CR or LF alone, so a CRLF pair prints an empty line between the two halves. For
  // example, "a\r\nb" prints "a", "" and "b". A trailing newline adds no empty last line, because
  // the loop stops when start reaches the size.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::cout << "  " << text.substr(start, end - start) << "\n";
    start = end + 1;
  }

  std::cout << "\nControls:\n";
  std::cout << "  " << padded("#", 4) << padded("name", 21) << padded("option", 23) << padded("type", 14)
            << padded("valid range", 28) << "default\n";
  for (const auto& c : effect.controls) {
    std::string option;
    // Only settable controls get an option column; a layer shows that its option takes a FILE.
    if (c.settable())
      option = c.type == PF_Param_LAYER ? "--" + c.option + " FILE" : "--" + c.option;
    // A control with no name is shown as the end of a group.
    std::cout << "  " << padded(std::to_string(c.index), 4) << padded(c.name.empty() ? "(end of group)" : c.name, 21)
              << padded(option, 23) << padded(typeName(c.type), 14) << padded(formatRange(c), 28) << formatDefault(c)
              << "\n";
  }
  checkStandardOutput();
  return 0;
}

int runPanel(LoadedEffect& effect, const ControlOptions& controls, const std::string& layerOption) {
  // The given values are applied first, so the module's update call sees them when it decides what
  // to hide or disable.
  applyControls(effect, controls, layerOption, 1);
  const offline::CommandResult r = effect.host->updateParamsUi();
  if (r.error)
    throw Failure(panelFailure(r));
  std::cout << padded("control", 22) << padded("panel", 8) << "state\n";
  for (const auto& c : effect.controls) {
    // Group ends are skipped; they have no panel state worth listing.
    if (c.type == PF_Param_GROUP_END) continue;
    // Each row reads the state the host recorded for that control after the update call.
    const offline::PanelControl p = effect.host->panel(c.index);
    std::cout << padded(c.name, 22) << padded(p.hidden ? "hidden" : "shown", 8)
              << ((p.uiFlags & PF_PUI_DISABLED) ? "disabled" : "enabled") << "\n";
  }
  checkStandardOutput();
  return 0;
}

namespace {

// True for -h or --help anywhere, or for no arguments at all; run computes this before parsing so
// a broken module still lets help print.
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return true;
  }
  return argc < 2;
}

// --version before any subcommand (--plugin may come first).
bool wantsVersion(int argc, char** argv) {
  // Only --plugin with its value, or --plugin=PATH, may come before --version; any other word ends
  // the scan. So "--plugin X.so --version" is true and "render --version" is false.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") return true;
    // Skips the plugin path so it is not mistaken for the next option.
    if (a == "--plugin") ++i;
    else if (a.rfind("--plugin=", 0) != 0) return false;
  }
  return false;
}

std::string pluginOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The first --plugin anywhere wins; a trailing --plugin with no value is passed over and "" is
    // returned.
    if (a == "--plugin" && i + 1 < argc) return argv[i + 1];
    // 9 is the length of "--plugin=".
    if (a.rfind("--plugin=", 0) == 0) return a.substr(9);
  }
  return "";
}

// The control options of a subcommand, from the module's declarations.
using GivenOptions = std::vector<std::pair<int32_t, CLI::Option*>>;

// Binds one option per settable control. A checkbox gets --NAME and --no-NAME flags into flagOn
// and flagOff at its index. A layer writes its file into layerFile. Every other type writes raw
// text into into.text at its index and is returned, so keepGiven can later drop the ones not
// typed.
GivenOptions addControlOptions(CLI::App& sub, const std::vector<ControlInfo>& controls, ControlOptions& into,
                               std::string& layerFile) {
  GivenOptions valued;
  const std::string group = "Effect controls (from the module)";
  for (const auto& c : controls) {
    if (!c.settable()) continue;
    const std::string name = "--" + c.option;
    std::string help = c.name;
    const std::string range = formatRange(c);
    switch (c.type) {
      case PF_Param_CHECKBOX:
        // continue skips the help and valued code below, so flags never enter the returned list.
        sub.add_flag(name, into.flagOn[c.index], c.name + " on (default " + formatDefault(c) + ")")->group(group);
        sub.add_flag("--no-" + c.option, into.flagOff[c.index], c.name + " off")->group(group);
        continue;
      case PF_Param_LAYER:
        sub.add_option(name, layerFile, c.name + ": the image of the layer tiles show (numbered names read a sequence)")
            ->type_name("FILE")
            ->group(group);
        continue;
      case PF_Param_POINT: help += ", X,Y in pixels"; break;
      case PF_Param_COLOR: help += ", #RRGGBB"; break;
      case PF_Param_ANGLE: help += ", degrees"; break;
      case PF_Param_FIX_SLIDER: help += ", percent"; break;
      // A popup's choices go after a colon and are not repeated by the range line below.
      case PF_Param_POPUP: help += ": " + range; break;
      default: break;
    }
    if (!range.empty() && c.type != PF_Param_POPUP) help += ", " + range;
    help += " (default " + formatDefault(c) + ")";
    const char* typeName = c.type == PF_Param_POINT     ? "X,Y"
                           : c.type == PF_Param_COLOR   ? "#RRGGBB"
                           : c.type == PF_Param_POPUP   ? "CHOICE"
                           : c.type == PF_Param_SLIDER  ? "INT"
                                                        : "NUMBER";
    // Binding to into.text[c.index] creates an entry for every valued control; that is why
    // keepGiven must prune afterwards.
    valued.emplace_back(c.index, sub.add_option(name, into.text[c.index], help)->type_name(typeName)->group(group));
  }
  return valued;
}

// Only the options given on the command line keep a text.
void keepGiven(ControlOptions& options, const GivenOptions& valued) {
  for (const auto& [index, option] : valued)
    if (option->count() == 0) options.text.erase(index);
}

void takeLastEverywhere(CLI::App& app) {
  // A repeated option keeps its last value instead of being an error, so later words override
  // earlier ones (e.g. a control after a preset's shorthand).
  for (CLI::Option* o : app.get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

namespace {

// The command's last word, in one write (a render's workers share stderr).
// No text: stopped.
void sayError(const char* what) {
  // A null text means the run was stopped, not that it failed.
  std::string line = what ? "quiltora: error: " : "quiltora: interrupted";
  if (what) line.append(what);
  // The whole line goes out in one write so concurrent workers' output cannot interleave inside
  // it.
  writeLine(std::cerr, std::move(line));
}

}  // namespace

// Catch order matters. The command's own types and bad_alloc come before std::exception, so each
// keeps its own message or status. Usage errors give EXIT_USAGE, interrupts give interruptStatus,
// and everything else gives EXIT_FAILED.
int reportingErrors(const std::function<int()>& work) {
  try {
    return work();
  } catch (const UsageError& e) {
    sayError(e.what());
    return EXIT_USAGE;
  } catch (const Interrupted&) {
    // The stop deadline is cancelled before the interrupted line is written.
    cancelStopDeadline();
    sayError(nullptr);
    return interruptStatus();
  } catch (const Failure& e) {
    sayError(e.what());
    return EXIT_FAILED;
  } catch (const offline::HostError& e) {
    sayError(e.what());
    return EXIT_FAILED;
  } catch (const std::bad_alloc&) {
    sayError("out of memory");
    return EXIT_FAILED;
  } catch (const std::exception& e) {
    // Anything else still ends in one line and a failure status, not an abort.
    sayError(e.what());
    return EXIT_FAILED;
  }
}

int run(int argc, char** argv) {
  // --version is answered without building the parser or needing a loadable effect beyond the
  // version's own load.
  if (wantsVersion(argc, argv)) {
    unblockStopSignals();
    return reportingErrors([&] { return runVersion(pluginOption(argc, argv)); });
  }
  // Computed before the load, so the load's failure can be forgiven when only help is wanted.
  const bool help = wantsHelp(argc, argv);
  return reportingErrors([&] {
    std::optional<LoadedEffect> effect;
    std::string loadProblem;
    try {
      effect = loadEffect(modulePath(pluginOption(argc, argv)));
    } catch (const Failure& e) {
      // Outside help, a module that cannot load ends the command with its message.
      if (!help) throw;
      loadProblem = e.what();
    }
    const std::vector<ControlInfo> noControls;
    // With no module the subcommands get no control options; the footer explains why.
    const std::vector<ControlInfo>& controls = effect ? effect->controls : noControls;

    CLI::App app{"quiltora: covers an image with a rotated lattice of tiles, rendered by the Quiltora module "
                 "through the offline host."};
    // Exactly one subcommand must be given; none is a parse error.
    app.require_subcommand(1);
    std::string plugin;
    app.add_option("--plugin", plugin,
                   "the module to load (default: $QUILTORA_PLUGIN, Quiltora.so beside quiltora, or an installed "
                   "tree's lib/quiltora/Quiltora.so)")
        ->type_name("PATH");
    bool version = false;
    // Listed so help shows it and the parser accepts it; the answer itself comes from wantsVersion
    // before parsing.
    app.add_flag("--version", version, "the command's version and the module's");
    const std::string unloaded =
        loadProblem.empty() ? "" : "\n\nThe effect's control options are listed once the module loads: " + loadProblem;
    if (!unloaded.empty()) app.footer(unloaded);

    RenderOptions render;
    ControlOptions renderControls;
    CLI::App* renderCmd = app.add_subcommand("render", "render one frame or a sequence");
    renderCmd->add_option("-o,--output", render.output,
                          "the file to write; the extension chooses the format (png, tif, exr, jpg ...); # (4 digits), "
                          "@ (1 digit) or %04d number the frames")
        ->type_name("FILE")
        ->required();
    renderCmd->add_option("-i,--input", render.input,
                          "the layer's image (numbered names read a sequence); without it, a built-in gradient")
        ->type_name("FILE");
    renderCmd->add_flag("--auto-orient", render.autoOrient,
                        "turn images stored turned or mirrored (an EXIF or TIFF orientation) upright; without it "
                        "they are read as stored");
    renderCmd->add_option("--size", render.size, "size of the built-in background (default 1920x1080)")->type_name("WxH");
    renderCmd->add_option("--depth", render.depth, "render depth: 8, 16 or 32 (float); default: the input's, 8 for the background")
        ->type_name("BITS");
    renderCmd->add_option("--resolution", render.resolution, "full, half, third or quarter (default full)")->type_name("RES");
    CLI::Option* framesOption =
        renderCmd->add_option("--frames", render.frames, "frames to render: 1-100, 1-100x2, 1,5,9 (default 1)")
            ->type_name("RANGE");
    renderCmd->add_option("--fps", render.fps, "frames per second (default 24)")->type_name("FPS");
    renderCmd->add_option("-j,--jobs", render.jobs, "worker processes for a sequence (default 1)")->type_name("N");
    renderCmd->add_flag("-q,--quiet", render.quiet, "no progress display");
    renderCmd->add_flag("--progress", render.progress,
                        "show progress even when stderr is not a terminal (a log of --frames also gets a line per "
                        "frame: wrote, skipped or failed)");
    renderCmd->add_option("--preset", renderControls.preset, "control values (and keyframes) from a JSON file")->type_name("FILE");
    renderCmd->add_option("--compression", render.compression,
                          "PNG only: 0 (stored) to 9 (smallest, slowest); default 1 (fast, "
                          "compact for rendered patterns)")
        ->type_name("LEVEL");
    // How the command starts its own workers; not for users, so not in the help.
    renderCmd->add_option("--worker-frames", render.workerFrames)->group("");
    renderCmd->add_option("--worker-of", render.workerOf)->group("");
    renderCmd->add_flag("--skip-existing", render.skipExisting,
                        "leave frames whose output file exists as they are (outputs are written whole or not at all, "
                        "so a restarted sequence renders only the frames still missing)");
    renderCmd->add_flag("--keep-going", render.keepGoing,
                        "a frame that fails does not stop the sequence: the others are still rendered, and the status "
                        "is 1 when any failed");
    renderCmd->add_flag("--frame-log", render.frameLog,
                        "one line per frame on stderr, wrote, skipped or failed, and no progress display (a farm "
                        "task's log)");
    const GivenOptions renderValued = addControlOptions(*renderCmd, controls, renderControls, render.layer);
    renderCmd->footer(
        "\nExamples:\n"
        "  quiltora render -o pattern.png\n"
        "  quiltora render -o polygons.png --shape polygon --edges 6 --tile-size 80 --angle 30\n"
        "  quiltora render -o shadow.exr --depth 32 --dropshadow-on --dropshadow-blur 6 --dropshadow-distance 8\n"
        "  quiltora render -o drift.#.png --frames 1-24 --size 480x270 --preset presets/drift.json --jobs 2" + unloaded);

    ControlOptions panelControls;
    std::string panelLayer;
    CLI::App* panelCmd = app.add_subcommand("panel", "which controls the panel shows and enables for the given values");
    panelCmd->add_option("--preset", panelControls.preset, "control values from a JSON file")->type_name("FILE");
    const GivenOptions panelValued = addControlOptions(*panelCmd, controls, panelControls, panelLayer);
    panelCmd->footer("\nExample:\n  quiltora panel --shape polygon --dropshadow-on" + unloaded);

    CLI::App* infoCmd = app.add_subcommand("info", "the module's description, About text and controls");

    PreviewOptions preview;
    ControlOptions previewControls;
    CLI::App* previewCmd =
        app.add_subcommand("preview", "the effect's panel and a live view of the frame in a local browser page");
    previewCmd->add_option("-i,--input", preview.input, "the layer's image; without it, the built-in gradient")->type_name("FILE");
    previewCmd->add_option("--preset", previewControls.preset, "control values (and keyframes) to start from")->type_name("FILE");
    previewCmd->add_option("--size", preview.size, "size of the built-in background (default 1920x1080)")->type_name("WxH");
    previewCmd->add_option("--depth", preview.depth, "render depth: 8, 16 or 32; default: the input's, 8 for the background")
        ->type_name("BITS");
    previewCmd->add_option("--port", preview.port, "the port to serve on; 0 takes a free one (default 8642)")->type_name("N");
    previewCmd->add_option("--listen", preview.listen, "the address to listen on (default 127.0.0.1, this machine only)")
        ->type_name("ADDR");
    previewCmd->add_option("--save", preview.save, "the file the page's Save preset writes (else the browser downloads it)")
        ->type_name("FILE");
    previewCmd->add_option("--uploads", preview.uploads,
                           "a folder to keep the page's uploaded images in, so Save preset and Copy command can name them")
        ->type_name("FOLDER");
    const GivenOptions previewValued = addControlOptions(*previewCmd, controls, previewControls, preview.layer);
    previewCmd->footer("\nPrints the page's address and serves it until Ctrl-C. Example:\n"
                       "  quiltora preview --preset presets/drift.json --size 960x540 --save my-look.json" + unloaded);
    FarmOptions farm;
    CLI::App* farmCmd = app.add_subcommand("farm", "send a sequence to a render farm's scheduler");
    // farm itself does nothing; one of slurm or status must follow.
    farmCmd->require_subcommand(1);
    CLI::App* slurmCmd = addFarmSlurmCommand(*farmCmd, farm);
    FarmStatusOptions farmStatus;
    CLI::App* statusCmd = addFarmStatusCommand(*farmCmd, farmStatus);

    // info and farm status are left out of TakeLast.
    takeLastEverywhere(app);
    takeLastEverywhere(*renderCmd);
    takeLastEverywhere(*slurmCmd);
    takeLastEverywhere(*panelCmd);
    takeLastEverywhere(*previewCmd);

    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      // app.exit prints the help and returns CLI11's status for it.
      return app.exit(e);
    } catch (const CLI::ParseError& e) {
      // With no arguments the missing subcommand is reported as the full help and a usage status.
      if (argc < 2) {
        std::cout << app.help();
        return EXIT_USAGE;
      }
      std::string what = e.what();
      std::cerr << "quiltora: error: " << what << "\n";
      return EXIT_USAGE;
    }
    // The status of a farm job reads its files only.
    if (*statusCmd) return runFarmStatus(farmStatus);
    // Every remaining subcommand needs the effect; the kept load message becomes the failure.
    if (!effect) throw Failure(loadProblem);
    if (*slurmCmd) {
      unblockStopSignals();
      // The render options are checked as render checks them, then handed
      // to every task as they were written. (Before keepGiven: the options
      // write into the texts it erases.)
      std::vector<std::string> given = slurmCmd->remaining();
      // CLI11's parse of a string vector consumes from the back, so the words are reversed to be
      // read in written order.
      std::vector<std::string> reversed(given.rbegin(), given.rend());
      try {
        // Parsing into renderCmd checks the farm's render words exactly as render would and fills
        // render and renderControls.
        renderCmd->parse(reversed);
      } catch (const CLI::ParseError& e) {
        throw UsageError(std::string("farm slurm: ") + e.what());
      }
      // Read from the option's count, since render.frames alone cannot tell a given default from
      // an omitted option.
      render.framesGiven = framesOption->count() > 0;
      keepGiven(renderControls, renderValued);
      // given goes out unreversed, so every task receives the render words as the user wrote them.
      return runFarmSlurm(*effect, farm, render, renderControls, given, pluginOption(argc, argv));
    }
    render.framesGiven = framesOption->count() > 0;
    // The whole original command line is kept with the render options.
    render.arguments.assign(argv, argv + argc);
    keepGiven(renderControls, renderValued);
    keepGiven(panelControls, panelValued);
    keepGiven(previewControls, previewValued);

    // The preview takes its stop signals on a thread of its own, render
    // through its handlers; the others end by their default action.
#if QUILTORA_PREVIEW_INSIDE
    if (*previewCmd) return runPreview(*effect, preview, previewControls);
#else
    // The command line is checked here, then served by the preview's module,
    // which loads the effect for itself.
    if (*previewCmd) {
      // The module is released here; the preview's own module loads the effect again.
      effect.reset();
      return runPreviewApart(argc, argv);
    }
#endif
    // render sets up its own stop handling, so signals are unblocked only for info and panel
    // below.
    if (*renderCmd) return runRender(*effect, render, renderControls);
    unblockStopSignals();
    if (*infoCmd) return runInfo(*effect);
    // By this point farm, preview and render have all returned, so only info or panel can remain.
    return runPanel(*effect, panelControls, panelLayer);
  });
}

}  // namespace quiltora::cli
