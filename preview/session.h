// The preview's state: the module in the offline host with the values the
// page has set, the images it renders over, and the render in flight. Every
// request of the page becomes one call here; the HTTP side only carries them.
//
// One host serves every request, one at a time. A render or a change asks for
// the host with a number of its own; the render in flight sees, through the
// host's abort check, that a newer number has come and ends, so requests never
// queue behind a render nobody waits for. What the state tells of the look is
// kept apart from the host (a Look, made by every change), so reading it
// never waits for a render.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "values/effect.h"
#include "values/preset.h"
#include "images/read_apart.h"

namespace quiltora::preview {

using cli::ControlInfo;
using cli::LoadedEffect;
using offline::ParamValue;

// The largest image the preview takes, by its header before it is decoded:
// a frame a page can follow as it changes (render takes larger ones).
constexpr int64_t MAX_PREVIEW_PIXELS = 40'000'000;

// An image the page may render over: named on the command line (its name as
// given) or uploaded (the name the browser gave it).
struct NamedImage {
  offline::HostImage image;
  std::string name;
  std::filesystem::path path;  // where it is after the preview stops; "" for an upload not kept
  uint64_t number = 0;         // the session's own, by which a page chooses it again
};

// Images replaced are kept, so that a page can undo the choice: a few, and
// not more pixels in all than one image the preview takes.
constexpr size_t FORMER_IMAGES_KEPT = 4;

// The preview's clock is the command's default: 24 frames a second, frame F at time F.
constexpr int32_t TIME_STEP = 1;
constexpr uint32_t TIME_SCALE = 24;

// Keeps an upload in `folder` under the name the browser gave it (with a
// number added when another file has that name; the same file uploaded again
// is the one kept before). Its path; Failure when it cannot be kept.
std::filesystem::path keepUpload(const std::filesystem::path& folder, const std::filesystem::path& file,
                                 const std::string& name);

struct SessionSetup {
  std::optional<NamedImage> input;      // none: the built-in background
  std::optional<NamedImage> layer;
  std::pair<int32_t, int32_t> size{1920, 1080};
  std::string sizeText;                 // as given, for the command line; "" when not given
  std::optional<PixelDepth> depth;
  std::string depthText;                // "" when not given
  std::filesystem::path saveFile;       // "" when the page downloads instead
  std::filesystem::path uploads;        // where uploads are kept; "" when they are not
};

// A rendered frame: the pixels as the page draws them (RGBA, 8 bits, straight)
// or, raw, as the host holds them (alpha, red, green, blue in the render's depth).
struct RenderedFrame {
  bool superseded = false;
  int32_t width = 0, height = 0, downsample = 1;
  PixelDepth depth = DEPTH_8;
  double milliseconds = 0;              // the host's renderFrame
  double convertMilliseconds = 0;       // the pixels made ready to send
  // The host's account of this render's abort checks: the abort callback's
  // calls, and the progress callback's (which asks the same check).
  int64_t abortChecks = 0, progressCalls = 0;
  std::string pixels;                   // bytes, held as the reply's body will hold them
  std::string notice;                   // what the frame cannot show as asked; "" when nothing
};

struct LiveRequest;
struct LiveFrame;

// The look as the state tells it, made from the host by every change and read
// apart from it (session_state.cpp).
struct Look {
  uint64_t version = 0;
  // Each settable control's values over time (the Layer control's are its image's name).
  std::vector<std::pair<const ControlInfo*, offline::ValueStream>> streams;
  nlohmann::json panel, animated, frames, input, layer, depth, save, images;
  // Its values as a preset (keyframes and all, images aside): what a page
  // loads back to undo a change of the whole look.
  std::string text;
};

class Session {
 public:
  // The effect has been started; `touched` are the controls the command line
  // set, `keyframes` the animated ones among them (by frame).
  Session(LoadedEffect& effect, SessionSetup setup);
  ~Session();

  // Records what the command line set (a preset's settings and the options).
  void noteSettings(const std::vector<cli::PresetSetting>& settings, const std::string& presetName);
  void noteTouched(int32_t index);

  // The controls as declared, their values at `frame`, the panel's state, the
  // frames a keyframed preset spans and the images: all the page needs.
  nlohmann::json state(int32_t frame);
  // The number that changes with every change of the look (values, images,
  // animation); the state carries it.
  uint64_t version();
  // Waits until the version is no longer `since` (or the time is up, or the
  // preview stops): a second page learns of the first one's changes.
  void waitForChange(uint64_t since, std::chrono::milliseconds limit);

