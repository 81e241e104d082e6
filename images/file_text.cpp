/*
 * Small text helpers for files: a file's lowercase extension, a word for a special file's kind,
 * the first bytes of a file, and a trimmed first line of a codec's complaint, each returning a
 * value rather than failing.
 */
#include "images/file_text.h"

#include <cctype>
#include <cstdio>
#include <memory>

namespace quiltora::cli {

namespace fs = std::filesystem;

std::string extensionOf(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The extension keeps its dot, so substr(1) drops it: "Photo.EXR" gives "exr", and a name
  // without one gives "".
  return ext.empty() ? ext : ext.substr(1);
}

// What a file that is neither regular nor a folder is.
const char* specialKind(const fs::file_status& status) {
  return fs::is_fifo(status)                                            ? "a FIFO"
         : fs::is_socket(status)                                        ? "a socket"
         : fs::is_block_file(status) || fs::is_character_file(status) ? "a device"
                                                                        : "a special file";
}

std::string fileStart(const fs::path& file, size_t count) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  std::string head(count, '\0');
  // A file that cannot be opened gives "", and one shorter than count gives only what it holds;
  // neither raises an error.
  head.resize(in ? std::fread(head.data(), 1, count, in.get()) : 0);
  return head;
}

// The first line of a codec's complaint: the later ones repeat it.
std::string firstLine(std::string text) {
  if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  // A complaint with nothing left after trimming gets a stock reason, so a message never ends
  // blank.
  return text.empty() ? "the image library gave no reason" : text;
}

}  // namespace quiltora::cli
