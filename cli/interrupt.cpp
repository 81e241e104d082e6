#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace quiltora::cli {

std::atomic<bool> interruptRequested{false};

namespace {

// Read by the signal handler, so plain storage and lock-free flags only.
std::atomic<bool> repeatableInterrupts{false};
std::atomic<bool> pendingSet{false};
char pendingPath[4096];

extern "C" void onInterrupt(int) {
  if (!interruptRequested.exchange(true) || repeatableInterrupts.load()) return;
  if (pendingSet.load()) ::unlink(pendingPath);
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
}

}  // namespace

void installInterruptHandler(bool repeatable) {
  repeatableInterrupts.store(repeatable);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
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
