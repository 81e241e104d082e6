// A Windows module read as a loader reads it, on any platform: its machine,
// exported and imported names, and resources, without running it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quiltora::pe {

struct Resource {
  std::string type;      // a number ("24") or a name ("PIPL")
  std::string name;      // likewise
  uint32_t language = 0;
  std::vector<uint8_t> data;
};

struct PeFile {
  uint16_t machine = 0;        // 0x14c i386, 0x8664 x86-64
  bool pe32Plus = false;       // the 64-bit optional header
  bool dll = false;
  std::vector<std::string> exports;  // by name, as the export table holds them
  std::vector<std::string> imports;  // the DLLs named in the import table
  std::vector<Resource> resources;
};

struct PeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws PeError naming what is malformed or missing.
PeFile readPeFile(const std::filesystem::path& file);

}  // namespace quiltora::pe
