// Image files: PNG through its own library in this process (png_file.h),
// JPEG through libjpeg (jpeg_file.h), WebP through its decoder
// (webp_file.h), the common kinds of TIFF through libtiff (tiff_file.h) and
// EXR through OpenEXR (exr_file.h) in a module loaded when one is first met
// (tiff_exr_formats.h), every other format through the general image library
// in a module loaded alike (more_formats.h). Reading gives a Raster in the file's own
// depth (8-bit files: 8; other integer files: 16, on the host's 0..32768
// scale; half and float files: float), straight colour. Writing takes a
// rendered Raster, picks the file's channel type from its extension and the
// depth, and writes to a temporary name beside the output that is renamed
// when complete, so no half-written file is ever left under the output's name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "images/raster.h"

namespace quiltora::cli {

// Throws Failure naming the file: missing, unreadable, corrupt or cut short
// (a codec's complaint while it still returns pixels counts as damage, and a
// TIFF whose strips or tiles run past the file's end is refused before its
// pixels are read), too large (checked before anything is made). A file of several parts gives its
// first, and the first such file of the command says so once on stderr.
// An image stored turned or mirrored (an EXIF or TIFF orientation) is read as
// stored and says so once, unless autoOrient turns it upright. A signed
// integer file says once that its negative values are read as 0. The frame
// is the file's display window where it has one (EXR): pixels stored outside
// it are cropped, and what the stored pixels do not cover is transparent; its
// origin is kept in the Raster. Anything but a regular file (a FIFO, a
// device) is refused before it is opened. Nothing process-wide is touched
// (no file descriptor, no signal handler), so any thread may read; a codec's
// complaint comes back as the Failure's text. The headers' claims are checked
// before any decoder sees the file (header_claims.h).
// A reader may take a smaller budget than the image limit: an image of more
// than maxPixels pixels (0: no such budget) is refused alike, by its header.
struct ReadOptions {
  bool autoOrient = false;
  int64_t maxPixels = 0;
};
Raster readImage(const std::filesystem::path& file, const ReadOptions& options = {});

// readImage's result before anything is said: the warnings it would say.
struct ImageWarning {
  enum Kind { PARTS, ORIENTATION, SIGNED } kind;
  std::string text;
};
struct ImageRead {
  Raster image;
  std::vector<ImageWarning> warnings;
};
ImageRead readImageQuietly(const std::filesystem::path& file, const ReadOptions& options = {});
// Says each kind of warning on stderr the first time only in this process.
void sayImageWarnings(const std::vector<ImageWarning>& warnings);
// No warnings from readImage from now on (workers: their parent has said it).
void quietImageWarnings();
// The codecs read and write on the calling thread alone from now on,
// starting none of their own threads: a worker, one of several processes
// sharing the machine's cores, does not add a pool of threads per process.
void imagesOnOneThread();
// The codecs' thread count: 1 after imagesOnOneThread, else 0 (their own choice).
int imageThreads();

// Checks, before anything is rendered, that the extension names a format
// the command writes (UsageError) and that the folder exists and takes new
// files, and an existing output may be written (Failure).
void checkWritable(const std::filesystem::path& file);

// The file's channel type for a render depth: 8 and 16 bits as they are,
// float where the format has it (EXR always float, PNG at most 16, JPEG 8).
enum class FileType { U8, U16, FLOAT };
FileType fileTypeFor(const std::filesystem::path& file, PixelDepth depth);

// How an image is written: compression, for PNG files only, is the zlib
// level 0..9 (the library's own level when none is given); the origin is
// where the frame's top left corner lies, kept by formats with a display
// window (EXR).
struct WriteOptions {
  std::optional<int> compression;
  int32_t originX = 0, originY = 0;
};

// Writes the image; `interrupted` is asked before the rename, and when it says
// yes the temporary file is removed and Interrupted thrown. Failure otherwise,
// with the earlier file untouched: the image is encoded in memory where the
// format allows (else the written file is read back), every write and the
// flush to the disk are checked before the rename, and the folder is flushed
// after it. A symbolic link is written through, to the file it names.
// The image is encoded a strip of rows at a time, never copied whole.
void writeImage(const Image& image, const std::filesystem::path& file,
                const std::function<bool()>& interrupted = {}, const WriteOptions& options = {});
// Removes the partial file a writer of this output killed outright left
// (images/partial_file.h says where there can be one); one a living writer
// holds is left to it.
void removeAbandonedPartialOf(const std::filesystem::path& file);
inline void writeImage(const Raster& image, const std::filesystem::path& file,
                       const std::function<bool()>& interrupted = {}) {
  writeImage(image.view(), file, interrupted, {{}, image.originX, image.originY});
}

}  // namespace quiltora::cli
