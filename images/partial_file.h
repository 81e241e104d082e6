// The file an output is written to before it takes the output's name, so no
// half-written file ever carries it.
//
// Where the file system has unnamed files (O_TMPFILE: ext4, XFS, Btrfs,
// tmpfs) the data is written to a file with no name and named only once it
// is whole, for the instant before the rename: a process killed outright
// leaves nothing. Elsewhere (NFS, most FUSE and SMB mounts) it is written
// under the output's partial name from the start, ".NAME.quiltora-partial.EXT"
// beside the output. The writer holds a lock on it (an open file description
// lock, which NFS carries to the server) for as long as it writes, so the
// next render of that output recognises a partial file no living writer
// holds, one a killed process left, and removes it.
//
// QUILTORA_TEST_NAMED_PARTIAL_FILES=1 in the environment takes the named
// path where unnamed files exist too; the tests use it to reach that path on
// any file system. It is the same code as a file system without them runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace quiltora::cli {

class PendingFile;

// The partial name of an output: hidden, beside it (so the rename stays on
// one file system), with its extension (so a format chosen by the name is the
// output's). The output's own name is cut so the whole fits a folder entry.
std::filesystem::path partialName(const std::filesystem::path& target);
// Whether a name in a folder is some output's partial file.
bool isPartialName(const std::string& fileName);

// Removes the output's partial file when no living writer holds it; true
// when there is none left. Anything but a regular file under that name is
// left alone.
bool removeAbandonedPartial(const std::filesystem::path& target);

class PartialFile {
 public:
  // Claims the partial file of `target`, unnamed where the file system
  // allows. A partial file a killed writer left is taken over; one a living
  // writer holds (two renders of the same output at once) is left to it, and
  // this writer uses a name of its own (the partial name with its process
  // number). With allowUnnamed false the file is named from the start (for
  // a codec that writes the file by its name). Throws std::system_error.
  PartialFile(const std::filesystem::path& target, bool allowUnnamed);
  ~PartialFile();  // a file not yet renamed over the output is removed
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int fd() const { return fd_; }
  bool unnamed() const { return unnamed_; }
  // The name the file has (named), or takes when it is published (unnamed).
  const std::filesystem::path& path() const { return path_; }
  // Gives the file `target`'s name: an unnamed file that replaces nothing is
  // linked there directly; otherwise it is named (if it has no name yet) and
  // renamed over `target`. The lock is held until then. Throws
  // std::system_error.
  void publish(const std::filesystem::path& target);

 private:
  int fd_ = -1;
  bool unnamed_ = false;
  bool published_ = false;
  std::filesystem::path path_;
  std::unique_ptr<PendingFile> pending_;
};

}  // namespace quiltora::cli
