#include "cli/interrupt.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace quiltora::cli {

std::atomic<bool> interruptRequested{false};

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler, so plain storage and lock-free flags only.
std::atomic<bool> repeatableInterrupts{false};
std::atomic<int> stoppedBy{0};
std::atomic<bool> pendingSet{false};
char pendingPath[4096];
std::atomic<pid_t> followedParent{0};

extern "C" void onInterrupt(int signal) {
  int none = 0;
  stoppedBy.compare_exchange_strong(none, signal);
  if (!interruptRequested.exchange(true) || repeatableInterrupts.load()) return;
  if (pendingSet.load()) ::unlink(pendingPath);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void installInterruptHandler(bool repeatable) {
  repeatableInterrupts.store(repeatable);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : STOP_SIGNALS) sigaction(signal, &action, nullptr);
}

int interruptStatus() {
  const int signal = stoppedBy.load();
  return 128 + (signal != 0 ? signal : SIGINT);
}

void followParent(pid_t parent) {
  followedParent.store(parent);
  // Asked of the kernel first, then checked: a parent that ended in between
  // is seen by the check.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::raise(SIGTERM);
}

bool parentGone() {
  const pid_t parent = followedParent.load();
  return parent != 0 && ::getppid() != parent;
}

PendingFile::PendingFile(const std::filesystem::path& file) {
  const std::string& name = file.native();
  pendingSet.store(false);
  // A name too long for the buffer is not registered: the file is then only
  // removed by the normal unwind.
  if (name.size() >= sizeof pendingPath) return;
  std::memcpy(pendingPath, name.c_str(), name.size() + 1);
  pendingSet.store(true);
}

PendingFile::~PendingFile() { pendingSet.store(false); }

}  // namespace quiltora::cli
