// Preset files as the command reads them: parsed, then matched to controls
// of every type. A malformed preset is a usage error; anything else leaving
// (another exception, a crash, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "values/errors.h"
#include "values/preset.h"
#include "tests/cli/control_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiltora::cli;
  static const std::vector<ControlInfo> controls = testing::sampleControls();
  try {
    const Preset preset = parsePreset(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json");
    resolvePreset(preset, controls);
  } catch (const UsageError& e) {
    // Messages stay one short line whatever the preset holds.
    const std::string_view what = e.what();
    if (what.find('\n') != std::string_view::npos || what.size() > 400) __builtin_trap();
  }
  return 0;
}
