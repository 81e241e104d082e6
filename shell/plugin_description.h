// The bytes of the effect's resource description, built from the same
// constants the code uses.
#pragma once

#include <cstdint>
#include <vector>

namespace quiltora {

std::vector<uint8_t> pluginDescriptionBytes();

}  // namespace quiltora
