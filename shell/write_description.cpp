// Build tool: writes the effect's resource description for one target module
// to the file named on the command line (beside the module outside Windows;
// into the resource script's data on Windows).
#include <cstdio>
#include <fstream>

#include "shell/plugin_description.h"

int main(int argc, char** argv) {
  const auto target = argc == 3 ? quiltora::descriptionTargetNamed(argv[1]) : std::nullopt;
  if (!target) {
    std::fprintf(stderr, "usage: %s linux|win32|win64 OUTPUT\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> bytes = quiltora::pluginDescriptionBytes(*target);
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
