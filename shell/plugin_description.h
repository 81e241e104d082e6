// The bytes of the effect's resource description, built from the same
// constants the code uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quiltora {

// The module the description is for. Hosts look for the entry point under the
// key of their own pointer size: 64-bit Windows hosts read `8664`, 32-bit ones
// `wx86`. The Linux module keeps `wx86`, as the offline host there reads either.
enum class DescriptionTarget { LINUX, WINDOWS_32, WINDOWS_64 };

// "linux", "win32", "win64"; nullopt for anything else.
std::optional<DescriptionTarget> descriptionTargetNamed(std::string_view name);
uint32_t entryPointKey(DescriptionTarget target);

std::vector<uint8_t> pluginDescriptionBytes(DescriptionTarget target);

}  // namespace quiltora
