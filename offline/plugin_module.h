// A module as the offline host loads it: its resource description, parsed and
// checked, and the entry point named there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/hostapi.h"
#include "offline/host_error.h"

namespace quiltora::offline {

struct PluginDescription {
  uint32_t kind = 0;
  std::string name;
  std::string category;
  std::string entryPoint;
  uint16_t piplVersionMajor = 0, piplVersionMinor = 0;
  uint16_t interfaceVersionMajor = 0, interfaceVersionMinor = 0;
  uint32_t version = 0;
  uint16_t infoFlags = 0;
  int32_t outFlags = 0;
  int32_t outFlags2 = 0;
  std::string matchName;
  uint32_t aeFlags = 0;
};

// Parses the description's bytes; throws HostError saying what is malformed
// (truncated, wrong kind, unknown versions, a property missing or the wrong
// length, a string that does not fit its property).
PluginDescription parsePluginDescription(const std::vector<uint8_t>& bytes);

// A loaded module. Loading reads the description (on Windows from the
// module's resources, elsewhere from the file of the same name with the
// extension ".pipl" beside it), checks it, loads the code and resolves the
// entry point named there. Throws HostError naming the file and the problem.
// A relative path is taken from the current folder (never looked up on the
// library search path); path() gives it made absolute.
class PluginModule {
 public:
  static std::unique_ptr<PluginModule> load(const std::filesystem::path& modulePath);
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  const PluginDescription& description() const;
  PF_EntryPointFunc entryPoint() const;
  const std::filesystem::path& path() const;

 private:
  PluginModule() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quiltora::offline
