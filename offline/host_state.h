// The offline host's inner state, shared by the files that implement it: the
// records it hands the effect, the handles, worlds, parameter streams, AEGP
// references and suites it keeps account of, and the fault plan. Internal to
// offline/: the callbacks reach it through offline/callback_context.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "offline/call_account.h"
#include "offline/image_ops.h"
#include "offline/offline_host.h"
#include "offline/spare_images.h"

namespace quiltora::offline::detail {

// The value keyframes give at a time: held or interpolated as the control's
// type has it, fixed-point types rounded as the effect receives them.
ParamValue keyedValue(PF_ParamType type, const std::vector<Keyframe>& keys, double time);

constexpr size_t HOST_OPERATION_COUNT = static_cast<size_t>(HostOperation::Sprintf) + 1;

// A block handed out as a PF_Handle. The handle is the address of this record;
// its first member is the block, so a plug-in that dereferences the handle as
// a pointer-to-pointer still reaches its bytes. Records are kept (with their
// blocks freed) after disposal, so a second disposal is recognised as such and
// never confused with a later handle at a reused address.
struct HandleBlock {
  void* data = nullptr;
  uint64_t size = 0;
  int64_t serial = 0;
  bool disposed = false;
  int32_t locks = 0;
};

// A world the effect made through a world suite.
struct EffectWorld {
  Image image;
  int64_t serial = 0;
};

struct EffectRef {
  bool disposed = false;
};
struct StreamRef {
  int32_t index = 0;
  bool disposed = false;
};

// One declared control: its declaration, its value stream and its panel state.
struct ParamSlot {
  ParamDeclaration decl;
  std::vector<Keyframe> keys;          // one key: a constant value
  bool pointDefault = false;           // a point still at its percent default
  PanelControl panel;
};

// What the host knows of the frame being rendered.
struct FrameState {
  FrameRequest request;
  // The input converted and downsampled: the request's own image when that
  // changes nothing, else a copy made for the frame.
  const HostImage* input = nullptr;
  std::optional<HostImage> inputCopy;
  const HostImage* layer = nullptr;    // the Layer control's image, likewise
  std::optional<HostImage> layerCopy;
  PF_EffectWorld inputWorld{};
  PF_EffectWorld layerWorld{};
  PF_EffectWorld outputWorld{};
  std::optional<HostImage> output;
  std::map<int32_t, int32_t> layerCheckouts;  // checkout id -> parameter index
  PF_LRect resultRect{};
  bool inSmartRender = false;
};

struct SuiteKey {
  std::string name;
  int32_t version = 0;
  friend auto operator<=>(const SuiteKey&, const SuiteKey&) = default;
};

constexpr uint64_t STATE_MAGIC = 0x51554c544f524148ull;

struct HostState {
  // First, so an effect reference can be told from a stray pointer.
  uint64_t magic = STATE_MAGIC;

  PF_EntryPointFunc entry = nullptr;
  PluginDescription description;

  PF_InData in{};
  PF_UtilCallbacks utils{};
  SPBasicSuite basic{};
  PF_Cmd command = PF_Cmd_ABOUT;
  bool inCommand = false;

  // Handles the effect gave the host on purpose.
  PF_Handle globalData = nullptr;
  PF_Handle sequenceData = nullptr;
  std::vector<PF_Handle> heldPreRenderData;

  std::map<const HandleBlock*, std::unique_ptr<HandleBlock>> handles;
  int64_t handleSerial = 0;
  // Worlds by data pointer: those the effect made and the host's input,
  // output and layer views. Changed only through the world functions below.
  std::unordered_map<const void*, EffectWorld> worlds;
  int64_t worldSerial = 0;
  std::unordered_map<const void*, PixelDepth> hostWorlds;
  // Pixel blocks of disposed worlds, kept for the next world of the same size.
  SpareImages spareWorlds;
  // The last world whose depth was looked up: the samplers ask once per pixel.
  mutable const void* lastLookup = nullptr;
  mutable std::optional<PixelDepth> lastLookupDepth;
  // The world the subpixel samplers last served whole, as it was then: while
  // a world with the same pixels, size, layout and flags is sampled again and
  // the known worlds have not changed, its depth and layout need no new
  // check. Forgotten with lastLookup.
  struct SampledWorld {
    const void* data = nullptr;
    int32_t width = 0, height = 0, rowBytes = 0, flags = 0;
    PixelDepth depth = static_cast<PixelDepth>(-1);  // none
  };
  SampledWorld sampled;
  void forgetLookups() {
    lastLookup = nullptr;
    sampled = SampledWorld{};
  }

