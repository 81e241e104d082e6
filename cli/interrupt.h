// Ctrl-C: the first asks the render to stop (the host's abort check reads the
// flag); a second, in the command the user runs, ends it at once and takes
// the file being written with it.
#pragma once

#include <atomic>
#include <filesystem>

namespace quiltora::cli {

extern std::atomic<bool> interruptRequested;

// Workers pass `repeatable`: every Ctrl-C only sets the flag, as their parent
// passes its own on to them as well.
void installInterruptHandler(bool repeatable);

// While one lives, a second Ctrl-C removes that file before the command ends.
class PendingFile {
 public:
  explicit PendingFile(const std::filesystem::path& file);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
};

}  // namespace quiltora::cli
