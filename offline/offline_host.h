// The offline host: loads an effect module from its resource description and
// drives it through the host's command sequence, owning every image, handle
// and parameter value it hands over, answering every callback and suite, and
// keeping account of what the effect still holds after each command.
//
// This header is the contract the tests and the command-line renderer use.
//
// How callbacks find the host: callbacks that carry an effect reference use
// it (it is the host's own state record). Those that carry none (the handle
// functions, the basic suite, the AEGP stream, dynamic-stream and effect
// functions, PF_GetPixelFormat, strcpy and sprintf) reach the host whose
// command is running on the calling thread: every command sets a thread_local
// "current host" for its duration and restores the previous one afterwards.
// Outside a command they find no host and refuse (null, or an error code).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hostapi/hostapi.h"
#include "offline/host_error.h"
#include "offline/host_image.h"
#include "offline/plugin_module.h"

// Colours compare channel by channel (parameter values hold them).
inline bool operator==(const PF_Pixel8& a, const PF_Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

namespace quiltora::offline {

// ---- parameters --------------------------------------------------------------

struct PointValue {
  double x = 0, y = 0;  // pixels of the full-resolution layer
  friend bool operator==(const PointValue&, const PointValue&) = default;
};
struct LayerChoice {
  bool chosen = false;  // the Layer control names a layer (the frame's layer image)
  friend bool operator==(const LayerChoice&, const LayerChoice&) = default;
};
// A control's value in the units its panel shows: integers for sliders,
// popups (1-based) and checkboxes (0/1); doubles for floating and fixed
// sliders (percent) and angles (degrees); points in pixels; colours.
using ParamValue = std::variant<int32_t, double, PointValue, PF_Pixel, LayerChoice>;

struct Keyframe {
  int32_t time = 0;  // in the host's time units (time_scale per second)
  ParamValue value;
};

// A control's values over time, as valueAt gives them, held apart from the
// host: a copy a reader can ask at any time without the host (while it
// renders, say).
struct ValueStream {
  PF_ParamType type = PF_Param_RESERVED;
  std::vector<Keyframe> keys;  // one key: a constant value (in pixels for a point)
  ParamValue at(int32_t time) const;
};

// What add_param recorded for one declared control.
struct ParamDeclaration {
  int32_t index = 0;
  PF_ParamDef def{};          // as declared (names and choice texts copied below)
  std::string name;
  std::string choices;        // popups: "A|B|C"; checkboxes: the label
  // The valid range in panel units, when the type has one.
  std::optional<std::pair<double, double>> validRange;
};

// The panel's state of one control after the effect's panel updates.
struct PanelControl {
  std::string name;
  bool hidden = false;
  int32_t uiFlags = 0;  // PF_PUI_DISABLED when greyed out
  // AEGP_SetDynamicStreamFlag calls on this control that asked for an undo entry.
  int32_t undoableFlagChanges = 0;
};

// ---- frames --------------------------------------------------------------------

struct FrameRequest {
  int32_t time = 0;
  int32_t timeStep = 1;
  uint32_t timeScale = 24;
  const HostImage* input = nullptr;   // full resolution, any depth
  const HostImage* layer = nullptr;   // the Layer control's image at this frame
  PixelDepth depth = DEPTH_8;         // the render's depth
  int32_t downsample = 1;             // 1 full, 2 half, 3 third, 4 quarter
  // The input and layer as preparedFrameImage() makes them for this depth and
  // downsample, made once beforehand by a caller that renders many frames of
  // the same images (a viewer): handed to the effect as they are.
  const HostImage* preparedInput = nullptr;
  const HostImage* preparedLayer = nullptr;
  // For tests of an effect's checks: an output world that does not match the
  // input. The output is that many pixels wider (negative: narrower) and
  // taller than the result area, and its rows carry that many unused pixels
  // of padding beyond its width.
  int32_t outputWidthChange = 0;
  int32_t outputHeightChange = 0;
  int32_t outputRowPadding = 0;
};

// An image as a frame of this depth and downsample factor hands it to the
// effect: converted, then reduced (box average). The same bytes renderFrame
// makes for itself; HostError for a factor below 1 or an unknown depth.
HostImage preparedFrameImage(const HostImage& given, PixelDepth depth, int32_t downsample);

struct CommandResult {
  PF_Err error = PF_Err_NONE;
  PF_OutData out{};                  // the output record after the command
  // return_msg when the effect asked for it to be shown, else empty.
  std::string message;
};

struct FrameResult {
  CommandResult preRender;
  CommandResult render;
  HostImage output;                  // the rendered frame, in the request's depth
                                     // (empty when the effect never checked it out)
  // The effect left its pre-render data with the host without a deletion
  // callback and did not dispose of it itself: the host now holds it until
  // it is destroyed (see Holdings::preRenderDataHeld).
  bool preRenderDataLeft = false;
  PF_Err error() const { return preRender.error ? preRender.error : render.error; }
};

// ---- fault injection and accounting -------------------------------------------

// Host operations that can be made to fail on their n-th call.
enum class HostOperation : int32_t {
  AddParam, CheckoutParam, CheckinParam, Abort, Progress,
  Copy, Fill, Premultiply, NewHandle, LockHandle,
  CheckoutLayer, CheckoutLayerPixels, CheckoutOutput,
  AcquireSuite, RegisterWithAEGP, GetNewEffectForEffect, GetNewEffectStreamByIndex,
  DisposeStream, SetDynamicStreamFlag, UpdateParamUI, GetCurrentState, HasParamChanged,
  DisposeEffect, NewWorld, DisposeWorld, GetPixelFormat, Convolve,
  SubpixelSample, AreaSample, Sprintf,
};

// What the effect holds after a command besides what it handed to the host
// on purpose (global data, sequence data, pre-render data).
struct Holdings {
  std::vector<std::string> handles;   // e.g. "handle of 16 bytes"
  std::vector<std::string> worlds;
  std::vector<std::string> suites;    // "PF Handle Suite 1"
  std::vector<std::string> params;    // checked-out parameter definitions
  std::vector<std::string> aegpRefs;  // effect and stream references
  std::vector<std::string> misuses;   // disposing what it never had, releasing twice...
  // Pre-render data handles the host holds because the effect gave them no
  // deletion callback: one per such frame. Not part of empty(): the host
  // owns them, but a test can see them pile up frame by frame.
  int64_t preRenderDataHeld = 0;
  bool empty() const;
  std::string describe() const;       // one line per item, for test failures
};

class OfflineHost {
 public:
  explicit OfflineHost(const PluginModule& module);
  // Drives an entry point linked into the caller (tests of the host itself,
  // or of the effect's pieces without a module file).
  explicit OfflineHost(PF_EntryPointFunc entryPoint, PluginDescription description = {});
  ~OfflineHost();
  OfflineHost(const OfflineHost&) = delete;
  OfflineHost& operator=(const OfflineHost&) = delete;

  // --- commands (each returns what the effect returned) ---
  CommandResult about();
  CommandResult globalSetup();
  CommandResult paramsSetup();
  CommandResult sequenceSetup();
  CommandResult sequenceResetup();
  CommandResult updateParamsUi();
  // extra points at the changed parameter's index (a PF_ParamIndex).
  CommandResult userChangedParam(int32_t index);
  CommandResult completelyGeneral(const char* text);  // extra is the text
  CommandResult sequenceSetdown();
  CommandResult globalSetdown();
  // Sends any selector with the host's current records (for tests).
  CommandResult send(PF_Cmd cmd, void* extra = nullptr);
  // Pre-render then render of one frame. The input is converted to the
  // request's depth and reduced by its downsample factor (an image already
  // as the frame needs it is handed to the effect itself, not copied); the output is the
  // size of the result rectangle the effect reported in pre-render. When
  // pre-render fails, render is not sent (render.error stays 0). Throws
  // HostError for a request without input, an unknown depth or a downsample
  // factor below 1.
  FrameResult renderFrame(const FrameRequest& request);
  // The pixels of worlds the effect disposed of are kept for the next frame's
  // worlds of the same size; this gives them back to the allocator (after a
  // sequence's last frame, say, so they do not outlive their use).
  void releaseSpareWorlds();
  // Global set-up, parameter set-up, sequence set-up and a panel update;
  // throws HostError carrying the effect's message and code on failure, e.g.
  // "global set-up failed with error 516".
  void start();
  // Sequence set-down and global set-down, throwing likewise. After sequence
  // set-down the host forgets its sequence handle (still alive, it is a leak);
  // after global set-down it disposes of the global data handle itself.
  void finish();

  // --- parameters ---
  const std::vector<ParamDeclaration>& declarations() const;
  const ParamDeclaration& declaration(const std::string& name) const;  // HostError if unknown
  // A constant value, or keyframes; HostError naming the control and its valid
  // range when a value is outside it, or the wrong kind for the control.
  void setValue(int32_t index, const ParamValue& value);
  void setKeyframes(int32_t index, std::vector<Keyframe> keyframes);
  // The value the host delivers at a time, in panel units (points in
  // full-resolution pixels).
  ParamValue valueAt(int32_t index, int32_t time) const;
  // The control's values at every time, as they stand now; HostError for a
  // group marker or an unknown index.
  ValueStream stream(int32_t index) const;
  // The definition with its value at a time that the effect receives for a
  // control in a frame rendered at 1/downsample, as checkout_param gives it
  // (a Layer control's without its image). HostError for an unknown index.
  PF_ParamDef definitionAt(int32_t index, int32_t time, int32_t downsample) const;
  // Full-resolution size of the layer the effect is applied to (point
  // defaults are percent of it). renderFrame sets it from the frame's input.
  void setLayerSize(int32_t width, int32_t height);

  // --- panel ---
  PanelControl panel(int32_t index) const;

  // --- driver hooks ---
  // Asked by the abort and progress callbacks; returning true stops the render.
  void setAbortCheck(std::function<bool()> check);
  void setProgressHandler(std::function<void(int32_t current, int32_t total)> handler);
  // Called after every `every` subpixel samples the host serves within a
  // frame, with the number served in that frame so far (from 1 at each frame's
  // start): a driver can show how far the effect's sampling has come. Counting
  // costs one addition and one comparison per sample.
  void setSampleHandler(int64_t every, std::function<void(int64_t served)> handler);

  // --- fault injection ---
  // An injected failure makes the call return the error (a null handle or
  // pointer for the functions that return one) and do nothing else.
  void makeSuiteUnavailable(const std::string& name, int32_t version);
  void failCall(HostOperation op, int64_t call, PF_Err error);   // call counts from 1
  void failHandleAllocation(int64_t call);                       // n-th new handle is null
  void failWorldAllocation(int64_t call);                        // n-th new world fails (4)
  // Forgets every injected failure and unavailable suite.
  void clearFaults();

  // --- accounting and records ---
  Holdings outstanding() const;
  int64_t callCount(HostOperation op) const;
  // The call log is kept only once asked for (off by default: a long render
  // would pile up a line per call). Turning it off keeps what was logged.
  void recordCalls(bool on);
  // Every host call the effect made while recording, in order, one line each:
  //   "AcquireSuite PF Handle Suite 1", "ReleaseSuite PF Handle Suite 1"
  //   "add_param 9" (the index it gets), "checkout_param 2", "checkin_param 2"
  //   ("checkin_param ?" for a definition not checked out), "abort",
  //   "progress 3/10", "copy", "fill", "premultiply forward=0",
  //   "host_new_handle 16", "host_lock_handle 16", "host_unlock_handle 16",
  //   "host_dispose_handle 16", "host_get_handle_size 16" (sizes in bytes,
  //   "?" for a handle the host never made), "strcpy", "sprintf",
  //   "AEGP_RegisterWithAEGP Error!", "AEGP_GetNewEffectForEffect",
  //   "AEGP_GetNewEffectStreamByIndex 7", "AEGP_DisposeStream 7",
  //   "AEGP_SetDynamicStreamFlag 9 hidden=1" (" undoable" appended when the
  //   effect asked for an undo entry; other flags as "flag4=1"),
  //   "AEGP_DisposeEffect", "PF_UpdateParamUI 21", "PF_GetCurrentState",
  //   "PF_HasParamChanged -3", "new_world 8-bit 5x3", "PF_NewWorld float 5x3",
  //   "dispose_world", "PF_DisposeWorld", "PF_GetPixelFormat",
  //   "convolve flags=0x3", "checkout_layer 0", "checkout_layer_pixels 0",
  //   "checkin_layer_pixels 0", "checkout_output", and
  //   "delete_pre_render_data" when the host calls the effect's deletion
  //   callback. Sampling calls and the maths functions run per pixel: they
  //   are counted (callCount) but not logged.
  const std::vector<std::string>& callLog() const;
  void clearCallLog();
  // Names the effect registered under with AEGP_RegisterWithAEGP, in order.
  const std::vector<std::string>& aegpRegistrations() const;
  PF_InData& inData();                 // the host's record, for tests to tamper with
  PF_Handle sequenceData() const;
  PF_Handle globalData() const;
  // Size of a handle's block, and a copy of its bytes (tests).
  std::vector<uint8_t> handleBytes(PF_Handle handle) const;
  int64_t liveHandleCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quiltora::offline
