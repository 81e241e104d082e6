// The effect's resource description written out by hand from its format: the
// 294 bytes a module carries, for the entry-point key of its target.
#pragma once

#include <cstdint>
#include <vector>

namespace quiltora::test_support {

// `k0..k3` are the entry point key's characters in the order they are stored
// (a four-character code is a little-endian 32-bit number).
inline std::vector<uint8_t> descriptionBytes(char k0, char k1, char k2, char k3) {
  return {
    0x01, 0x00,                                      // list kind 1
    0x00, 0x00, 0x00, 0x00,                          // version 0
    0x0c, 0x00, 0x00, 0x00,                          // 12 properties
    'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,  //
    'T', 'K', 'F', 'e',                              // kind eFKT
    'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 12, 0, 0, 0,  //
    8, 'Q', 'u', 'i', 'l', 't', 'o', 'r', 'a', 0, 0, 0,  // name
    'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 8, 0, 0, 0,  //
    6, 'V', 'o', 'r', 'm', 'e', 'l', 0,              // category
    'M', 'I', 'B', '8', uint8_t(k0), uint8_t(k1), uint8_t(k2), uint8_t(k3), 0, 0, 0, 0, 16, 0, 0, 0,  //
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
}

// 32-bit Windows and Linux modules: the entry point under `wx86`.
inline std::vector<uint8_t> descriptionBytesWx86() { return descriptionBytes('6', '8', 'x', 'w'); }
// 64-bit Windows modules: the entry point under `8664`.
inline std::vector<uint8_t> descriptionBytes8664() { return descriptionBytes('4', '6', '6', '8'); }

}  // namespace quiltora::test_support
