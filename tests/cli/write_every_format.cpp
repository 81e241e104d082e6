// write_every_format FOLDER: writes one small image with graded colour and
// alpha at each render depth, in every format the image library writes to a
// file, through the command's own writer, into FOLDER as d8.png, d16.png,
// dF.png and so on; then prints the time its clock gave and the names it
// wrote, one a line. The byte-stability test runs it under two fake clocks
// and compares what the two runs wrote.
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "values/errors.h"
#include "images/image_file.h"

namespace {

using namespace quiltora;
using namespace quiltora::cli;

// Each format's first extension, for every format the library writes a
// colour image to: the "null" writer keeps nothing, "term" draws on a
// terminal and "zfile" holds one channel of depth (the command refuses it).
std::vector<std::string> writtenExtensions() {
  std::string writers, extensions;
  OIIO::getattribute("output_format_list", writers);
  OIIO::getattribute("extension_list", extensions);
  std::vector<std::string> found;
  std::istringstream formats(extensions);
  for (std::string entry; std::getline(formats, entry, ';');) {
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const std::string format = entry.substr(0, colon);
    if (format == "null" || format == "term" || format == "zfile") continue;
    if (("," + writers + ",").find("," + format + ",") == std::string::npos) continue;
    found.push_back(entry.substr(colon + 1, entry.find(',', colon) - colon - 1));
  }
  return found;
}

template <class P, class Channel>
void fill(Raster& r, Channel scale) {
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      P& p = r.at<P>(x, y);
      p.alpha = static_cast<decltype(p.alpha)>(scale * ((x * 4 + y) % 64) / 63);
      p.red = static_cast<decltype(p.red)>(scale * (x % 32) / 31);
      p.green = static_cast<decltype(p.green)>(scale * (y % 16) / 15);
      p.blue = static_cast<decltype(p.blue)>(scale * ((x + y) % 8) / 7);
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_every_format FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    const std::vector<std::string> extensions = writtenExtensions();
    if (extensions.empty()) throw Failure("the image library names no format it writes");
    std::printf("clock %lld\n", static_cast<long long>(std::time(nullptr)));
    for (const auto& [depth, tag] : {std::pair{DEPTH_8, "8"}, std::pair{DEPTH_16, "16"}, std::pair{DEPTH_FLOAT, "F"}}) {
      Raster image = Raster::make(64, 36, depth, "the sample");
      if (depth == DEPTH_8) fill<Pixel8>(image, 255);
      else if (depth == DEPTH_16) fill<Pixel16>(image, 32768);
      else fill<PixelF>(image, 1.0f);
      for (const std::string& ext : extensions) {
        const std::string name = std::string("d") + tag + "." + ext;
        writeImage(image, folder / name);
        std::printf("%s\n", name.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_every_format: %s\n", e.what());
    return 1;
  }
  return 0;
}
