#include "images/image_file.h"

#include <atomic>
#include <iostream>
#include <optional>
#include <system_error>

#include "values/errors.h"
#include "images/file_text.h"
#include "images/exr_file.h"
#include "images/header_claims.h"
#include "images/jpeg_file.h"
#include "images/more_formats.h"
#include "images/png_file.h"
#include "images/tiff_exr_formats.h"
#include "images/tiff_file.h"
#include "images/webp_file.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// What the command says once about the files it reads (several parts, an
// orientation, signed values), then never again: flags of the process, as
// a warning is said once whichever thread reads.
std::atomic<bool> partsSaid{false}, orientationSaid{false}, signedSaid{false};
// Whether the codecs read and write on the calling thread alone.
std::atomic<bool> oneThread{false};

}  // namespace

ImageRead readImageQuietly(const fs::path& file, const ReadOptions& options) {
  const std::string name = file.string();
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) throw Failure("cannot read " + name + ": no such file");
  if (fs::is_directory(status)) throw Failure("cannot read " + name + ": it is a folder");
  // A FIFO would hold the reader until something writes to it; a device
  // may never end.
  if (!fs::is_regular_file(status))
    throw Failure("cannot read " + name + ": it is " + specialKind(status) +
                  ", not a regular file (images are read from regular files only)");

  // Checked before any decoder sees the file: some make what their header
  // claims as they open it.
  checkHeaderClaims(file, name, options.maxPixels);
  if (std::optional<Raster> webp = readWebp(file, name)) return {std::move(*webp), {}};
  if (isPngFile(file)) return {readPng(file, name, options.maxPixels), {}};
  if (isJpegFile(file))
    if (std::optional<ImageRead> jpeg = readJpeg(file, name, options)) return std::move(*jpeg);
  // TIFF and EXR through their module, loaded only now.
  if (isExrFile(file))
    if (std::optional<ImageRead> exr = readTiffOrExr(TiffOrExr::EXR, file, name, options)) return std::move(*exr);
  if (isTiffFile(file))
    if (std::optional<ImageRead> tiff = readTiffOrExr(TiffOrExr::TIFF, file, name, options)) return std::move(*tiff);
  return readMoreFormats(file, options, imageThreads());
}

void sayImageWarnings(const std::vector<ImageWarning>& warnings) {
  for (const ImageWarning& w : warnings) {
    std::atomic<bool>& said = w.kind == ImageWarning::PARTS         ? partsSaid
                              : w.kind == ImageWarning::ORIENTATION ? orientationSaid
                                                                    : signedSaid;
    if (!said.exchange(true)) std::cerr << "quiltora: warning: " << w.text << "\n";
  }
}

Raster readImage(const fs::path& file, const ReadOptions& options) {
  ImageRead read = readImageQuietly(file, options);
  sayImageWarnings(read.warnings);
  return std::move(read.image);
}

void quietImageWarnings() {
  partsSaid.store(true);
  orientationSaid.store(true);
  signedSaid.store(true);
}

void imagesOnOneThread() { oneThread.store(true); }

int imageThreads() { return oneThread.load() ? 1 : 0; }

}  // namespace quiltora::cli
