#include "preview/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "images/background.h"
#include "values/errors.h"
#include "values/frame_settings.h"
#include "runs/frame_work.h"
#include "images/image_file.h"
#include "images/whole_file.h"
#include "images/pixel_convert.h"
#include "values/preset_apply.h"
#include "values/shell_word.h"

namespace quiltora::preview {

namespace fs = std::filesystem;
using cli::Failure;
using cli::UsageError;
using nlohmann::json;

namespace {

// The preview's clock is the command's default: 24 frames a second, frame F at time F.
constexpr int32_t TIME_STEP = 1;
constexpr uint32_t TIME_SCALE = 24;

const char* depthText(PixelDepth depth) { return depth == DEPTH_8 ? "8" : depth == DEPTH_16 ? "16" : "32"; }

// A value written so that the option reads back exactly it: numbers in their
// shortest exact form, the rest as the options write them.
std::string exactText(const ControlInfo& c, const ParamValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return json(*d).dump();
  if (const auto* p = std::get_if<offline::PointValue>(&value)) return json(p->x).dump() + "," + json(p->y).dump();
  return cli::formatValue(c, value);
}


template <class P, class F>
void toRgba8(const Image& image, std::string& out, F channel) {
  out.resize(static_cast<size_t>(image.width) * image.height * 4);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  for (int32_t y = 0; y < image.height; ++y) {
    const P* row = image.row<P>(y);
    for (int32_t x = 0; x < image.width; ++x, o += 4) {
      o[0] = channel(row[x].red);
      o[1] = channel(row[x].green);
      o[2] = channel(row[x].blue);
      o[3] = channel(row[x].alpha);
    }
  }
}

}  // namespace

Session::Session(LoadedEffect& effect, SessionSetup setup) : effect_(effect), setup_(std::move(setup)) {
  effect_.host->setLayerSize(inputImage().width(), inputImage().height());
}

Session::~Session() { stop(); }

const offline::HostImage& Session::inputImage() {
  if (setup_.input) return setup_.input->image;
  if (!background_) {
    background_ = cli::inRenderDepth(cli::makeBackground(setup_.size.first, setup_.size.second), setup_.depth);
  }
  return *background_;
}

void Session::noteSettings(const std::vector<cli::PresetSetting>& settings, const std::string& presetName) {
  std::lock_guard lock(hostMutex_);
  presetName_ = presetName;
  for (const auto& s : settings) {
    touched_.insert(s.control->index);
    if (s.keyframes.empty()) continue;
    auto& keys = keyframes_[s.control->index];
    for (const auto& [frame, value] : s.keyframes) keys.emplace_back(frame, cli::presetValue(*s.control, value));
  }
}

void Session::noteTouched(int32_t index) {
  std::lock_guard lock(hostMutex_);
  touched_.insert(index);
  keyframes_.erase(index);
}

json Session::valuesAndPanel(int32_t frame) {
  offline::OfflineHost& host = *effect_.host;
  const offline::CommandResult r = host.updateParamsUi();
  if (r.error)
    throw Failure(cli::panelFailure(r));
  json values = json::object(), panel = json::object();
  for (const auto& c : effect_.controls) {
    const std::string key = std::to_string(c.index);
    if (c.settable()) {
      const ParamValue v = host.valueAt(c.index, frame * TIME_STEP);
      values[key] = c.type == PF_Param_LAYER ? (setup_.layer ? setup_.layer->name : "")
                    : c.type == PF_Param_POINT ? exactText(c, v)
                                               : cli::formatValue(c, v);
    }
    if (c.type == PF_Param_GROUP_END) continue;
    const offline::PanelControl p = host.panel(c.index);
    panel[key] = {{"hidden", p.hidden}, {"disabled", (p.uiFlags & PF_PUI_DISABLED) != 0}};
  }
  json animated = json::array();
  std::optional<std::pair<int32_t, int32_t>> span;  // the first and last keyframe
  for (const auto& [index, keys] : keyframes_) {
    animated.push_back(index);
    for (const auto& k : keys)
      span = span ? std::pair{std::min(span->first, k.first), std::max(span->second, k.first)} : std::pair{k.first, k.first};
  }
  json out = {{"values", values}, {"panel", panel}, {"animated", animated}};
  out["frames"] = span ? json({{"first", span->first}, {"last", span->second}, {"fps", TIME_SCALE}}) : json(nullptr);
  const offline::HostImage& input = inputImage();
  out["input"] = {{"name", setup_.input ? setup_.input->name : ""},
                  {"width", input.width()},
                  {"height", input.height()}};
  out["layer"] = setup_.layer ? json(setup_.layer->name) : json(nullptr);
  out["depth"] = depthText(setup_.depth ? *setup_.depth : input.depth());
  out["save"] = setup_.saveFile.empty() ? json(nullptr) : json(setup_.saveFile.string());
  return out;
}

json Session::state(int32_t frame) {
  json controls = json::array();
  for (const auto& c : effect_.controls) {
    json j = {{"index", c.index},          {"name", c.name},
              {"option", c.option},        {"type", cli::typeName(c.type)},
              {"range", cli::formatRange(c)}, {"default", cli::formatDefault(c)},
              {"choices", c.choices}};
    json slugs = json::array();
    for (const auto& choice : c.choices) slugs.push_back(cli::slug(choice));
    j["choiceValues"] = std::move(slugs);
    if (c.range) j["min"] = c.range->first, j["max"] = c.range->second;
    if (c.sliderRange) j["sliderMin"] = c.sliderRange->first, j["sliderMax"] = c.sliderRange->second;
    controls.push_back(std::move(j));
  }
  // Reading the state waits for a render in flight rather than ending it.
  std::lock_guard lock(hostMutex_);
  json out = valuesAndPanel(frame);
  out["controls"] = std::move(controls);
  return out;
}

json Session::setControl(int32_t index, const std::string& text, int32_t frame) {
  const auto it = std::find_if(effect_.controls.begin(), effect_.controls.end(),
                               [&](const ControlInfo& c) { return c.index == index && c.settable(); });
  if (it == effect_.controls.end()) throw UsageError("there is no control number " + std::to_string(index));
  const ControlInfo& c = *it;
  if (c.type == PF_Param_LAYER) throw UsageError("--" + c.option + ": choose the layer's image file in the page");
  const std::string label = "--" + c.option;
  const ParamValue value = cli::parseControlText(c, text, label);
  ++latest_;
  std::lock_guard lock(hostMutex_);
  cli::hostSets(label, [&] { effect_.host->setValue(c.index, value); });
  touched_.insert(c.index);
  keyframes_.erase(c.index);
  return valuesAndPanel(frame);
}

std::unique_ptr<offline::OfflineHost> Session::freshHost() {
  auto host = std::make_unique<offline::OfflineHost>(*effect_.module);
  try {
    host->start();
  } catch (const offline::HostError& e) {
    throw Failure(std::string("the plug-in could not start again: ") + e.what());
  }
  host->setLayerSize(inputImage().width(), inputImage().height());
  if (setup_.layer) {
    for (const auto& c : effect_.controls)
      if (c.type == PF_Param_LAYER) host->setValue(c.index, offline::LayerChoice{true});
  }
  return host;
}

json Session::loadPreset(const std::string& text, const std::string& name, int32_t frame) {
  const cli::Preset preset = cli::parsePreset(text, name.empty() ? "preset" : name);
  // Only files named on the command line or uploaded are read: a preset from
  // the page names no file on this machine.
  for (const auto& entry : preset.entries)
    if (const ControlInfo* c = cli::findControl(effect_.controls, entry.key); c && c->type == PF_Param_LAYER)
      throw UsageError(preset.source + ": \"" + entry.key +
                       "\": a preset loaded in the page names no image file; choose the layer's image in the page");
  ++latest_;
  std::lock_guard lock(hostMutex_);
  std::unique_ptr<offline::OfflineHost> host = freshHost();
  const std::vector<cli::PresetSetting> settings = cli::applyPreset(*host, effect_.controls, preset, TIME_STEP);
  // Taken whole: a refused preset leaves the page's values as they were.
  std::swap(effect_.host, host);
  try {
    host->finish();
  } catch (const offline::HostError&) {
    // The old host's set-down is its own affair; the new one serves.
  }
  touched_.clear();
  keyframes_.clear();
  presetName_ = preset.source;
  for (const auto& c : effect_.controls)
    if (c.type == PF_Param_LAYER && setup_.layer) touched_.insert(c.index);
  for (const auto& s : settings) {
    touched_.insert(s.control->index);
    auto& keys = keyframes_[s.control->index];
    for (const auto& [f, value] : s.keyframes) keys.emplace_back(f, cli::presetValue(*s.control, value));
    if (keys.empty()) keyframes_.erase(s.control->index);
  }
  return valuesAndPanel(frame);
}

json Session::setImage(const std::string& role, const fs::path& file, const std::string& name, int32_t frame) {
  if (role != "input" && role != "layer") throw UsageError("an image is the input or the layer, not \"" + role + "\"");
  // An upload is anyone's file: it is read in a process of its own, so a
  // codec that gives up on it ends that process, never the server.
  offline::HostImage image = cli::inRenderDepth(reader_.read(file), setup_.depth);
  ++latest_;
  std::lock_guard lock(hostMutex_);
  prepared_.clear();  // the reduced images of the one replaced
  if (role == "input") {
    setup_.input = NamedImage{std::move(image), name};
    effect_.host->setLayerSize(setup_.input->image.width(), setup_.input->image.height());
  } else {
    setup_.layer = NamedImage{std::move(image), name};
    for (const auto& c : effect_.controls)
      if (c.type == PF_Param_LAYER) {
        cli::hostSets("--" + c.option, [&] { effect_.host->setValue(c.index, offline::LayerChoice{true}); });
        touched_.insert(c.index);
      }
  }
  return valuesAndPanel(frame);
}

RenderedFrame Session::render(int32_t frame, int32_t downsample, bool raw) {
  if (downsample < 1 || downsample > 4) throw UsageError("the resolution is full, half, third or quarter (1 to 4)");
  RenderedFrame out;
  out.downsample = downsample;
  const uint64_t mine = ++latest_;
  std::lock_guard lock(hostMutex_);
  if (stopped_ || latest_ != mine) {
    out.superseded = true;
    return out;
  }
  offline::OfflineHost& host = *effect_.host;
  const offline::HostImage& input = inputImage();
  offline::FrameRequest request;
  request.time = frame * TIME_STEP;
  request.timeStep = TIME_STEP;
  request.timeScale = TIME_SCALE;
  request.input = &input;
  request.layer = setup_.layer ? &setup_.layer->image : nullptr;
  request.depth = setup_.depth ? *setup_.depth : input.depth();
  request.downsample = downsample;
  out.depth = request.depth;

  const auto reduced = [&](const offline::HostImage& image) {
    return std::pair{(image.width() + downsample - 1) / downsample, (image.height() + downsample - 1) / downsample};
  };
  const auto [width, height] = reduced(input);
  const cli::FrameWork work = cli::foreseeFrameWork(
      host, request.time, width, height, request.depth, downsample,
      request.layer ? std::optional(reduced(*request.layer)) : std::nullopt);
  cli::FrameProgress within(work);
  percent_ = 0;
  rendering_ = mine;
  host.setAbortCheck([this, mine] { return latest_.load() != mine || stopped_.load(); });
  host.setProgressHandler([&](int32_t current, int32_t total) { percent_ = within.afterRows(current, total); });
  host.setSampleHandler(std::max<int64_t>(1, work.stampedPixels / 100), [&](int64_t served) { percent_ = within.afterSamples(served); });
  const int64_t checksBefore = host.callCount(offline::HostOperation::Abort);
  const int64_t progressBefore = host.callCount(offline::HostOperation::Progress);
  const auto start = std::chrono::steady_clock::now();
  std::optional<offline::FrameResult> result;
  try {
    result = host.renderFrame(request);
  } catch (...) {
    host.setProgressHandler(nullptr);
    host.setSampleHandler(1, nullptr);
    rendering_ = 0;
    throw;
  }
  out.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.abortChecks = host.callCount(offline::HostOperation::Abort) - checksBefore;
  out.progressCalls = host.callCount(offline::HostOperation::Progress) - progressBefore;
  host.setProgressHandler(nullptr);
  host.setSampleHandler(1, nullptr);
  rendering_ = 0;
  if (stopped_ || latest_ != mine) {
    out.superseded = true;
    return out;
  }
  if (result->error()) throw Failure(cli::pluginFailure(frame, *result));
  const Image view = result->output.view();
  out.width = view.width;
  out.height = view.height;
  if (out.width <= 0 || out.height <= 0) throw Failure("the plug-in rendered no image for frame " + std::to_string(frame));
  const auto converting = std::chrono::steady_clock::now();
  if (raw) {
    const size_t rowBytes = static_cast<size_t>(view.width) * pixelSize(view.depth);
    out.pixels.resize(rowBytes * view.height);
    for (int32_t y = 0; y < view.height; ++y)
      std::memcpy(out.pixels.data() + rowBytes * y, view.row<uint8_t>(y), rowBytes);
  } else if (view.depth == DEPTH_8) {
    toRgba8<Pixel8>(view, out.pixels, [](uint8_t v) { return v; });
  } else if (view.depth == DEPTH_16) {
    toRgba8<Pixel16>(view, out.pixels, cli::host16To8);
  } else {
    toRgba8<PixelF>(view, out.pixels, cli::floatTo8);
  }
  out.convertMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - converting).count();
  return out;
}

