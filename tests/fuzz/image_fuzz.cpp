// Image files as the command reads them. The first byte chooses the file's
// extension (the codecs look at it first), the rest is the file. An image the
// command cannot read is a Failure naming it; anything else leaving is a
// finding. Headers claiming more than a small frame are left out: the size
// limit itself is covered by the tests, and the fuzzer has no memory for it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <OpenImageIO/imageio.h>

#include "values/errors.h"
#include "images/image_file.h"

namespace {

// No DPX: the image library's DPX reader ends the process with abort() on
// some damaged files, inside this target's own header check as well as in the
// command's read, which turns it into an error (the end-to-end test with
// tests/cli/data/codec-abort.dpx, also under another name). The library
// picks its reader by content when the name's reader refuses a file, so DPX
// is kept out by its magic number as well as by its extension.
const char* const EXTENSIONS[] = {"png", "jpg", "tif", "exr", "bmp", "tga", "ppm", "gif", "hdr"};

bool startsAsDpx(const uint8_t* data, size_t size) {
  return size >= 4 && (std::memcmp(data, "SDPX", 4) == 0 || std::memcmp(data, "XPDS", 4) == 0);
}
constexpr int64_t MAX_PIXELS = int64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  using namespace quiltora::cli;
  if (size < 1 || startsAsDpx(data + 1, size - 1)) return 0;
  static const fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / ("quiltora-image-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
  const char* extension = EXTENSIONS[data[0] % (sizeof EXTENSIONS / sizeof EXTENSIONS[0])];
  const fs::path file = folder / (std::string("input.") + extension);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  // The library's own look at the file, to leave out what would take too
  // long; it may throw on damage (a GIF's frames), which our reader, through
  // its module's bridge, must turn into a failure: such a file goes on to it.
  try {
    auto in = OIIO::ImageInput::open(file.string());
    if (!in) {
      OIIO::geterror();
      return 0;
    }
    const OIIO::ImageSpec& spec = in->spec();
    if (int64_t{spec.width} * spec.height > MAX_PIXELS || spec.nchannels > 64 || spec.tile_width > 4096 ||
        spec.tile_height > 4096)
      return 0;
  } catch (const std::exception&) {
  }
  try {
    const Raster image = readImage(file);
    if (image.width < 1 || image.height < 1 ||
        image.bytes.size() != static_cast<size_t>(image.width) * image.height * pixelSize(image.depth))
      __builtin_trap();
  } catch (const Failure& e) {
    if (std::string_view(e.what()).find('\n') != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
