/*
 * Holds one preview's live state: the effect's host, the input and layer images, the controls
 * counted as touched, their keyframes, and a published look that waiting requests follow. Every
 * edit and every render first increments latest_ and only then takes hostMutex_. A render in
 * progress therefore sees through its abort check that a newer request exists and ends early, and
 * a render that was queued behind the lock gives up without running. Edits change the host under
 * the lock, call publish and answer with lookAt(frame). Images get rising numbers, so replaced
 * ones kept in former_ can be chosen again, and stop() ends renders and wakes waiters for the
 * destructor and the command.
 */
#include "preview/session.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Numbers the control's range refuses, in the control's words.
void checkInRange(const ControlInfo& c, const ParamValue& value) {
  // Checkboxes, popups and controls without a range are not checked, and neither is any value that
  // is not an int32 or a double.
  if (!c.range || c.type == PF_Param_CHECKBOX || c.type == PF_Param_POPUP) return;
  double v = 0;
  if (const auto* i = std::get_if<int32_t>(&value)) v = *i;
  else if (const auto* d = std::get_if<double>(&value)) v = *d;
  else return;
  // Both ends of the range are allowed.
  if (v >= c.range->first && v <= c.range->second) return;
  std::string range = cli::formatRange(c);
  // Only the first " to " is replaced, so "0 to 100" becomes "must be between 0 and 100".
  if (const size_t to = range.find(" to "); to != std::string::npos) range.replace(to, 4, " and ");
  throw UsageError(c.name + " must be between " + range);
}

}  // namespace

Session::Session(LoadedEffect& effect, SessionSetup setup) : effect_(effect), setup_(std::move(setup)) {
  // Numbers rise from imageNumbers_, the input's first and then the layer's.
  if (setup_.input) setup_.input->number = ++imageNumbers_;
  if (setup_.layer) setup_.layer->number = ++imageNumbers_;
  // The host's layer size follows the input, or the generated background when no input was given.
  effect_.host->setLayerSize(inputImage().width(), inputImage().height());
  publish(false);
}

Session::~Session() { stop(); }

const offline::HostImage& Session::inputImage() {
  if (setup_.input) return setup_.input->image;
  // The background is made once, at the setup's size and depth, and then cached.
  if (!background_) {
    background_ = cli::inRenderDepth(cli::makeBackground(setup_.size.first, setup_.size.second), setup_.depth);
  }
  return *background_;
}

// Every control the preset set counts as touched. Only those with keyframes are recorded as
// animated.
void Session::noteSettings(const std::vector<cli::PresetSetting>& settings, const std::string& presetName) {
  std::lock_guard lock(hostMutex_);
  presetName_ = presetName;
  for (const auto& s : settings) {
    touched_.insert(s.control->index);
    if (s.keyframes.empty()) continue;
    keyframes_[s.control->index] = s.keyframes;
  }
  publish(false);
}

// runPreview calls this after noteSettings, so a control also given on the command line loses the
// keyframes the preset recorded for it.
void Session::noteTouched(int32_t index) {
  std::lock_guard lock(hostMutex_);
  touched_.insert(index);
  keyframes_.erase(index);
  publish(false);
}

// A control that exists but is not settable gets the same "no control number" message as one that
// does not exist.
const ControlInfo& Session::settableControl(int32_t index) const {
  const auto it = std::find_if(effect_.controls.begin(), effect_.controls.end(),
                               [&](const ControlInfo& c) { return c.index == index && c.settable(); });
  if (it == effect_.controls.end()) throw UsageError("there is no control number " + std::to_string(index));
  return *it;
}

