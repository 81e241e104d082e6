// The file being written, which a forced end of the process (the stop
// handler's, at its deadline or on a second signal) removes before the
// process ends: one at a time, held in storage a signal handler may read.
#pragma once

#include <filesystem>

namespace quiltora::cli {

// While one lives, a forced end removes that file before the command ends.
class PendingFile {
 public:
  explicit PendingFile(const std::filesystem::path& file);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
};

// For a signal handler: removes the file a PendingFile names, if one lives
// (async-signal-safe: an atomic flag and unlink).
void removePendingFile();

}  // namespace quiltora::cli
