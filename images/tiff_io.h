// What the TIFF reader and writer share: a file opened through libtiff's
// client interface, with libtiff's complaints kept for that file alone.
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

namespace quiltora::cli {

// libtiff's first error about one file, its text (one line); its warnings
// lose nothing and are dropped. Given to libtiff as that file's own handlers,
// so nothing is printed and no handler of the process is touched.
struct TiffSaid {
  bool any = false;
  std::string text;
};

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// TIFFClientOpenExt with `said` taking the file's errors and warnings; null
// when libtiff would not open it (said tells why).
TiffHandle openTiff(const std::string& name, const char* mode, void* handle, TIFFReadWriteProc read,
                    TIFFReadWriteProc write, TIFFSeekProc seek, TIFFSizeProc size, TiffSaid& said);

}  // namespace quiltora::cli