  // A control's new value as text, read as the command's option reads it.
  // An animated control gets a keyframe at `frame` (its other keyframes
  // kept). UsageError naming the control by its name when refused (nothing
  // changes).
  nlohmann::json setControl(int32_t index, const std::string& text, int32_t frame);
  // Animates a control from its value at `frame` (one keyframe there), or
  // removes its animation on purpose, keeping the value it has at `frame`.
  nlohmann::json setAnimated(int32_t index, bool animated, int32_t frame);
  // A preset's text: the host starts again from the module's defaults and
  // takes it. UsageError (and the values before it kept) when it is refused.
  // An image the preset names is not read (a page's preset names no file of
  // this machine): the answer's "asks" says which one to choose.
  nlohmann::json loadPreset(const std::string& text, const std::string& name, int32_t frame);
  // Replaces the input or the Layer image ("input", "layer") with a file read
  // as the command reads images. Failure with the command's message.
  nlohmann::json setImage(const std::string& role, const std::filesystem::path& file, const std::string& name,
                          int32_t frame);
  // Chooses again an image this session had ("images" in the state gives
  // their numbers); 0 chooses none: the built-in background as the input, no
  // Layer image. Failure when it is no longer kept.
  nlohmann::json chooseImage(const std::string& role, uint64_t number, int32_t frame);

  // Renders the frame at 1/downsample of full resolution; superseded when a
  // newer request came before or during it, or when `clientGone` says the
  // one who asked has left (a closed or reloaded page). Failure when the
  // module fails.
  RenderedFrame render(int32_t frame, int32_t downsample, bool raw, const std::function<bool()>& clientGone = {});
  // Ends the render in flight and refuses new ones (the server is stopping).
  void stop();
  // The percent done of the render in flight, its request number, and the
  // renders ended since the start because their client had left.
  nlohmann::json progress() const;

  // The current values as a preset file reads them. Failure when it would
  // name an upload that is gone once the preview stops.
  std::string presetText();
  // Writes presetText() to the --save file; Failure when none was given or it
  // cannot be written. Returns the file's name.
  std::string savePreset();
  // The quiltora render line that renders this frame with these values.
  std::string commandLine(int32_t frame);

  // The live view (live.cpp): a page's changes applied, in the order the
  // page made them, and the frame they make rendered, in one call.
  LiveFrame live(const LiveRequest& request);

 private:
  const offline::HostImage& inputImage();
  // A host started anew: the module's defaults, with the images of this session.
  std::unique_ptr<offline::OfflineHost> freshHost();
  bool animated(int32_t index) const { return keyframes_.count(index) > 0; }
  const ControlInfo& settableControl(int32_t index) const;
  // The Look made again from the host (after a panel update), with a new
  // version when the look has changed: a page waiting for a change learns of
  // it only once the state tells it. Failure when the panel update fails.
  void publish(bool changed);
  // The values and the panel at a frame, as the Look holds them: all the
  // state tells but the controls' declarations.
  nlohmann::json lookAt(int32_t frame);
  // What the frame cannot show as asked (Shape = Layer with no Layer image); "" when nothing.
  std::string notice(const Look& look, int32_t frame) const;
  // The host holds hostMutex_ for these.
  // Without `images`, the values alone (a preset load keeps the images chosen).
  std::string presetTextHeld(bool images = true);
  uint64_t versionNow();
  std::string imageFile(const NamedImage& image, const std::string& what) const;
  // The input or the Layer image replaced (the host holds hostMutex_): the one
  // it had is kept among the former ones.
  void replaceImage(const std::string& role, std::optional<NamedImage> image);

  // The input or the Layer image as a frame of this depth and factor hands it
  // to the module, made once and kept until the image changes (live.cpp).
  const offline::HostImage& prepared(bool layer, PixelDepth depth, int32_t downsample);

  LoadedEffect& effect_;
  SessionSetup setup_;
  std::optional<offline::HostImage> background_;
  std::vector<NamedImage> former_;       // images replaced, oldest first
  uint64_t imageNumbers_ = 0;
  std::mutex hostMutex_;
  std::mutex saveMutex_;
  cli::ImageReader reader_;              // uploads, read apart: a file that ends its reader ends no more
  std::atomic<uint64_t> latest_{0};      // the newest request's number
  std::atomic<uint64_t> rendering_{0};   // the number of the render in flight, 0 when none
  std::atomic<int32_t> percent_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> abandoned_{0};   // renders ended because their client left
  std::set<int32_t> touched_;            // controls set away from the module's own start
  std::map<int32_t, std::vector<std::pair<int32_t, ParamValue>>> keyframes_;  // by frame, ascending
  nlohmann::json controls_;               // the controls as declared, for the state
  std::mutex versionMutex_;              // holds look_
  std::condition_variable versionChanged_;
  Look look_;
  std::atomic<uint64_t> savedVersion_{0};  // the version the --save file holds
  std::string presetName_;
  // (layer, depth, factor); none: the image itself serves, as at full resolution in its own depth
  std::map<std::tuple<bool, int32_t, int32_t>, std::optional<offline::HostImage>> prepared_;
  std::mutex liveMutex_;                 // a page's changes are applied in its order
  std::map<std::string, uint64_t> liveApplied_;  // per page: the newest change applied
};

}  // namespace quiltora::preview