json Session::setControl(int32_t index, const std::string& text, int32_t frame) {
  const ControlInfo& c = settableControl(index);
  if (c.type == PF_Param_LAYER) throw UsageError(c.name + ": choose its image file in the page");
  // The value is parsed and range-checked before latest_ is incremented and the lock is taken. A
  // refused value therefore neither cancels a running render nor waits behind it.
  const ParamValue value = cli::parseControlText(c, text, c.name);
  checkInRange(c, value);
  ++latest_;
  std::lock_guard lock(hostMutex_);
  if (const auto it = keyframes_.find(c.index); it != keyframes_.end()) {
    // An animated control keeps its animation: the edit is a keyframe at this frame.
    auto keys = it->second;
    // The keys stay sorted by frame. With keys {1: a, 10: b}, an edit at frame 5 gives {1: a, 5:
    // v, 10: b}, and an edit at frame 10 replaces b.
    const auto at = std::lower_bound(keys.begin(), keys.end(), frame,
                                     [](const auto& k, int32_t f) { return k.first < f; });
    if (at != keys.end() && at->first == frame) at->second = value;
    else keys.insert(at, {frame, value});
    std::vector<offline::Keyframe> hostKeys;
    for (const auto& [f, v] : keys) hostKeys.push_back({f * TIME_STEP, v});
    cli::hostSets(c.name, [&] { effect_.host->setKeyframes(c.index, hostKeys); });
    it->second = std::move(keys);
  } else {
    cli::hostSets(c.name, [&] { effect_.host->setValue(c.index, value); });
  }
  touched_.insert(c.index);
  publish(true);
  return lookAt(frame);
}

json Session::setAnimated(int32_t index, bool animate, int32_t frame) {
  const ControlInfo& c = settableControl(index);
  if (c.type == PF_Param_LAYER) throw UsageError(c.name + " chooses an image: it is not animated");
  ++latest_;
  std::lock_guard lock(hostMutex_);
  // The value at this frame is read before switching, so the look at this frame stays the same.
  // Turning animation on gives one keyframe holding that value, and turning it off gives a
  // constant equal to it. A request for the state the control is already in changes nothing.
  const ParamValue now = effect_.host->valueAt(c.index, frame * TIME_STEP);
  if (animate && !animated(c.index)) {
    cli::hostSets(c.name, [&] { effect_.host->setKeyframes(c.index, {{frame * TIME_STEP, now}}); });
    keyframes_[c.index] = {{frame, now}};
    touched_.insert(c.index);
    publish(true);
  } else if (!animate && animated(c.index)) {
    cli::hostSets(c.name, [&] { effect_.host->setValue(c.index, now); });
    keyframes_.erase(c.index);
    publish(true);
  }
  return lookAt(frame);
}

std::unique_ptr<offline::OfflineHost> Session::freshHost() {
  // A new host is made from the module and given the same layer size and layer choice as the
  // session's current images. A start failure becomes a Failure, which the routes answer with a
  // 422.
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
  cli::Preset preset = cli::parsePreset(text, name.empty() ? "preset" : name);
  // Only files named on the command line or uploaded are read: a preset from
  // the page names no file on this machine. Its values are taken, and the
  // image it names is asked for.
  json asks = nullptr;
  // Layer entries are dropped and are never read from this machine. If several are present, asks
  // keeps only the last; with none it stays null.
  std::erase_if(preset.entries, [&](const cli::PresetEntry& entry) {
    const ControlInfo* c = cli::findControl(effect_.controls, entry.key);
    if (!c || c->type != PF_Param_LAYER) return false;
    const std::string file = entry.constant.is_string() ? fs::path(entry.constant.get<std::string>()).filename().string() : "";
    asks = {{"role", "layer"},
            {"name", file},
            {"message", preset.source + " names the " + c->name + " image" + (file.empty() ? "" : " " + file) +
                            ": choose that file in the page"}};
    return true;
  });
  ++latest_;
  std::lock_guard lock(hostMutex_);
  // The preset is applied to a fresh host before the swap. If applyPreset throws, the fresh host
  // is destroyed and effect_.host is unchanged.
  std::unique_ptr<offline::OfflineHost> host = freshHost();
  const std::vector<cli::PresetSetting> settings = cli::applyPreset(*host, effect_.controls, preset, TIME_STEP);
  // Taken whole: a refused preset leaves the page's values as they were.
  std::swap(effect_.host, host);
  try {
    // After the swap, host holds the old one.
    host->finish();
  } catch (const offline::HostError&) {
    // The old host's set-down is its own affair; the new one serves.
  }
  // The records are rebuilt from nothing to match the fresh host. Layer controls count as touched
  // when a layer image is loaded, because freshHost chose it.
  touched_.clear();
  keyframes_.clear();
  presetName_ = preset.source;
  for (const auto& c : effect_.controls)
    if (c.type == PF_Param_LAYER && setup_.layer) touched_.insert(c.index);
  for (const auto& s : settings) {
    touched_.insert(s.control->index);
    if (!s.keyframes.empty()) keyframes_[s.control->index] = s.keyframes;
  }
  publish(true);
  json out = lookAt(frame);
  out["asks"] = asks;
  return out;
}

