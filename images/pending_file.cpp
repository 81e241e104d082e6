#include "images/pending_file.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace quiltora::cli {

namespace {

// Read by signal handlers, so plain storage and a lock-free atomic only.
std::atomic<bool> pendingSet{false};
char pendingPath[4096];

}  // namespace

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

void removePendingFile() {
  if (pendingSet.load()) ::unlink(pendingPath);
}

}  // namespace quiltora::cli