  std::vector<ParamSlot> params;                 // slot i is parameter i + 1
  std::vector<ParamDeclaration> declarationView;
  PanelControl inputPanel;
  std::vector<std::pair<const PF_ParamDef*, int32_t>> checkedOut;

  std::map<int64_t, std::vector<std::optional<ParamValue>>> snapshots;
  int32_t snapshotSerial = 0;

  std::vector<std::string> registrations;
  std::map<const EffectRef*, std::unique_ptr<EffectRef>> effectRefs;
  std::map<const StreamRef*, std::unique_ptr<StreamRef>> streamRefs;

  std::map<SuiteKey, int64_t> suiteBalance;      // acquired minus released
  std::set<SuiteKey> unavailable;

  std::optional<FrameState> frame;

  std::function<bool()> abortCheck;
  std::function<void(int32_t, int32_t)> progressHandler;
  // Subpixel samples served in the frame being rendered, and the count at
  // which the sample handler is next called.
  int64_t samplesServed = 0;
  int64_t nextSampleNotice = INT64_MAX;
  int64_t sampleNoticeEvery = 0;
  std::function<void(int64_t)> sampleHandler;
  void countSample() {
    if (++samplesServed >= nextSampleNotice) noticeSamples();
  }
  void noticeSamples();

  CallAccount<HostOperation, HOST_OPERATION_COUNT> account;
  std::optional<int64_t> failingWorld;
  int64_t worldAllocations = 0;
  std::vector<std::string> log;
  bool recordingCalls = false;

  // Counts the call, writes its log line and returns the injected error for
  // it, or 0.
  PF_Err enter(HostOperation op, std::string line);
  // The same for the calls that are never logged (the samplers, per pixel).
  PF_Err enter(HostOperation op) { return account.enter(op); }
  void note(std::string line) {
    if (recordingCalls) log.push_back(std::move(line));
  }
  void misuse(std::string what) { account.misuse(std::move(what)); }

  // --- handles ---
  PF_Handle newHandle(uint64_t size);
  HandleBlock* liveHandle(PF_Handle handle);  // null when unknown or disposed
  const HandleBlock* findHandle(PF_Handle handle) const;
  void disposeHandle(PF_Handle handle);       // no accounting of the effect's calls
  bool excludedHandle(PF_Handle handle) const;

  // --- worlds ---
  // The depth of a world the host knows (made by the effect or handed out by
  // the host), or from its flags when it knows nothing of it.
  std::optional<PixelDepth> knownDepth(const PF_EffectWorld* world) const;
  PixelDepth depthOf(const PF_EffectWorld* world) const {
    // The samplers ask on every call, nearly always about the world asked about last.
    if (world->data != nullptr && world->data == lastLookup && lastLookupDepth) return *lastLookupDepth;
    return lookUpDepth(world);
  }
  PixelDepth lookUpDepth(const PF_EffectWorld* world) const;
  void registerHostWorld(PF_EffectWorld& world, const HostImage& image);
  void forgetHostWorlds();
  // Pixels for a new world of the effect, every byte zero (or 0x5A when not
  // cleared), recorded under its data pointer; a spare block of the same
  // size is taken first. disposeWorld gives a world's block back to the spares.
  ErrorCode makeWorldPixels(int32_t width, int32_t height, PixelDepth depth, bool clear, EffectWorld*& record);
  void disposeWorld(const void* data);
  // Frees every world's pixels and the spares (when the host ends).
  void freeWorlds();

  // --- parameters (host_params.cpp) ---
  ParamSlot& slot(int32_t index);
  const ParamSlot& slot(int32_t index) const;
  ParamValue valueAt(int32_t index, double time) const;
  std::optional<ParamValue> currentValue(int32_t index) const;
  // The declaration with its value at a time, as the effect receives it.
  PF_ParamDef deliver(int32_t index, double time);
  // The same for a control that is no layer, its point scaled by scaleX and
  // scaleY (the downsample factor) rather than by the current frame's.
  PF_ParamDef definition(int32_t index, double time, double scaleX, double scaleY) const;
  PF_LayerDef layerView(int32_t index);
};

// A value made to fit its control's kind, checked against the control's
// range; HostError naming the control otherwise (host_params.cpp).
ParamValue checkedValue(const ParamSlot& s, const ParamValue& value);

}  // namespace quiltora::offline::detail

namespace quiltora::offline {

// OfflineHost's hidden state is the host state the callbacks see.
struct OfflineHost::State : detail::HostState {};

}  // namespace quiltora::offline
