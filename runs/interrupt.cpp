#include "runs/interrupt.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace quiltora::cli {

std::atomic<bool> interruptRequested{false};

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handlers, so plain storage and lock-free atomics only.
std::atomic<bool> repeatableInterrupts{false};
std::atomic<int> stoppedBy{0};
std::atomic<pid_t> followedParent{0};
std::atomic<pid_t> workerPids[MAX_WORKERS];

void forEachWorker(int signal) {
  for (auto& w : workerPids)
    if (const pid_t pid = w.load(); pid > 0) ::kill(pid, signal);
}

// Ends the process now, as the signal would, taking the file being written
// with it. A worker exits with 128 + the signal (its parent reads the status);
// the command the user runs dies by the signal itself, as a shell expects.
[[noreturn]] void endNow(int signal) {
  removePendingFile();
  if (followedParent.load() != 0) ::_exit(128 + signal);
  ::signal(signal, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

extern "C" void onDeadline(int) {
  // Workers that did not stop in time cannot be waited for any longer.
  forEachWorker(SIGKILL);
  const int signal = stoppedBy.load();
  endNow(signal != 0 ? signal : SIGINT);
}

bool parentIsGone() {
  const pid_t parent = followedParent.load();
  return parent != 0 && ::getppid() != parent;
}

extern "C" void onInterrupt(int signal) {
  int none = 0;
  stoppedBy.compare_exchange_strong(none, signal);
  // A worker whose parent has gone has no one to stop for.
  if (parentIsGone()) endNow(signal);
  if (!interruptRequested.exchange(true)) {
    forEachWorker(signal);
    ::alarm(repeatableInterrupts.load() ? WORKER_STOP_DEADLINE_SECONDS : STOP_DEADLINE_SECONDS);
    return;
  }
  if (repeatableInterrupts.load()) return;
  // The second signal: the workers are told again, and this process ends; they
  // follow it as soon as it has gone.
  forEachWorker(SIGTERM);
  endNow(signal);
}

}  // namespace

void blockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : STOP_SIGNALS) sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void unblockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : STOP_SIGNALS) sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

sigset_t stopSignalsHeeded() {
  sigset_t heeded;
  sigemptyset(&heeded);
  for (const int signal : STOP_SIGNALS) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&heeded, signal);
  }
  return heeded;
}

void installInterruptHandler(bool repeatable) {
  repeatableInterrupts.store(repeatable);
  const sigset_t heeded = stopSignalsHeeded();
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // While one handler runs, the others wait: the deadline and a second
  // signal never interleave with the first.
  for (const int signal : STOP_SIGNALS) sigaddset(&action.sa_mask, signal);
  sigaddset(&action.sa_mask, SIGALRM);
  for (const int signal : STOP_SIGNALS)
    if (sigismember(&heeded, signal)) sigaction(signal, &action, nullptr);
  struct sigaction deadline {};
  deadline.sa_handler = onDeadline;
  sigemptyset(&deadline.sa_mask);
  for (const int signal : STOP_SIGNALS) sigaddset(&deadline.sa_mask, signal);
  sigaction(SIGALRM, &deadline, nullptr);
  unblockStopSignals();
}

void cancelStopDeadline() { ::alarm(0); }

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

bool parentGone() { return parentIsGone(); }

void addWorker(pid_t pid) {
  for (auto& w : workerPids) {
    pid_t none = 0;
    if (w.compare_exchange_strong(none, pid)) return;
  }
}

void removeWorker(pid_t pid) {
  for (auto& w : workerPids) {
    pid_t was = pid;
    if (w.compare_exchange_strong(was, 0)) return;
  }
}


}  // namespace quiltora::cli
