// What reading and writing image files both say about a file: its
// extension, what kind of file it is when it is not a regular one, and the
// line of a codec's complaint the command shows.
#pragma once

#include <filesystem>
#include <string>

namespace quiltora::cli {

// The extension in lower case, without its dot ("" when none).
std::string extensionOf(const std::filesystem::path& file);
// "a FIFO", "a socket", "a device" or "a special file".
const char* specialKind(const std::filesystem::file_status& status);
// The file's first `count` bytes: fewer when it is shorter, none when it
// cannot be opened. What a format is known by before any decoder sees it.
std::string fileStart(const std::filesystem::path& file, size_t count);
// The first line of a codec's complaint, without trailing blanks.
std::string firstLine(std::string text);

}  // namespace quiltora::cli