void Session::stop() {
  stopped_ = true;
  ++latest_;
}

json Session::progress() const {
  const uint64_t r = rendering_.load();
  return {{"rendering", r != 0}, {"request", r}, {"percent", r ? percent_.load() : 100}};
}

std::string Session::presetText() {
  std::lock_guard lock(hostMutex_);
  nlohmann::ordered_json preset = nlohmann::ordered_json::object();
  for (const auto& c : effect_.controls) {
    if (!c.settable() || !touched_.count(c.index)) continue;
    if (c.type == PF_Param_LAYER) {
      if (!setup_.layer) continue;
      // Relative names are read from the preset's folder.
      fs::path layer = setup_.layer->name;
      if (!setup_.saveFile.empty() && fs::exists(layer)) {
        std::error_code ec;
        const fs::path relative = fs::relative(fs::absolute(layer), fs::absolute(setup_.saveFile).parent_path(), ec);
        layer = ec || relative.empty() ? fs::absolute(layer) : relative;
      }
      preset[c.name] = layer.string();
    } else if (const auto it = keyframes_.find(c.index); it != keyframes_.end()) {
      nlohmann::ordered_json keys = nlohmann::ordered_json::array();
      for (const auto& [frame, value] : it->second) keys.push_back({{"frame", frame}, {"value", value}});
      preset[c.name] = std::move(keys);
    } else {
      preset[c.name] = cli::presetValue(c, effect_.host->valueAt(c.index, 0));
    }
  }
  return preset.dump(2) + "\n";
}

