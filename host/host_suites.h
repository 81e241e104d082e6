// Host suites for the length of one command. HostSuites asks the host for a
// suite on its first use, keeps it for the rest of the command and gives back
// everything it took when the scope ends; a suite it cannot have is a hard
// failure, thrown as PF_Err_BAD_CALLBACK_PARAM. AcquireSuiteWithMessage and
// ReleaseSuiteWithMessage take and give back one suite explicitly and report
// failure as an error with a message for the user instead.
#pragma once

#include <array>

#include "hostapi/hostapi.h"

namespace quiltora {

class HostSuites {
 public:
  // Throws PF_Err_BAD_CALLBACK_PARAM when the host passed no basic suite.
  explicit HostSuites(const PF_InData* in);
  ~HostSuites();
  HostSuites(const HostSuites&) = delete;
  HostSuites& operator=(const HostSuites&) = delete;

  const PF_ANSISuite1* ansi() { return get<PF_ANSISuite1>(ANSI); }
  const AEGP_UtilitySuite7* utility() { return get<AEGP_UtilitySuite7>(UTILITY); }
  const PF_HandleSuite1* handles() { return get<PF_HandleSuite1>(HANDLE); }
  const AEGP_PFInterfaceSuite1* pfInterface() { return get<AEGP_PFInterfaceSuite1>(PF_INTERFACE); }
  const AEGP_StreamSuite7* streams() { return get<AEGP_StreamSuite7>(STREAM); }
  const AEGP_DynamicStreamSuite2* dynamicStreams() { return get<AEGP_DynamicStreamSuite2>(DYNAMIC_STREAM); }
  const PF_ParamUtilsSuite1* paramUtils() { return get<PF_ParamUtilsSuite1>(PARAM_UTILS); }
  const AEGP_EffectSuite2* effects() { return get<AEGP_EffectSuite2>(EFFECT); }
  const PF_WorldSuite1* worlds() { return get<PF_WorldSuite1>(WORLD); }
  const PF_WorldTransformSuite1* worldTransform() { return get<PF_WorldTransformSuite1>(WORLD_TRANSFORM); }
  const PF_Sampling8Suite1* sampling8() { return get<PF_Sampling8Suite1>(SAMPLING8); }
  const PF_Sampling16Suite1* sampling16() { return get<PF_Sampling16Suite1>(SAMPLING16); }
  const PF_SamplingFloatSuite1* samplingFloat() { return get<PF_SamplingFloatSuite1>(SAMPLING_FLOAT); }

  // One slot per (name, version) of the catalogue. The catalogue is wider
  // than what the effect uses; the other slots simply stay empty.
  enum Slot : int {
    ANSI,
    UTILITY,
    HANDLE,
    PF_INTERFACE,
    STREAM,
    DYNAMIC_STREAM,
    PARAM_UTILS,
    EFFECT,
    WORLD,
    WORLD_TRANSFORM,
    SAMPLING8,
    SAMPLING16,
    SAMPLING_FLOAT,
    WORLD2,
    SLOT_COUNT
  };
  struct SuiteId {
    const char* name;
    int32_t version;
  };
  static const SuiteId& catalogue(Slot slot);

 private:
  template <class Suite>
  const Suite* get(Slot slot) {
    // After the first call this is only a test of the cached pointer: the
    // sampling suites are reached from inside pixel loops.
    if (slots_[slot] == nullptr) slots_[slot] = acquire(slot);
    return static_cast<const Suite*>(slots_[slot]);
  }
  const void* acquire(Slot slot);

  SPBasicSuite* basic_;
  std::array<const void*, SLOT_COUNT> slots_{};
};

// Takes a suite explicitly. Without a basic suite, or when the host hands out
// no suite, sets PF_OutFlag_DISPLAY_ERROR_MESSAGE, writes message (or "Not
// able to acquire AEFX Suite.") into return_msg and returns
// PF_Err_BAD_CALLBACK_PARAM. The host's own result is not consulted.
PF_Err AcquireSuiteWithMessage(const PF_InData* in, PF_OutData* out, const char* name,
                               int32_t version, const char* message, const void** suite);

// Gives an explicitly taken suite back; 0 whenever a basic suite is present.
// Without one, reports "Not able to release AEFX Suite." (or message) as above.
PF_Err ReleaseSuiteWithMessage(const PF_InData* in, PF_OutData* out, const char* name,
                               int32_t version, const char* message);

// Writes text into return_msg, bounded by its size, and asks the host to show it.
void ShowMessage(const PF_InData* in, PF_OutData* out, const char* text);

}  // namespace quiltora
