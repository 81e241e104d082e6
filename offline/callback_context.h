// How a callback finds its host, and the one way every callback opens.
//
// Callbacks that carry an effect reference find their host through it: the
// reference is the host's own state record (checked by a magic word).
// Callbacks without one (the handle functions, the basic suite, the AEGP
// stream functions, PF_GetPixelFormat, the string functions) use the host
// whose command is running on this thread: OfflineHost sets a thread_local
// "current host" for the duration of every command it sends (and around the
// pre-render data deletion callback). Called outside a command they find no
// host and refuse (null handle, SP_Err_SUITE_NOT_FOUND, PF_Err_BAD_CALLBACK_PARAM).
#pragma once

#include <string>
#include <utility>

#include "offline/host_state.h"

namespace quiltora::offline::detail {

// The host whose command is running on this thread, or null.
HostState* currentHost();

// Sets the current host for one command and restores the previous one.
class CurrentHostScope {
 public:
  explicit CurrentHostScope(HostState* host);
  ~CurrentHostScope();
  CurrentHostScope(const CurrentHostScope&) = delete;
  CurrentHostScope& operator=(const CurrentHostScope&) = delete;

 private:
  HostState* previous_;
};

// The host of an effect reference, or null when it is not one of ours.
// Inline: the samplers find their host on every call.
inline HostState* hostOf(PF_ProgPtr effectRef) {
  auto* host = static_cast<HostState*>(effectRef);
  return host && host->magic == STATE_MAGIC ? host : nullptr;
}

// Opens a callback, its host found either way: without one,
// PF_Err_BAD_CALLBACK_PARAM; with one, the call is counted, its line written
// to the log, and the failure planned for it (or 0) returned.
inline PF_Err openCallback(HostState* host, HostOperation op, std::string line) {
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  return host->enter(op, std::move(line));
}

}  // namespace quiltora::offline::detail