json Session::setImage(const std::string& role, const fs::path& file, const std::string& name, int32_t frame) {
  if (role != "input" && role != "layer") throw UsageError("an image is the input or the layer, not \"" + role + "\"");
  // An upload is anyone's file: it is read in a process of its own, so a
  // codec that gives up on it ends that process, never the server.
  cli::ReadOptions options;
  // The image is read before latest_ is incremented or the lock is taken, so a slow or failing
  // read leaves a running render alone.
  options.maxPixels = MAX_PREVIEW_PIXELS;
  offline::HostImage image = cli::inRenderDepth(reader_.read(file, options), setup_.depth);
  // Kept where the user asked, so the preset and the command can name it.
  const fs::path kept = setup_.uploads.empty() ? fs::path() : keepUpload(setup_.uploads, file, name);
  ++latest_;
  std::lock_guard lock(hostMutex_);
  replaceImage(role, NamedImage{std::move(image), name, kept, ++imageNumbers_});
  publish(true);
  return lookAt(frame);
}

json Session::chooseImage(const std::string& role, uint64_t number, int32_t frame) {
  if (role != "input" && role != "layer") throw UsageError("an image is the input or the layer, not \"" + role + "\"");
  ++latest_;
  std::lock_guard lock(hostMutex_);
  const std::optional<NamedImage>& now = role == "input" ? setup_.input : setup_.layer;
  // Asking for the number already in place changes nothing. Number 0 empties the slot. Any other
  // number is moved out of former_, while replaceImage puts the current image into former_, so
  // undo can go back again.
  if ((now ? now->number : 0) != number) {
    std::optional<NamedImage> chosen;
    if (number != 0) {
      const auto it = std::find_if(former_.begin(), former_.end(), [&](const NamedImage& i) { return i.number == number; });
      if (it == former_.end())
        throw Failure("the " + role + " image asked for is no longer kept: choose its file again");
      chosen = std::move(*it);
      former_.erase(it);
    }
    replaceImage(role, std::move(chosen));
    publish(true);
  }
  return lookAt(frame);
}

void Session::replaceImage(const std::string& role, std::optional<NamedImage> image) {
  prepared_.clear();  // the reduced images of the one replaced
  std::optional<NamedImage>& slot = role == "input" ? setup_.input : setup_.layer;
  if (slot) {
    former_.push_back(std::move(*slot));
    const auto pixels = [](const NamedImage& i) { return int64_t{i.image.width()} * i.image.height(); };
    int64_t held = 0;
    for (const auto& f : former_) held += pixels(f);
    // The oldest images are dropped first. The newest former image is kept even if it alone is
    // over the pixel limit, unless FORMER_IMAGES_KEPT is the tighter bound.
    while (former_.size() > FORMER_IMAGES_KEPT || (former_.size() > 1 && held > MAX_PREVIEW_PIXELS)) {
      held -= pixels(former_.front());
      former_.erase(former_.begin());
    }
  }
  slot = std::move(image);
  if (role == "input") {
    // When the input slot is emptied, inputImage() falls back to the background, so the layer size
    // follows it.
    effect_.host->setLayerSize(inputImage().width(), inputImage().height());
    return;
  }
  for (const auto& c : effect_.controls) {
    if (c.type != PF_Param_LAYER) continue;
    // Every layer control says whether a layer image exists, and its touched mark follows that.
    cli::hostSets(c.name, [&] { effect_.host->setValue(c.index, offline::LayerChoice{slot.has_value()}); });
    if (slot) touched_.insert(c.index);
    else touched_.erase(c.index);
  }
}

