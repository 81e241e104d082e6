// Files written whole or not at all: under a temporary name beside the file
// (unique to the process, hidden, in the same folder so the rename stays on
// one file system), every write and the flush to the disk checked, then
// renamed over the file and the folder flushed. Image outputs, the
// preview's saved presets and whatever else the rooms write go this way.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quiltora::cli {

// Where a file is written: a symbolic link is written through, to the file
// it names.
std::filesystem::path writeTarget(const std::filesystem::path& file);
// The temporary name beside `target`, cut so it fits in a folder entry.
std::filesystem::path temporaryName(const std::filesystem::path& target);
// Failure when an existing `target` is no regular file or may not be written.
void checkReplaceable(const std::filesystem::path& target, const std::string& name);
// Writes `bytes` to `temp` (unnamed until whole where the file system allows)
// and flushes them to the disk; an existing target's permissions carry over.
void writeFile(const std::filesystem::path& temp, const std::vector<unsigned char>& bytes,
               const std::filesystem::path& target, const std::string& name);
// Flushes the folder's entries (a folder that cannot be flushed has nothing to).
void syncFolder(const std::filesystem::path& folder, const std::string& name);

// The whole of it: `text` becomes `file`, or Failure ("cannot write FILE:
// ...") with the file as it was and nothing left beside it.
void writeWhole(const std::filesystem::path& file, const std::string& text);

}  // namespace quiltora::cli
