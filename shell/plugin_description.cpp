#include "shell/plugin_description.h"

#include <cstring>
#include <string>

#include "hostapi/pipl.h"
#include "shell/plugin_identity.h"

namespace quiltora {

namespace {

class Writer {
 public:
  void u16(uint16_t v) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  // One property: vendor, key, id 0, length, data, and zeros that bring the
  // data to a multiple of 4 bytes.
  void property(uint32_t key, const std::vector<uint8_t>& data, uint32_t length) {
    u32(pipl::VENDOR);
    u32(key);
    u32(0);
    u32(length);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The padding follows the data's own length (the list's 10-byte header
    // leaves the properties themselves unaligned).
    for (size_t n = data.size(); n % 4 != 0; ++n) bytes.push_back(0);
  }
  void property(uint32_t key, const std::vector<uint8_t>& data) {
    property(key, data, static_cast<uint32_t>(data.size()));
  }
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> le16pair(uint16_t a, uint16_t b) {
  return {uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8)};
}

// A length byte and the characters, zero-padded to a multiple of 4; the
// property's length counts the padding.
std::vector<uint8_t> pascal(const char* text) {
  const size_t n = std::strlen(text);
  std::vector<uint8_t> data((n + 1 + 3) / 4 * 4, 0);
  data[0] = uint8_t(n);
  std::memcpy(data.data() + 1, text, n);
  return data;
}

// The characters and a terminating zero, zero-padded to a multiple of 4.
std::vector<uint8_t> cString(const char* text) {
  const size_t n = std::strlen(text);
  std::vector<uint8_t> data((n + 1 + 3) / 4 * 4, 0);
  std::memcpy(data.data(), text, n);
  return data;
}

// The description's layout: a 10-byte list header (kind, version, count),
// then each property's 16-byte header (vendor, key, id, length) and its data
// padded to a multiple of 4. Its size follows from the constants alone, the
// same for every target and pointer size: the entry point keys of both
// pointer sizes are four-character codes, and no field is a pointer or a
// size_t.
constexpr size_t LIST_HEADER_SIZE = 2 + 4 + 4;
constexpr size_t PROPERTY_HEADER_SIZE = 4 * 4;
constexpr uint32_t PROPERTY_COUNT = 12;
constexpr size_t padded(size_t n) { return (n + 3) / 4 * 4; }
constexpr size_t textLength(const char* text) { return std::char_traits<char>::length(text); }
constexpr size_t DESCRIPTION_SIZE =
    LIST_HEADER_SIZE + PROPERTY_COUNT * PROPERTY_HEADER_SIZE + 4 /* kind */ + padded(textLength(PLUGIN_NAME) + 1) +
    padded(textLength(PLUGIN_CATEGORY) + 1) + padded(textLength(ENTRY_POINT_NAME) + 1) + 4 /* ePVR */ +
    4 /* eSVR */ + 4 /* eVER */ + padded(sizeof(PLUGIN_INFO_FLAGS)) + 4 /* eGLO */ + 4 /* eGL2 */ +
    padded(textLength(PLUGIN_MATCH_NAME) + 1) + 4 /* aeFL */;
static_assert(DESCRIPTION_SIZE == 294, "the resource description is 294 bytes for every target");
static_assert(sizeof(pipl::VENDOR) == 4 && sizeof(pipl::KEY_ENTRY_X86) == 4 && sizeof(pipl::KEY_ENTRY_X64) == 4);

}  // namespace

std::optional<DescriptionTarget> descriptionTargetNamed(std::string_view name) {
  if (name == "linux") return DescriptionTarget::LINUX;
  if (name == "win32") return DescriptionTarget::WINDOWS_32;
  if (name == "win64") return DescriptionTarget::WINDOWS_64;
  return std::nullopt;
}

uint32_t entryPointKey(DescriptionTarget target) {
  return target == DescriptionTarget::WINDOWS_64 ? pipl::KEY_ENTRY_X64 : pipl::KEY_ENTRY_X86;
}

std::vector<uint8_t> pluginDescriptionBytes(DescriptionTarget target) {
  Writer w;
  w.u16(pipl::LIST_KIND);
  w.u32(pipl::LIST_VERSION);
  w.u32(PROPERTY_COUNT);
  w.property(pipl::KEY_KIND, le32(pipl::KIND_EFFECT));
  w.property(pipl::KEY_NAME, pascal(PLUGIN_NAME));
  w.property(pipl::KEY_CATEGORY, pascal(PLUGIN_CATEGORY));
  w.property(entryPointKey(target), cString(ENTRY_POINT_NAME));
  w.property(pipl::KEY_PIPL_VERSION, le16pair(pipl::PIPL_VERSION_MAJOR, pipl::PIPL_VERSION_MINOR));
  w.property(pipl::KEY_INTERFACE_VERSION, le16pair(pipl::INTERFACE_VERSION_MAJOR, pipl::INTERFACE_VERSION_MINOR));
  w.property(pipl::KEY_VERSION, le32(PLUGIN_VERSION));
  // Two bytes of information flags; the length stays 2, the padding follows.
  w.property(pipl::KEY_INFO_FLAGS, {uint8_t(PLUGIN_INFO_FLAGS), uint8_t(PLUGIN_INFO_FLAGS >> 8)}, 2);
  w.property(pipl::KEY_OUT_FLAGS, le32(uint32_t(PLUGIN_OUT_FLAGS)));
  w.property(pipl::KEY_OUT_FLAGS2, le32(uint32_t(PLUGIN_OUT_FLAGS2)));
  w.property(pipl::KEY_MATCH_NAME, pascal(PLUGIN_MATCH_NAME));
  w.property(pipl::KEY_AE_FLAGS, le32(PLUGIN_AE_FLAGS));
  return w.bytes;
}

}  // namespace quiltora
