// The host's callback tables and suites: the interaction and utility
// callbacks installed in the records it hands over, the basic suite and the
// table of every suite an effect may acquire. The maths functions and the
// abort and progress hooks live here too; the other callbacks live in files
// of their own (callbacks.h).
#include <cmath>
#include <string>

#include "offline/callback_context.h"
#include "offline/callbacks.h"

namespace quiltora::offline::detail {

namespace {

PF_Err abortCallback(PF_ProgPtr ref) {
  // The ref is the effect_ref that installCallbacks set to the host itself.
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::Abort, "abort")) return e;
  // Cancels only when an abortCheck is installed and returns true. With none installed, the result
  // is no error.
  return host->abortCheck && host->abortCheck() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err progressCallback(PF_ProgPtr ref, int32_t current, int32_t total) {
  HostState* host = hostOf(ref);
  if (const PF_Err e = openCallback(host, HostOperation::Progress,
                                    "progress " + std::to_string(current) + "/" + std::to_string(total))) {
    return e;
  }
  // The handler receives current and total as given, with no check that current is at most total.
  // The abort test that follows means a progress call can also cancel the render.
  if (host->progressHandler) host->progressHandler(current, total);
  return host->abortCheck && host->abortCheck() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

// These maths wrappers never touch the host, so they are neither logged nor counted.
double mathAtan2(double y, double x) { return std::atan2(y, x); }
double mathCeil(double x) { return std::ceil(x); }
double mathCos(double x) { return std::cos(x); }
double mathFloor(double x) { return std::floor(x); }
double mathFmod(double x, double y) { return std::fmod(x, y); }
double mathSin(double x) { return std::sin(x); }
double mathSqrt(double x) { return std::sqrt(x); }

// ---- the suite tables -------------------------------------------------------------------

const PF_ANSISuite1 ANSI_SUITE{sprintfCallback, strcpyCallback};
// Each suite's function pointers are the callbacks declared in callbacks.h. The handle suite uses
// the same functions as the handle entries in PF_UtilCallbacks.
const AEGP_UtilitySuite7 UTILITY_SUITE{registerWithAegp};
const PF_HandleSuite1 HANDLE_SUITE{newHandleCallback, lockHandleCallback, unlockHandleCallback, disposeHandleCallback,
                                   handleSizeCallback};
const AEGP_PFInterfaceSuite1 PF_INTERFACE_SUITE{getNewEffectForEffect};
const AEGP_StreamSuite7 STREAM_SUITE{getNewEffectStreamByIndex, disposeStream};
const AEGP_DynamicStreamSuite2 DYNAMIC_STREAM_SUITE{setDynamicStreamFlag};
const PF_ParamUtilsSuite1 PARAM_UTILS_SUITE{updateParamUi, getCurrentState, hasParamChanged};
const AEGP_EffectSuite2 EFFECT_SUITE{disposeEffect};
const PF_WorldSuite1 WORLD_SUITE1{newWorld1, disposeWorld1};
const PF_WorldSuite2 WORLD_SUITE2{newWorld2, disposeWorld2, getPixelFormat};
const PF_WorldTransformSuite1 TRANSFORM_SUITE{convolveCallback};
const PF_Sampling8Suite1 SAMPLING8_SUITE{nn8, sub8, area8};
const PF_Sampling16Suite1 SAMPLING16_SUITE{nn16, sub16, area16};
const PF_SamplingFloatSuite1 SAMPLING_FLOAT_SUITE{nnF, subF, areaF};

// Ties a suite's name and version to its function table for the lookup in suiteTable.
struct SuiteEntry {
  const char* name;
  int32_t version;
  const void* table;
};
// The world suite appears twice because the lookup matches both name and version, so versions 1
// and 2 each get their own table. Any version not listed is not found.
const SuiteEntry SUITES[] = {
    {PF_ANSI_SUITE, PF_ANSI_SUITE_VERSION, &ANSI_SUITE},
    {AEGP_UTILITY_SUITE, AEGP_UTILITY_SUITE_VERSION, &UTILITY_SUITE},
    {PF_HANDLE_SUITE, PF_HANDLE_SUITE_VERSION, &HANDLE_SUITE},
    {AEGP_PF_INTERFACE_SUITE, AEGP_PF_INTERFACE_SUITE_VERSION, &PF_INTERFACE_SUITE},
    {AEGP_STREAM_SUITE, AEGP_STREAM_SUITE_VERSION, &STREAM_SUITE},
    {AEGP_DYNAMIC_STREAM_SUITE, AEGP_DYNAMIC_STREAM_SUITE_VERSION, &DYNAMIC_STREAM_SUITE},
    {PF_PARAM_UTILS_SUITE, PF_PARAM_UTILS_SUITE_VERSION, &PARAM_UTILS_SUITE},
    {AEGP_EFFECT_SUITE, AEGP_EFFECT_SUITE_VERSION, &EFFECT_SUITE},
    {PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION1, &WORLD_SUITE1},
    {PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION2, &WORLD_SUITE2},
    {PF_WORLD_TRANSFORM_SUITE, PF_WORLD_TRANSFORM_SUITE_VERSION, &TRANSFORM_SUITE},
    {PF_SAMPLING8_SUITE, PF_SAMPLING_SUITE_VERSION, &SAMPLING8_SUITE},
    {PF_SAMPLING16_SUITE, PF_SAMPLING_SUITE_VERSION, &SAMPLING16_SUITE},
    {PF_SAMPLING_FLOAT_SUITE, PF_SAMPLING_SUITE_VERSION, &SAMPLING_FLOAT_SUITE},
};

// The function table of a suite, or null when the host has none of that name
// and version.
const void* suiteTable(const std::string& name, int32_t version) {
  // A linear search over the short table; the first entry whose name and version both match wins.
  for (const SuiteEntry& s : SUITES) {
    if (name == s.name && version == s.version) return s.table;
  }
  return nullptr;
}

SPErr acquireSuite(const char* name, int32_t version, const void** suite) {
  HostState* host = currentHost();
  if (!host) return SP_Err_SUITE_NOT_FOUND;
  const std::string text = name ? name : "(null)";
  // The call is logged before the arguments are checked, with a null name written as "(null)". A
  // refusal from enter is returned as is.
  if (const PF_Err e = host->enter(HostOperation::AcquireSuite, "AcquireSuite " + text + " " + std::to_string(version))) return e;
  // A null name or null out-pointer is rejected after logging, and *suite is not written.
  if (!name || !suite) return PF_Err_BAD_CALLBACK_PARAM;
  const SuiteKey key{text, version};
  const void* table = suiteTable(text, version);
  // A suite in the table but listed in unavailable is reported as missing, just like an unknown
  // one, and *suite is left untouched.
  if (!table || host->unavailable.count(key)) return SP_Err_SUITE_NOT_FOUND;
  *suite = table;
  // The balance is kept per name and version; outstanding lists one entry per unit still held.
  ++host->suiteBalance[key];
  return PF_Err_NONE;
}

SPErr releaseSuite(const char* name, int32_t version) {
  HostState* host = currentHost();
  if (!host) return SP_Err_SUITE_NOT_FOUND;
  const std::string text = name ? name : "(null)";
  // Release is only noted, not entered, so it cannot be refused the way an acquire can.
  host->note("ReleaseSuite " + text + " " + std::to_string(version));
  auto it = host->suiteBalance.find(SuiteKey{text, version});
  // This case covers both a suite never acquired and one released more times than it was acquired.
  // The balance never goes below zero.
  if (it == host->suiteBalance.end() || it->second <= 0) {
    host->misuse("ReleaseSuite " + text + " " + std::to_string(version) + " of a suite not held");
    return SP_Err_SUITE_NOT_FOUND;
  }
  --it->second;
  return PF_Err_NONE;
}

}  // namespace

void installCallbacks(HostState& host) {
  // Installs the interaction callbacks that the effect reaches through in.inter.
  host.in.inter = PF_InteractCallbacks{addParam, checkoutParam, checkinParam, abortCallback, progressCallback};
  host.utils = PF_UtilCallbacks{copyCallback,
                                fillCallback,
                                premultiplyCallback,
                                newHandleCallback,
                                lockHandleCallback,
                                unlockHandleCallback,
                                disposeHandleCallback,
                                PF_ANSICallbacks{mathAtan2, mathCeil, mathCos, mathFloor, mathFmod, mathSin, mathSqrt,
                                                 strcpyCallback, sprintfCallback}};
  // in.utils and pica_basicP point into host, so host must stay where it is for as long as the
  // effect may call through these records.
  host.in.utils = &host.utils;
  host.basic = SPBasicSuite{acquireSuite, releaseSuite};
  host.in.pica_basicP = &host.basic;
  // The effect_ref given to the effect is the host itself; abort and progress get it back as their
  // ref.
  host.in.effect_ref = &host;
}

}  // namespace quiltora::offline::detail