RenderedFrame Session::render(int32_t frame, int32_t downsample, bool raw, const std::function<bool()>& clientGone) {
  if (downsample < 1 || downsample > 4) throw UsageError("the resolution is full, half, third or quarter (1 to 4)");
  RenderedFrame out;
  out.downsample = downsample;
  // The number is taken before the lock. Suppose renders 5 and 6 are both waiting: render 5 gets
  // the lock, sees latest_ at 6 and returns as superseded without rendering, so only the newest
  // one runs.
  const uint64_t mine = ++latest_;
  std::lock_guard lock(hostMutex_);
  if (stopped_ || latest_ != mine) {
    out.superseded = true;
    return out;
  }
  offline::OfflineHost& host = *effect_.host;
  const offline::HostImage& input = inputImage();
  {
    // look_ is read under versionMutex_ because publishing changes it.
    std::lock_guard reading(versionMutex_);
    out.notice = notice(look_, frame);
  }
  offline::FrameRequest request;
  request.time = frame * TIME_STEP;
  request.timeStep = TIME_STEP;
  request.timeScale = TIME_SCALE;
  request.input = &input;
  request.layer = setup_.layer ? &setup_.layer->image : nullptr;
  // The setup's depth is used if one was given; otherwise the input's own depth.
  request.depth = setup_.depth ? *setup_.depth : input.depth();
  request.downsample = downsample;
  out.depth = request.depth;

  // Both are atomics that progress() reads without hostMutex_, so the progress route never waits
  // for a render.
  percent_ = 0;
  rendering_ = mine;
  // Whether the client is still there is asked of the socket now and then,
  // not at every check.
  bool gone = false;
  auto lastAsked = std::chrono::steady_clock::now();
  // The socket is asked at most every 10 ms, and once the client is gone the answer stays gone.
  const auto left = [&] {
    if (!gone && clientGone) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastAsked >= std::chrono::milliseconds(10)) {
        lastAsked = now;
        gone = clientGone();
      }
    }
    return gone;
  };
  host.setAbortCheck([this, mine, &left] { return latest_.load() != mine || stopped_.load() || left(); });
  // Counts are taken before and after the render, so the answer reports only this render's calls.
  const int64_t checksBefore = host.callCount(offline::HostOperation::Abort);
  const int64_t progressBefore = host.callCount(offline::HostOperation::Progress);
  const auto start = std::chrono::steady_clock::now();
  std::optional<offline::FrameResult> result;
  try {
    // The watch lives inside the try block, so it ends when renderFrame returns or throws.
    const cli::FrameProgressWatch watch(host, request, 100, [this](int32_t percent) { percent_ = percent; });
    result = host.renderFrame(request);
  } catch (...) {
    // rendering_ is reset on a throw too, so progress does not report a render still running.
    rendering_ = 0;
    throw;
  }
  out.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.abortChecks = host.callCount(offline::HostOperation::Abort) - checksBefore;
  out.progressCalls = host.callCount(offline::HostOperation::Progress) - progressBefore;
  rendering_ = 0;
  // The result is dropped if anything made it stale. abandoned_ counts only renders whose client
  // left while they were still the newest, such as a tab closed during a render with no later
  // request.
  if (stopped_ || latest_ != mine || gone) {
    if (gone && latest_ == mine) ++abandoned_;
    out.superseded = true;
    return out;
  }
  // The plug-in's error becomes a Failure, which the route answers with a 422.
  if (result->error()) throw Failure(cli::pluginFailure(frame, *result));
  const Image view = result->output.view();
  out.width = view.width;
  out.height = view.height;
  if (out.width <= 0 || out.height <= 0) throw Failure("the plug-in rendered no image for frame " + std::to_string(frame));
  const auto converting = std::chrono::steady_clock::now();
  if (raw) {
    // Rows are copied tightly packed, dropping any padding between them. For example, a width of
    // 1920 with a pixelSize of 4 gives 7680 bytes per row.
    const size_t rowBytes = static_cast<size_t>(view.width) * pixelSize(view.depth);
    out.pixels.resize(rowBytes * view.height);
    for (int32_t y = 0; y < view.height; ++y)
      std::memcpy(out.pixels.data() + rowBytes * y, view.row<uint8_t>(y), rowBytes);
  } else {
    cli::toRgba8(view, out.pixels);
  }
  out.convertMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - converting).count();
  return out;
}

void Session::stop() {
  // Incrementing latest_ aborts a running render through its check and makes every queued render
  // return as superseded. Notifying under versionMutex_ wakes every request waiting on
  // versionChanged_.
  stopped_ = true;
  ++latest_;
  std::lock_guard lock(versionMutex_);
  versionChanged_.notify_all();
}

json Session::progress() const {
  const uint64_t r = rendering_.load();
  // When nothing is rendering, percent reads 100 and request is 0; otherwise request is the
  // running render's number.
  return {{"rendering", r != 0},
          {"request", r},
          {"percent", r ? percent_.load() : 100},
          {"abandoned", abandoned_.load()}};
}

}  // namespace quiltora::preview
