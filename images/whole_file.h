// Files written whole or not at all: as a partial file beside the file
// (images/partial_file.h: unnamed where the file system allows, hidden, in
// the same folder so the rename stays on one file system), every write and
// the flush to the disk checked, then renamed over the file and the folder
// flushed. Image outputs, the
// preview's saved presets and whatever else the rooms write go this way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quiltora::cli {

class PartialFile;

// Where a file is written: a symbolic link is written through, to the file
// it names.
std::filesystem::path writeTarget(const std::filesystem::path& file);
// Failure when an existing `target` is no regular file or may not be written.
void checkReplaceable(const std::filesystem::path& target, const std::string& name);
// Writes into the partial file as the bytes come, a MiB at a time, every
// write checked, then flushes them to the disk; an existing target's
// permissions carry over. Failure naming `name`.
class PartialWriter {
 public:
  PartialWriter(const PartialFile& partial, const std::filesystem::path& target, const std::string& name);
  void write(const unsigned char* data, size_t size);
  // Writes again bytes already written, from byte `at` (a header patched
  // once what follows it is known).
  void rewrite(uint64_t at, const unsigned char* data, size_t size);
  // What is still held is written, and the file flushed to the disk.
  void finish();

 private:
  void drain();
  int fd_;
  uint64_t written_ = 0;  // bytes handed to the file, before those held
  std::string name_;
  std::vector<unsigned char> held_;
};
// The same for bytes held whole.
void writeFile(const PartialFile& partial, const std::vector<unsigned char>& bytes,
               const std::filesystem::path& target, const std::string& name);
// Flushes the folder's entries (a folder that cannot be flushed has nothing to).
void syncFolder(const std::filesystem::path& folder, const std::string& name);

// The whole of it: `text` becomes `file`, or Failure ("cannot write FILE:
// ...") with the file as it was and nothing left beside it.
void writeWhole(const std::filesystem::path& file, const std::string& text);

}  // namespace quiltora::cli
