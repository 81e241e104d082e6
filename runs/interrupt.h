// Ctrl-C, and the termination signals a session or a process manager sends
// (SIGTERM, SIGHUP), all stop the render alike: the first asks it to stop (the
// host's abort check reads the flag) and passes the signal on to the
// command's workers; a second, in the command the user runs, ends it at once
// and takes the file being written with it. Whatever the render is doing, a
// process that has been asked to stop ends within a deadline: if it has not
// unwound by then it ends as by the second signal.
#pragma once

#include <atomic>
#include <filesystem>
#include <signal.h>
#include <sys/types.h>

#include "images/pending_file.h"

namespace quiltora::cli {

extern std::atomic<bool> interruptRequested;

// Seconds from the first stop signal to the forced end: a worker's is shorter
// than its parent's, so a worker that has to be forced still removes its own
// file before the parent gives up on it.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned DEADLINE_SCALE = 5;  // a checking build runs several times slower
#else
constexpr unsigned DEADLINE_SCALE = 1;
#endif
constexpr unsigned STOP_DEADLINE_SECONDS = 3 * DEADLINE_SCALE;
constexpr unsigned WORKER_STOP_DEADLINE_SECONDS = 2 * DEADLINE_SCALE;

// For main(), before anything can start a thread: the stop signals are
// blocked, so every thread started later (an image codec's, a server's)
// inherits the block, and only the thread that means to take them does.
void blockStopSignals();
// The calling thread takes the stop signals again (their handlers, or their
// default action, which ends the process).
void unblockStopSignals();
// The stop signals this process did not start with ignored, as a set: a
// command started under nohup leaves SIGHUP ignored, as it found it.
sigset_t stopSignalsHeeded();

// Workers pass `repeatable`: every signal only sets the flag, as their parent
// passes its own on to them as well; once their parent is gone, a signal ends
// them at once. Signals the process started with ignored stay ignored. The
// calling thread takes the signals from then on (unblockStopSignals).
void installInterruptHandler(bool repeatable);

// The stop has been seen through and the process is on its way out with its
// status: no forced end any more (an exit can take long in a checking build).
void cancelStopDeadline();

// The exit status for a stopped command: 128 + the signal that stopped it
// (130 for Ctrl-C).
int interruptStatus();

// Workers: the parent's end (however it ends) stops this process as a signal
// would, at once, and from then on parentGone() is true, so nothing is written
// after the parent has returned.
void followParent(pid_t parent);
bool parentGone();

// The parent's record of its workers, to whom it passes stop signals (and
// whom it kills if it has to end at its deadline). At most MAX_WORKERS.
constexpr int MAX_WORKERS = 256;
void addWorker(pid_t pid);
void removeWorker(pid_t pid);


}  // namespace quiltora::cli
