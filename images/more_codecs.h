// Inside quiltora-images-more.so: reading and writing through the general
// image library, in C++; more_bridge.cpp puts them behind the module's C
// interface (more_bridge.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "images/image_file.h"

namespace quiltora::cli {

// readImageQuietly's result for a file the library reads (its kind and its
// header's claims checked before): Failure naming the file otherwise.
ImageRead readWithLibrary(const std::filesystem::path& file, const ReadOptions& options);

// -1 when no writer has the extension of `file`, 1 when its writer encodes
// in memory, 0 when it writes the file by its name.
int writerKind(const std::filesystem::path& file);

// The image written as the extension of `file` asks: in memory, handed to
// `bytes` whole, when `path` is empty; else into `path`, flushed and read
// back whole. Failure naming `name`.
struct LibraryWrite {
  std::filesystem::path file;
  std::string openName;
  std::filesystem::path path;
  FileType type = FileType::U8;
  std::optional<int> compression;
};
void writeWithLibrary(const Image& image, int32_t originX, int32_t originY, const LibraryWrite& how,
                      const std::function<bool(const unsigned char*, size_t)>& bytes, const std::string& name);

}  // namespace quiltora::cli
