// The start-up floor of the command: a program that links the four codec
// libraries the command reads and writes its main formats with (libpng,
// libjpeg, libtiff, OpenEXR) and asks each for something small, so the
// loader maps and binds them all, then exits. startup_bench runs it beside
// the command.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <OpenEXR/ImfHeader.h>

int main() {
  Imf::staticInitialize();
  jpeg_error_mgr errors{};
  const bool linked = png_access_version_number() != 0 && TIFFGetVersion() != nullptr &&
                      jpeg_std_error(&errors) == &errors;
  return linked ? 0 : 1;
}
