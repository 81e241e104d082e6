// This process's memory as Linux accounts for it, for tests that bound what
// reading a file costs.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace quiltora::testing {

// A field of /proc/self/status in KiB ("VmRSS:" resident now, "VmHWM:" its
// peak since the last reset); -1 when the field is not there.
inline long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// The address checker's allocator keeps freed memory in quarantine: peaks
// are bounded in other builds only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool PEAKS_MEASURED = false;
#else
inline constexpr bool PEAKS_MEASURED = true;
#endif

}  // namespace quiltora::testing
