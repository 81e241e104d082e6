// Ctrl-C, and the termination signals a session or a process manager sends
// (SIGTERM, SIGHUP), all stop the render alike: the first asks it to stop (the
// host's abort check reads the flag); a second, in the command the user runs,
// ends it at once and takes the file being written with it.
#pragma once

#include <atomic>
#include <filesystem>
#include <sys/types.h>

namespace quiltora::cli {

extern std::atomic<bool> interruptRequested;

// Workers pass `repeatable`: every signal only sets the flag, as their parent
// passes its own on to them as well.
void installInterruptHandler(bool repeatable);

// The exit status for a stopped command: 128 + the signal that stopped it
// (130 for Ctrl-C).
int interruptStatus();

// Workers: the parent's end (however it ends) stops this process as a signal
// would, and from then on parentGone() is true, so nothing is written after
// the parent has returned.
void followParent(pid_t parent);
bool parentGone();

// While one lives, a second signal removes that file before the command ends.
class PendingFile {
 public:
  explicit PendingFile(const std::filesystem::path& file);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
};

}  // namespace quiltora::cli
