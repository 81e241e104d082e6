// Reading images in a process of their own. The image library's readers
// trust their files: some end the process with abort() on a damaged one,
// some print their complaints on stderr, and any may crash on a hostile
// file. Read apart, a file costs the reading process alone: its death is
// this side's Failure ("the image library gave up on it"), what it prints is
// kept as text, and the caller's threads, signals and file descriptors are
// never touched. The reading process is a fresh run of this very executable
// (posix_spawn of /proc/self/exe, never a fork: it inherits none of the
// caller's threads or locks), whose main() hands it to serveReadApart first.
// It is started on the first read and serves every later one, so a sequence
// pays for one start; one that died is started again on the next read.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "images/image_file.h"

namespace quiltora::cli {

class ImageReader {
 public:
  ImageReader();
  ~ImageReader();  // ends its reading process
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // readImage's result and errors, read apart. `stop` is asked while it
  // reads: when it says yes, the reading process is killed and Interrupted
  // thrown. Warnings come back to be said here, once for this process. The
  // reading process reads with this process's image threads setting. Reads
  // from several threads take turns.
  Raster read(const std::filesystem::path& file, const ReadOptions& options = {},
              const std::function<bool()>& stop = {});

 private:
  struct Process;
  std::mutex mutex_;
  std::unique_ptr<Process> process_;
};

// For main(), before anything else: when this run is a reading process
// started by an ImageReader, serves its reads until it is told no more and
// gives the exit status; otherwise nothing.
std::optional<int> serveReadApart(int argc, char** argv);

}  // namespace quiltora::cli
