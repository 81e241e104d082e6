// The resource description's bytes, written out by hand from the format, and
// the file the build puts beside the module.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "shell/plugin_description.h"

namespace quiltora {
namespace {

const std::vector<uint8_t> EXPECTED = {
    0x01, 0x00,                                      // list kind 1
    0x00, 0x00, 0x00, 0x00,                          // version 0
    0x0c, 0x00, 0x00, 0x00,                          // 12 properties
    'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,  //
    'T', 'K', 'F', 'e',                              // kind eFKT
    'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 12, 0, 0, 0,  //
    8, 'Q', 'u', 'i', 'l', 't', 'o', 'r', 'a', 0, 0, 0,  // name
    'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 8, 0, 0, 0,  //
    6, 'V', 'o', 'r', 'm', 'e', 'l', 0,              // category
    'M', 'I', 'B', '8', '6', '8', 'x', 'w', 0, 0, 0, 0, 16, 0, 0, 0,  //
    'E', 'n', 't', 'r', 'y', 'P', 'o', 'i', 'n', 't', 'F', 'u', 'n', 'c', 0, 0,  // entry point
    'M', 'I', 'B', '8', 'R', 'V', 'P', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    2, 0, 0, 0,                                      // property-list version 2.0
    'M', 'I', 'B', '8', 'R', 'V', 'S', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    12, 0, 10, 0,                                    // interface version 12.10
    'M', 'I', 'B', '8', 'R', 'E', 'V', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0x01, 0x06, 0x08, 0x00,                          // version 0x80601
    'M', 'I', 'B', '8', 'F', 'N', 'I', 'e', 0, 0, 0, 0, 2, 0, 0, 0,  //
    0, 0, 0, 0,                                      // no information flags, padding
    'M', 'I', 'B', '8', 'O', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0x40, 0x00, 0x00, 0x06,                          // out_flags
    'M', 'I', 'B', '8', '2', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,  //
    0x00, 0x14, 0x00, 0x00,                          // out_flags2
    'M', 'I', 'B', '8', 'A', 'N', 'M', 'e', 0, 0, 0, 0, 24, 0, 0, 0,  //
    21, 'Q', 'u', 'i', 'l', 't', 'o', 'r', 'a', ' ', 'b', 'y', ' ',  //
    'U', 'l', 'v', 'e', 'n', 'm', 'a', 'r', 'k', 0, 0,  // match name
    'M', 'I', 'B', '8', 'L', 'F', 'e', 'a', 0, 0, 0, 0, 4, 0, 0, 0,  //
    8, 0, 0, 0,                                      // aeFL
};

TEST(PluginDescription, BytesAreTheFixedRecord) {
  EXPECT_EQ(pluginDescriptionBytes(), EXPECTED);
}

TEST(PluginDescription, FileBesideTheModuleHoldsTheSameBytes) {
  std::ifstream file(QUILTORA_DESCRIPTION_PATH, std::ios::binary);
  ASSERT_TRUE(file) << QUILTORA_DESCRIPTION_PATH;
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, EXPECTED);
}

}  // namespace
}  // namespace quiltora
