// The handle and string callbacks: blocks the effect allocates through the
// host, and the host's strcpy and sprintf. They carry no effect reference and
// answer the current host.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "offline/callback_context.h"
#include "offline/callbacks.h"

namespace quiltora::offline::detail {

namespace {

// Gives the block's size for log lines, or "?" when findHandle knows nothing of the handle, so
// that a bad handle can still be logged.
std::string handleText(const HandleBlock* block) {
  return block ? std::to_string(block->size) : std::string("?");
}

}  // namespace

PF_Handle newHandleCallback(uint64_t size) {
  HostState* host = currentHost();
  // When openCallback returns non-zero, the effect gets a null handle and nothing is allocated.
  if (openCallback(host, HostOperation::NewHandle, "host_new_handle " + std::to_string(size))) return nullptr;
  return host->newHandle(size);
}

void* lockHandleCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host) return nullptr;
  // findHandle also finds disposed blocks, unlike liveHandle. Looking it up first lets the log
  // line carry the size and lets the misuse below tell a disposed handle from one the host never
  // made.
  const HandleBlock* known = host->findHandle(handle);
  // A non-zero result from enter refuses the lock: the effect gets null and the lock count is left
  // as it was.
  if (host->enter(HostOperation::LockHandle, "host_lock_handle " + handleText(known))) return nullptr;
  HandleBlock* block = host->liveHandle(handle);
  if (!block) {
    host->misuse(known ? "host_lock_handle of a disposed handle" : "host_lock_handle of an unknown handle");
    return nullptr;
  }
  // Each successful lock raises the count by one, and each matching unlock lowers it again.
  ++block->locks;
  return block->data;
}

void unlockHandleCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host) return;
  const HandleBlock* known = host->findHandle(handle);
  host->note("host_unlock_handle " + handleText(known));
  HandleBlock* block = host->liveHandle(handle);
  if (!block) {
    host->misuse(known ? "host_unlock_handle of a disposed handle" : "host_unlock_handle of an unknown handle");
    return;
  }
  // The count never drops below zero: an unlock with no matching lock is ignored and is not
  // reported as a misuse.
  if (block->locks > 0) --block->locks;
}

void disposeHandleCallback(PF_Handle handle) {
  HostState* host = currentHost();
  if (!host) return;
  const HandleBlock* known = host->findHandle(handle);
  host->note("host_dispose_handle " + handleText(known));
  // A null handle is still logged, but it is neither a misuse nor a disposal.
  if (!handle) return;  // disposing of nothing is harmless
  if (!known) {
    host->misuse("host_dispose_handle of an unknown handle");
    return;
  }
  // A second dispose is reported with the block's size and is not passed to disposeHandle again.
  if (known->disposed) {
    host->misuse("host_dispose_handle of a handle already disposed (" + std::to_string(known->size) + " bytes)");
    return;
  }
  // The block stays known to findHandle after this, which is how later calls can report it as
  // disposed rather than unknown.
  host->disposeHandle(handle);
}

uint64_t handleSizeCallback(PF_Handle handle) {
  HostState* host = currentHost();
  // With no host or a null handle the result is 0, and nothing is noted or counted as a misuse.
  if (!host || !handle) return 0;
  const HandleBlock* known = host->findHandle(handle);
  host->note("host_get_handle_size " + handleText(known));
  const HandleBlock* block = host->liveHandle(handle);
  if (!block) {
    host->misuse("host_get_handle_size of an unknown or disposed handle");
    return 0;
  }
  return block->size;
}

char* strcpyCallback(char* dst, size_t dst_size, const char* src) {
  // The copy still works without a host; only the log entry is skipped.
  if (HostState* host = currentHost()) host->note("strcpy");
  if (!dst || dst_size == 0) return dst;
  // Reading stops at dst_size - 1 so that the terminator always fits. For example, with dst_size 4
  // and src "hello", n is 3 and dst becomes "hel". A null src gives an empty string.
  const size_t n = src ? strnlen(src, dst_size - 1) : 0;
  // memmove is used so that overlapping src and dst still copy correctly.
  if (n) std::memmove(dst, src, n);
  dst[n] = 0;
  return dst;
}

int32_t sprintfCallback(char* dst, size_t dst_size, const char* format, ...) {
  if (HostState* host = currentHost()) {
    if (host->enter(HostOperation::Sprintf, "sprintf")) {
      // On a refusal the buffer becomes an empty string when it can be written, and the caller
      // gets -1.
      if (dst && dst_size) dst[0] = 0;
      return -1;
    }
  }
  // With no buffer, format is never read and the result is 0.
  if (!dst || dst_size == 0) return 0;
  if (!format) {
    dst[0] = 0;
    return -1;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(dst, dst_size, format, args);
  va_end(args);
  // The terminator is forced so that dst ends in 0 even when vsnprintf reports an error.
  dst[dst_size - 1] = 0;
  if (n < 0) return n;
  // Returns the count actually written, not the count vsnprintf wanted. For example, a
  // 12-character result with dst_size 8 gives 7.
  return static_cast<int32_t>(std::min<size_t>(size_t(n), dst_size - 1));
}

}  // namespace quiltora::offline::detail
