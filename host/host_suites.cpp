/*
 * Backs HostSuites with a fixed catalogue of (name, version) pairs indexed by Slot, and supplies
 * the explicit acquire and release helpers and the message writers. HostSuites takes the basic
 * suite at construction and acquires a slot's suite on demand. Its destructor releases each filled
 * slot through the same catalogue entry, so name and version always match the acquisition. The
 * free functions write into return_msg and set the flag that makes the host display it.
 */
#include "host/host_suites.h"

#include <cstring>

namespace quiltora {

namespace {

// Entries must follow the Slot enum exactly, since acquire and the destructor index this array by
// slot. WORLD and WORLD2 share a suite name and differ only in version.
constexpr HostSuites::SuiteId CATALOGUE[HostSuites::SLOT_COUNT] = {
    {PF_ANSI_SUITE, PF_ANSI_SUITE_VERSION},
    {AEGP_UTILITY_SUITE, AEGP_UTILITY_SUITE_VERSION},
    {PF_HANDLE_SUITE, PF_HANDLE_SUITE_VERSION},
    {AEGP_PF_INTERFACE_SUITE, AEGP_PF_INTERFACE_SUITE_VERSION},
    {AEGP_STREAM_SUITE, AEGP_STREAM_SUITE_VERSION},
    {AEGP_DYNAMIC_STREAM_SUITE, AEGP_DYNAMIC_STREAM_SUITE_VERSION},
    {PF_PARAM_UTILS_SUITE, PF_PARAM_UTILS_SUITE_VERSION},
    {AEGP_EFFECT_SUITE, AEGP_EFFECT_SUITE_VERSION},
    {PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION1},
    {PF_WORLD_TRANSFORM_SUITE, PF_WORLD_TRANSFORM_SUITE_VERSION},
    {PF_SAMPLING8_SUITE, PF_SAMPLING_SUITE_VERSION},
    {PF_SAMPLING16_SUITE, PF_SAMPLING_SUITE_VERSION},
    {PF_SAMPLING_FLOAT_SUITE, PF_SAMPLING_SUITE_VERSION},
    {PF_WORLD_SUITE, PF_WORLD_SUITE_VERSION2},
};

// Without the host's string functions, return_msg is still written bounded.
void copyBounded(PF_OutData* out, const char* text) {
  // strncpy stops one byte short of the buffer and that last byte is then set to zero, because
  // strncpy does not terminate a text that fills the limit.
  std::strncpy(out->return_msg, text, sizeof out->return_msg - 1);
  out->return_msg[sizeof out->return_msg - 1] = '\0';
}

// The message is used as the format, as the host's sprintf is what writes it;
// messages passed in carry no percent sign. Falls back to a plain bounded copy
// when the host offers no sprintf.
void writeMessage(const PF_InData* in, PF_OutData* out, const char* message) {
  // The display flag is set before either branch writes the text, so it is raised whichever path
  // is taken.
  out->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  if (in != nullptr && in->utils != nullptr && in->utils->ansi.sprintf != nullptr) {
    in->utils->ansi.sprintf(out->return_msg, sizeof out->return_msg, message);
  } else {
    copyBounded(out, message);
  }
}

}  // namespace

const HostSuites::SuiteId& HostSuites::catalogue(Slot slot) { return CATALOGUE[slot]; }

HostSuites::HostSuites(const PF_InData* in) : basic_(in != nullptr ? in->pica_basicP : nullptr) {
  // Throwing here means no destructor runs, which loses nothing because no slot has been filled
  // yet.
  if (basic_ == nullptr) throw PF_Err{PF_Err_BAD_CALLBACK_PARAM};
}

HostSuites::~HostSuites() {
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    if (slots_[slot] != nullptr) {
      // Only filled slots are released, and each only once, since get fills a slot at most once.
      basic_->ReleaseSuite(CATALOGUE[slot].name, CATALOGUE[slot].version);
    }
  }
}

const void* HostSuites::acquire(Slot slot) {
  const void* suite = nullptr;
  const SPErr err = basic_->AcquireSuite(CATALOGUE[slot].name, CATALOGUE[slot].version, &suite);
  // Both a nonzero result and a null suite throw, so get never stores a null that would trigger
  // another acquisition.
  if (err != 0 || suite == nullptr) throw PF_Err{PF_Err_BAD_CALLBACK_PARAM};
  return suite;
}

PF_Err AcquireSuiteWithMessage(const PF_InData* in, PF_OutData* out, const char* name,
                               int32_t version, const char* message, const void** suite) {
  *suite = nullptr;
  if (in != nullptr && in->pica_basicP != nullptr) {
    in->pica_basicP->AcquireSuite(name, version, suite);
    if (*suite != nullptr) return PF_Err_NONE;
  }
  writeMessage(in, out, message != nullptr ? message : "Not able to acquire AEFX Suite.");
  return PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err ReleaseSuiteWithMessage(const PF_InData* in, PF_OutData* out, const char* name,
                               int32_t version, const char* message) {
  if (in != nullptr && in->pica_basicP != nullptr) {
    in->pica_basicP->ReleaseSuite(name, version);
    return PF_Err_NONE;
  }
  writeMessage(in, out, message != nullptr ? message : "Not able to release AEFX Suite.");
  return PF_Err_BAD_CALLBACK_PARAM;
}

void ShowMessage(const PF_InData* in, PF_OutData* out, const char* text) {
  // Through the host's own strcpy when it offers one, bounded either way.
  if (in != nullptr && in->utils != nullptr && in->utils->ansi.strcpy != nullptr) {
    // Unlike writeMessage, the text is copied rather than used as a format, so percent signs
    // appear exactly as written.
    in->utils->ansi.strcpy(out->return_msg, sizeof out->return_msg, text);
  } else {
    copyBounded(out, text);
  }
  out->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
}

}  // namespace quiltora
