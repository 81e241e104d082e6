// The current host of each thread, and effect references told from strays.
#include "offline/callback_context.h"

namespace quiltora::offline::detail {

namespace {
thread_local HostState* g_current = nullptr;
}  // namespace

HostState* currentHost() { return g_current; }

CurrentHostScope::CurrentHostScope(HostState* host) : previous_(g_current) { g_current = host; }
CurrentHostScope::~CurrentHostScope() { g_current = previous_; }

}  // namespace quiltora::offline::detail
