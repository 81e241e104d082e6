#include "images/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <system_error>
#include <type_traits>


#include "values/errors.h"
#include "images/file_text.h"
#include "images/jpeg_file.h"
#include "images/whole_file.h"
#include "images/partial_file.h"
#include "images/more_formats.h"
#include "images/pixel_convert.h"
#include "images/png_file.h"
#include "images/tiff_exr_formats.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

FileType fileTypeFor(const fs::path& file, PixelDepth depth) {
  const std::string ext = extensionOf(file);
  if (ext == "exr") return FileType::FLOAT;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "bmp" || ext == "gif") return FileType::U8;
  if (depth == DEPTH_8) return FileType::U8;
  if (depth == DEPTH_16) return FileType::U16;
  if (ext == "png" || ext == "ppm" || ext == "pgm" || ext == "pnm") return FileType::U16;
  return FileType::FLOAT;
}


namespace {

[[noreturn]] void cannotWrite(const std::string& name, const std::string& why) {
  throw Failure("cannot write " + name + ": " + why);
}

bool isJpegName(const std::string& ext) { return ext == "jpg" || ext == "jpeg" || ext == "jpe"; }
bool isTiffName(const std::string& ext) { return ext == "tif" || ext == "tiff"; }

// PNG and JPEG are written here, TIFF and EXR through their module, which
// writes into the same partial file as they are; every other format through
// the module of more formats.
bool writtenHere(const fs::path& file) {
  const std::string ext = extensionOf(file);
  return ext == "png" || ext == "exr" || isJpegName(ext) || isTiffName(ext);
}

}  // namespace

void checkWritable(const fs::path& file) {
  const std::string name = file.string();
  if (file.filename().empty()) throw UsageError("output " + name + " names no file");
  if (extensionOf(file).empty())
    throw UsageError("output " + name + ": no extension to choose the format by (.png, .tif, .exr, .jpg ...)");
  if (!writtenHere(file) && !moreFormatsWriteInMemory(file))
    throw UsageError("output " + name + ": no image format for the extension ." + extensionOf(file));
  if (extensionOf(file) == "exr" || isTiffName(extensionOf(file))) checkTiffExrModule(name);
  const fs::path target = writeTarget(file);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Failure("cannot write " + name + ": no folder " + folder.string());
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw Failure("cannot write " + name + ": the folder " + folder.string() + " is not writable");
  if (fs::is_directory(target, ec)) throw Failure("cannot write " + name + ": it is a folder");
  checkReplaceable(target, name);
}

void removeAbandonedPartialOf(const fs::path& file) { removeAbandonedPartial(writeTarget(file)); }

void writeImage(const Image& image, const fs::path& file, const std::function<bool()>& interrupted,
                const WriteOptions& options) {
  const std::optional<int>& compression = options.compression;
  const std::string name = file.string();
  const fs::path target = writeTarget(file);
  checkReplaceable(target, name);

  std::optional<PartialFile> partial;
  auto claimPartial = [&](bool allowUnnamed) {
    try {
      partial.emplace(target, allowUnnamed);
    } catch (const std::system_error& e) {
      cannotWrite(name, std::strerror(e.code().value()));
    }
  };
  const FileType type = fileTypeFor(file, image.depth);
  if (writtenHere(file)) {
    claimPartial(true);
    // Written as it is encoded: the file is never held whole.
    PartialWriter out(*partial, target, name);
    const auto sink = [&](const unsigned char* data, size_t size) {
      out.write(data, size);
      return true;
    };
    if (extensionOf(file) == "exr")
      writeTiffOrExr(TiffOrExr::EXR, image, type, options.originX, options.originY, out, name);
    else if (isJpegName(extensionOf(file))) encodeJpeg(image, sink, name);
    else if (isTiffName(extensionOf(file)))
      writeTiffOrExr(TiffOrExr::TIFF, image, type, options.originX, options.originY, out, name);
    else encodePng(image, type, compression, options.originX, options.originY, sink, name);
    out.finish();
  } else {
    // The format is chosen by the output's extension, which the partial name
    // keeps. Encoded in memory where the format allows: the codecs do not all
    // check their writes, and one ends the process when a write fails.
    const std::optional<bool> inMemory = moreFormatsWriteInMemory(partialName(target));
    if (!inMemory) cannotWrite(name, "no image format for the extension ." + extensionOf(file));
    claimPartial(*inMemory);
    MoreWrite how;
    how.file = partialName(target);
    // Encoded in memory, the name is only the one some formats (DPX) record
    // in their header: the output's file name, not the partial one.
    how.openName = target.filename().string();
    if (!*inMemory) how.path = partial->path();
    how.type = type;
    how.compression = compression;
    how.threads = imageThreads();
    std::optional<PartialWriter> out;
    if (*inMemory) out.emplace(*partial, target, name);
    writeMoreFormats(image, options.originX, options.originY, how, out ? &*out : nullptr, name);
    if (out) out->finish();
  }
  if (interrupted && interrupted()) throw Interrupted();
  try {
    partial->publish(target);
  } catch (const std::system_error& e) {
    cannotWrite(name, std::strerror(e.code().value()));
  }
  partial.reset();
  syncFolder(target.parent_path(), name);
}

}  // namespace quiltora::cli
