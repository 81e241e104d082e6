// What makes a file a TIFF or an EXR, told by its first bytes without either
// format's library: the command decides by them whether to load the module
// that reads them (tiff_exr_formats.h), and the module's readers ask again.
#include "images/exr_file.h"
#include "images/file_text.h"
#include "images/tiff_file.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

bool isTiffFile(const fs::path& file) {
  // Classic (42) or big (43) TIFF, in either byte order.
  const std::string head = fileStart(file, 4);
  return head == std::string("II\x2A\0", 4) || head == std::string("II\x2B\0", 4) ||
         head == std::string("MM\0\x2A", 4) || head == std::string("MM\0\x2B", 4);
}

bool isExrFile(const fs::path& file) { return fileStart(file, 4) == std::string("\x76\x2F\x31\x01", 4); }

}  // namespace quiltora::cli
