// The resource description's bytes against the hand-written table, and the
// description the built module carries: the file beside it, or on Windows
// the resource inside it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "shell/plugin_description.h"
#include "tests/support/description_bytes.h"

namespace quiltora {
namespace {

const std::vector<uint8_t> WX86 = test_support::descriptionBytesWx86();
const std::vector<uint8_t> X8664 = test_support::descriptionBytes8664();

TEST(PluginDescription, BytesAreTheFixedRecordForEachTarget) {
  EXPECT_EQ(WX86.size(), 294u);
  EXPECT_EQ(pluginDescriptionBytes(DescriptionTarget::LINUX), WX86);
  EXPECT_EQ(pluginDescriptionBytes(DescriptionTarget::WINDOWS_32), WX86);
  EXPECT_EQ(pluginDescriptionBytes(DescriptionTarget::WINDOWS_64), X8664);
  EXPECT_EQ(descriptionTargetNamed("win64"), DescriptionTarget::WINDOWS_64);
  EXPECT_EQ(descriptionTargetNamed("win32"), DescriptionTarget::WINDOWS_32);
  EXPECT_EQ(descriptionTargetNamed("linux"), DescriptionTarget::LINUX);
  EXPECT_EQ(descriptionTargetNamed("x64"), std::nullopt);
}

#ifdef _WIN32
// The built module carries the description of its own pointer size as resource
// "PIPL" 16000 in language 1033, read as a host reads it.
TEST(PluginDescription, ModuleResourceHoldsTheBytesOfItsPointerSize) {
  HMODULE module = LoadLibraryExA(QUILTORA_MODULE_FILE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << QUILTORA_MODULE_FILE;
  HRSRC resource = FindResourceExA(module, "PIPL", MAKEINTRESOURCEA(16000), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(resource, nullptr);
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, resource)));
  ASSERT_NE(data, nullptr);
  const std::vector<uint8_t> bytes(data, data + SizeofResource(module, resource));
  FreeLibrary(module);
  EXPECT_EQ(bytes, sizeof(void*) == 8 ? X8664 : WX86);
}
#else
TEST(PluginDescription, FileBesideTheModuleHoldsTheLinuxBytes) {
  std::ifstream file(QUILTORA_DESCRIPTION_PATH, std::ios::binary);
  ASSERT_TRUE(file) << QUILTORA_DESCRIPTION_PATH;
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, WX86);
}
#endif

}  // namespace
}  // namespace quiltora
