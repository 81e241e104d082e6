// The resource description by which a host finds and identifies an effect
// before loading its code: a little-endian list of tagged properties, stored
// on Windows as resource type "PIPL", elsewhere in a file beside the module.
#pragma once

#include <cstdint>

namespace pipl {

constexpr uint32_t fourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr char RESOURCE_TYPE[] = "PIPL";
constexpr int32_t RESOURCE_ID = 16000;
constexpr int32_t RESOURCE_LANGUAGE = 1033;
// Extension of the description file kept beside the module outside Windows.
constexpr char DESCRIPTION_FILE_EXTENSION[] = ".pipl";

constexpr uint16_t LIST_KIND = 1;
constexpr uint32_t LIST_VERSION = 0;

constexpr uint32_t VENDOR = fourCC("8BIM");
constexpr uint32_t KEY_KIND = fourCC("kind");
constexpr uint32_t KEY_NAME = fourCC("name");
constexpr uint32_t KEY_CATEGORY = fourCC("catg");
constexpr uint32_t KEY_ENTRY_X86 = fourCC("wx86");
constexpr uint32_t KEY_ENTRY_X64 = fourCC("8664");
constexpr uint32_t KEY_PIPL_VERSION = fourCC("ePVR");
constexpr uint32_t KEY_INTERFACE_VERSION = fourCC("eSVR");
constexpr uint32_t KEY_VERSION = fourCC("eVER");
constexpr uint32_t KEY_INFO_FLAGS = fourCC("eINF");
constexpr uint32_t KEY_OUT_FLAGS = fourCC("eGLO");
constexpr uint32_t KEY_OUT_FLAGS2 = fourCC("eGL2");
constexpr uint32_t KEY_MATCH_NAME = fourCC("eMNA");
constexpr uint32_t KEY_AE_FLAGS = fourCC("aeFL");

constexpr uint32_t KIND_EFFECT = fourCC("eFKT");

// The property-list and effect-interface versions this host understands.
constexpr uint16_t PIPL_VERSION_MAJOR = 2;
constexpr uint16_t PIPL_VERSION_MINOR = 0;
constexpr uint16_t INTERFACE_VERSION_MAJOR = 12;
constexpr uint16_t INTERFACE_VERSION_MINOR = 10;

}  // namespace pipl
