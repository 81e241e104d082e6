// The formats beyond PNG, JPEG, WebP and the common kinds of TIFF and EXR,
// through quiltora-images-more.so: the general image library's start
// (hundreds of shared objects, each bound at load) is paid only by a command
// that reads or writes one of them. The module is loaded on first use and
// stays loaded (image_modules.h); it is found beside the executable, else in
// an installed tree's lib/quiltora (as the effect's module), else where
// $QUILTORA_IMAGES_MORE names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "images/image_file.h"
#include "images/whole_file.h"

namespace quiltora::cli {

// The module's file name.
inline constexpr const char* MORE_FORMATS_MODULE = "quiltora-images-more.so";

// readImageQuietly's result for a file of another format; its kind and its
// header's claims are checked before. Failure when the module cannot be
// loaded, naming it.
ImageRead readMoreFormats(const std::filesystem::path& file, const ReadOptions& options, int threads);

// How the module writes `file` (by its extension): nothing when no format
// has that extension; else whether it encodes in memory (true) or writes
// the file by its name (false). Failure when the module cannot be loaded.
std::optional<bool> moreFormatsWriteInMemory(const std::filesystem::path& file);

// Writes `image` as the extension of `file` asks: into `out` when `path`
// is empty (a writer that encodes in memory), else into `path`, flushed and
// read back whole. `openName` is the name recorded inside the file where
// the format records one. Failure naming `name`.
struct MoreWrite {
  std::filesystem::path file;
  std::string openName;
  std::filesystem::path path;
  FileType type = FileType::U8;
  std::optional<int> compression;
  int threads = 0;
};
void writeMoreFormats(const Image& image, int32_t originX, int32_t originY, const MoreWrite& how,
                      PartialWriter* out, const std::string& name);

}  // namespace quiltora::cli
