// The state a page reads: the controls as declared, their values at a frame
// and the panel's state. Every change makes the Look again while it holds the
// host; a page reads the Look under a lock of its own, so a state asked while
// a long render holds the host is answered at once, and a page waiting for a
// change is woken only once the Look tells it.
#include <algorithm>

#include "preview/session.h"
#include "values/errors.h"
#include "values/frame_settings.h"
#include "values/preset_apply.h"

namespace quiltora::preview {

using cli::Failure;
using nlohmann::json;

namespace {

// Any depth other than 8 or 16 bits reads as "32".
const char* depthText(PixelDepth depth) { return depth == DEPTH_8 ? "8" : depth == DEPTH_16 ? "16" : "32"; }

// Each coordinate is written in its shortest exact form and joined by a comma, so x 0.5 and y 2
// give "0.5,2". It expects a point value: lookAt calls it only for point controls.
std::string pointText(const ParamValue& value) {
  const auto& p = std::get<offline::PointValue>(value);
  return json(p.x).dump() + "," + json(p.y).dump();
}

// Lists every control, settable or not. choiceValues holds each choice's slug at the same position
// as in choices. The min/max and sliderMin/sliderMax pairs are written only when that range
// exists.
json declared(const std::vector<ControlInfo>& controls) {
  json out = json::array();
  for (const auto& c : controls) {
    json j = {{"index", c.index},          {"name", c.name},
              {"option", c.option},        {"type", cli::typeName(c.type)},
              {"range", cli::formatRange(c)}, {"default", cli::formatDefault(c)},
              {"choices", c.choices}};
    json slugs = json::array();
    for (const auto& choice : c.choices) slugs.push_back(cli::slug(choice));
    j["choiceValues"] = std::move(slugs);
    if (c.range) j["min"] = c.range->first, j["max"] = c.range->second;
    if (c.sliderRange) j["sliderMin"] = c.sliderRange->first, j["sliderMax"] = c.sliderRange->second;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Runs updateParamsUi first, so each control's hidden and disabled flags match the values now set.
// When that update fails, the throw comes before look_ is touched, and the previous Look keeps
// being served.
void Session::publish(bool changed) {
  offline::OfflineHost& host = *effect_.host;
  // The declarations never change: made by the first, in the constructor.
  if (controls_.is_null()) controls_ = declared(effect_.controls);
  const offline::CommandResult r = host.updateParamsUi();
  if (r.error) throw Failure(cli::panelFailure(r));
  Look look;
  look.panel = json::object();
  for (const auto& c : effect_.controls) {
    // A Layer control has no values of its own here; its stream is left empty, and lookAt gives it
    // the image's name from look.layer instead.
    if (c.settable() && c.type != PF_Param_LAYER) look.streams.emplace_back(&c, host.stream(c.index));
    if (c.settable() && c.type == PF_Param_LAYER) look.streams.emplace_back(&c, offline::ValueStream{c.type, {}});
    // Group ends get no panel entry; every other control does, settable or not.
    if (c.type == PF_Param_GROUP_END) continue;
    const offline::PanelControl p = host.panel(c.index);
    look.panel[std::to_string(c.index)] = {{"hidden", p.hidden}, {"disabled", (p.uiFlags & PF_PUI_DISABLED) != 0}};
  }
  look.animated = json::array();
  std::optional<std::pair<int32_t, int32_t>> span;  // the first and last keyframe
  // The span covers all animated controls together. Keyframes at 10 and 40 on one control and at 5
  // on another give first 5 and last 40.
  for (const auto& [index, keys] : keyframes_) {
    look.animated.push_back(index);
    for (const auto& k : keys)
      span = span ? std::pair{std::min(span->first, k.first), std::max(span->second, k.first)} : std::pair{k.first, k.first};
  }
  look.frames = span ? json({{"first", span->first}, {"last", span->second}, {"fps", TIME_SCALE}}) : json(nullptr);
  const offline::HostImage& input = inputImage();
  look.input = {{"name", setup_.input ? setup_.input->name : ""}, {"width", input.width()}, {"height", input.height()}};
  look.layer = setup_.layer ? json(setup_.layer->name) : json(nullptr);
  look.depth = depthText(setup_.depth ? *setup_.depth : input.depth());
  look.save = setup_.saveFile.empty() ? json(nullptr) : json(setup_.saveFile.string());
  look.images = {{"input", setup_.input ? setup_.input->number : 0}, {"layer", setup_.layer ? setup_.layer->number : 0}};
  // Leaving out the images means building the Look never has to name an upload, so imageFile
  // cannot throw here.
  look.text = presetTextHeld(false);
  {
    std::lock_guard lock(versionMutex_);
    // The first publish always yields version 1. After that the version moves only when changed is
    // set: version 3 with changed false stays 3, and a page waiting on 3 keeps waiting after the
    // notify.
    look.version = look_.version + (changed || look_.version == 0 ? 1 : 0);
    look_ = std::move(look);
  }
  versionChanged_.notify_all();
}

// The Look is copied under versionMutex_, and everything after works on the copy. Nothing here
// touches the host, so a render holding hostMutex_ never delays this.
json Session::lookAt(int32_t frame) {
  Look look;
  {
    std::lock_guard lock(versionMutex_);
    look = look_;
  }
  json values = json::object();
  for (const auto& [c, stream] : look.streams) {
    const std::string key = std::to_string(c->index);
    if (c->type == PF_Param_LAYER) {
      values[key] = look.layer.is_string() ? look.layer : json("");
      continue;
    }
    // Frame F is read at time F × TIME_STEP, the same time the render uses.
    const ParamValue v = stream.at(frame * TIME_STEP);
    values[key] = c->type == PF_Param_POINT ? pointText(v) : cli::formatValue(*c, v);
  }
  json out = {{"values", std::move(values)}, {"panel", look.panel},  {"animated", look.animated},
              {"frames", look.frames},        {"input", look.input},  {"layer", look.layer},
              {"depth", look.depth},          {"save", look.save},    {"maxPixels", MAX_PREVIEW_PIXELS},
              {"version", look.version},      {"look", look.text},    {"images", look.images}};
  const std::string said = notice(look, frame);
  out["notice"] = said.empty() ? json(nullptr) : json(said);
  return out;
}

// This speaks only when no Layer image is chosen. It looks for a visible popup whose chosen entry
// matches the Layer control's name by slug. Choices are 1-based: with choices {"Circle", "Layer"}
// and value 2, "Layer" matches a control named Layer. A value outside 1..size, or one that is not
// an integer, is skipped.
std::string Session::notice(const Look& look, int32_t frame) const {
  if (look.layer.is_string()) return "";
  const auto layer = std::find_if(look.streams.begin(), look.streams.end(),
                                  [](const auto& s) { return s.first->type == PF_Param_LAYER; });
  if (layer == look.streams.end()) return "";
  const std::string& layerName = layer->first->name;
  for (const auto& [c, stream] : look.streams) {
    if (c->type != PF_Param_POPUP) continue;
    if (const auto p = look.panel.find(std::to_string(c->index)); p != look.panel.end() && p->value("hidden", false))
      continue;
    const ParamValue value = stream.at(frame * TIME_STEP);
    const auto* choice = std::get_if<int32_t>(&value);
    if (!choice || *choice < 1 || *choice > static_cast<int32_t>(c->choices.size())) continue;
    const std::string& chosen = c->choices[static_cast<size_t>(*choice - 1)];
    if (cli::slug(chosen) == cli::slug(layerName))
      return c->name + " is " + chosen + ", but no " + layerName + " image is chosen: choose one in the page";
  }
  return "";
}

json Session::state(int32_t frame) {
  json out = lookAt(frame);
  out["controls"] = controls_;
  return out;
}

// This takes only versionMutex_, so it can be called while hostMutex_ is held, as savePreset and
// commandLine do.
uint64_t Session::versionNow() {
  std::lock_guard lock(versionMutex_);
  return look_.version;
}

uint64_t Session::version() { return versionNow(); }

void Session::waitForChange(uint64_t since, std::chrono::milliseconds limit) {
  std::unique_lock lock(versionMutex_);
  // The predicate guards against spurious wakeups. The call returns on a new version, on stop, or
  // when the limit runs out, and it does not say which of these happened.
  versionChanged_.wait_for(lock, limit, [&] { return look_.version != since || stopped_.load(); });
}

}  // namespace quiltora::preview