std::string Session::savePreset() {
  if (setup_.saveFile.empty())
    throw UsageError("no --save file was given: the page downloads the preset instead");
  const std::string text = presetText();
  // Written whole or not at all, flushed to the disk, as outputs are.
  std::lock_guard saving(saveMutex_);
  cli::writeWhole(setup_.saveFile, text);
  return setup_.saveFile.string();
}

std::string Session::commandLine(int32_t frame) {
  std::lock_guard lock(hostMutex_);
  const PixelDepth depth = setup_.depth ? *setup_.depth : setup_.input ? setup_.input->image.depth() : DEPTH_8;
  std::vector<std::string> words = {"quiltora", "render", "-o", depth == DEPTH_FLOAT ? "frame.exr" : "frame.png"};
  if (setup_.input) words.insert(words.end(), {"-i", setup_.input->name});
  else if (!setup_.sizeText.empty()) words.insert(words.end(), {"--size", setup_.sizeText});
  if (!setup_.depthText.empty()) words.insert(words.end(), {"--depth", setup_.depthText});
  if (frame != 1) words.insert(words.end(), {"--frames", std::to_string(frame)});
  if (!keyframes_.empty())
    words.insert(words.end(), {"--preset", setup_.saveFile.empty() ? "preset.json" : setup_.saveFile.string()});
  for (const auto& c : effect_.controls) {
    if (!c.settable() || !touched_.count(c.index) || animated(c.index)) continue;
    if (c.type == PF_Param_LAYER) {
      if (setup_.layer) words.insert(words.end(), {"--" + c.option, setup_.layer->name});
      continue;
    }
    const ParamValue v = effect_.host->valueAt(c.index, frame * TIME_STEP);
    if (c.type == PF_Param_CHECKBOX) {
      words.push_back((std::get<int32_t>(v) ? "--" : "--no-") + c.option);
      continue;
    }
    words.insert(words.end(), {"--" + c.option, exactText(c, v)});
  }
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + cli::shellWord(w);
  return line;
}

}  // namespace quiltora::preview
