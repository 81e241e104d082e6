// Loading a module from its resource description, the refusals of broken
// descriptions, and a whole command sequence through a real module: a small
// effect that declares controls, takes suites, renders, and leaks a handle
// when asked to.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "offline/offline_host.h"
#include "tests/support/temp_folder.h"

namespace quiltora::offline {
namespace {

namespace fs = std::filesystem;

// ---- description bytes --------------------------------------------------------

struct Property {
  // The key written after the vendor field of each property; describe writes the vendor itself,
  // the same for every property.
  uint32_t key;
  std::vector<uint8_t> data;
  // When unset, describe writes the real size of data. The "kind of 2 bytes" case sets 2 while all
  // four data bytes are still written, so the length field disagrees with what follows.
  std::optional<uint32_t> length;  // the length field, when it should lie
};

// Little-endian, low byte first: 0x0102 becomes 02 01. Every multi-byte field of a description is
// written this way.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Little-endian over four bytes: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The data of a property that holds a single 32-bit value.
std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b;
  put32(b, v);
  return b;
}
// Two 16-bit values back to back, used for the major and minor version pairs: twoU16(12, 10) gives
// 0C 00 0A 00.
std::vector<uint8_t> twoU16(uint16_t a, uint16_t c) {
  std::vector<uint8_t> b;
  put16(b, a);
  put16(b, c);
  return b;
}
// A length byte, then the characters, zero-filled to a multiple of 4. (n + 4) / 4 * 4 always
// leaves room for the length byte: "Fixture" (7) takes 8 bytes with no fill; "Tests" (5) takes 8
// with two zeros. The length is one byte, so only names under 256 characters fit.
std::vector<uint8_t> pascalText(const std::string& s) {
  std::vector<uint8_t> b((s.size() + 4) / 4 * 4, 0);
  b[0] = uint8_t(s.size());
  for (size_t i = 0; i < s.size(); ++i) b[i + 1] = uint8_t(s[i]);
  return b;
}
// The characters, a terminating zero, then zeros to a multiple of 4: "EntryPointFunc" (14) plus
// its zero is 15 and is padded to 16.
std::vector<uint8_t> cstring(const std::string& s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  return b;
}

// The entry point's key: on Windows a host reads only the key of its own
// pointer size; elsewhere it takes either, and a module carries wx86.
#ifdef _WIN32
constexpr uint32_t ENTRY_KEY = sizeof(void*) == 8 ? pipl::KEY_ENTRY_X64 : pipl::KEY_ENTRY_X86;
#else
constexpr uint32_t ENTRY_KEY = pipl::KEY_ENTRY_X86;
#endif
// Whichever of the two entry keys this build does not use. It tests which key wins when both are
// present, and what happens when only this one is present.
constexpr uint32_t OTHER_ENTRY_KEY = ENTRY_KEY == pipl::KEY_ENTRY_X86 ? pipl::KEY_ENTRY_X64 : pipl::KEY_ENTRY_X86;

// A complete, valid description. The tests index it by position, [0] as the kind and [1] as the
// name, so that order must stay. The entry parameter lets a loading test name an entry point the
// module lacks.
std::vector<Property> standardProperties(const std::string& entry = "EntryPointFunc") {
  return {
      {pipl::KEY_KIND, u32(pipl::KIND_EFFECT), {}},
      {pipl::KEY_NAME, pascalText("Fixture"), {}},
      {pipl::KEY_CATEGORY, pascalText("Tests"), {}},
      {ENTRY_KEY, cstring(entry), {}},
      {pipl::KEY_PIPL_VERSION, twoU16(2, 0), {}},
      {pipl::KEY_INTERFACE_VERSION, twoU16(12, 10), {}},
      {pipl::KEY_VERSION, u32(0x80601), {}},
      {pipl::KEY_INFO_FLAGS, {0, 0}, {}},
      {pipl::KEY_OUT_FLAGS, u32(0x6000040), {}},
      {pipl::KEY_OUT_FLAGS2, u32(0x1400), {}},
      {pipl::KEY_MATCH_NAME, pascalText("Fixture by Us"), {}},
      {pipl::KEY_AE_FLAGS, u32(8), {}},
  };
}

// The header is a 16-bit 1, a 32-bit 0 and a 32-bit property count, 10 bytes in all, so byte 6 is
// the count's low byte. Each property then takes 16 bytes of vendor, key, zero and length,
// followed by its data.
std::vector<uint8_t> describe(const std::vector<Property>& props) {
  std::vector<uint8_t> b;
  put16(b, 1);
  put32(b, 0);
  put32(b, uint32_t(props.size()));
  for (const Property& p : props) {
    put32(b, pipl::VENDOR);
    put32(b, p.key);
    put32(b, 0);
    // The length comes from the override when one is set, so a description can lie about a
    // property's size.
    put32(b, p.length.value_or(uint32_t(p.data.size())));
    b.insert(b.end(), p.data.begin(), p.data.end());
    // Padding follows the real data size, not the length field: the 2-byte info flags get 2 zeros
    // and 4-byte data gets none.
    for (size_t pad = (4 - p.data.size() % 4) % 4; pad > 0; --pad) b.push_back(0);
  }
  return b;
}

// Swaps the data of every property with that key. A key that is absent leaves the standard list
// unchanged.
std::vector<Property> replaced(uint32_t key, std::vector<uint8_t> data) {
  auto props = standardProperties();
  for (auto& p : props) {
    if (p.key == key) p.data = data;
  }
  return props;
}
// Drops every property with the key, giving a description that lacks it.
std::vector<Property> without(uint32_t key) {
  auto props = standardProperties();
  std::erase_if(props, [&](const Property& p) { return p.key == key; });
  return props;
}

// A copy of the fixture module in a fresh folder, and its description: a file
// beside it, or on Windows the module's own "PIPL" resource, written into the
// copy as a resource compiler would.
class ModuleFolder {
 public:
  // Each ModuleFolder owns its own temporary folder, so each case starts from an unaltered copy of
  // the fixture module.
  ModuleFolder() { fs::copy_file(QUILTORA_FIXTURE_MODULE, module(), fs::copy_options::overwrite_existing); }
#ifdef _WIN32
  // On Windows the description lives inside the module file, so both paths name the same file.
  fs::path module() const { return dir_ / "fixture.dll"; }
  fs::path description() const { return module(); }
  // FALSE keeps the copy's existing resources. Only the PIPL entry at pipl::RESOURCE_ID, in US
  // English, is added or replaced.
  void write(const std::vector<uint8_t>& bytes) const {
    HANDLE update = BeginUpdateResourceW(module().wstring().c_str(), FALSE);
    if (update == nullptr) throw std::runtime_error("cannot update the resources of " + module().string());
    std::vector<uint8_t> data = bytes;
    const BOOL added = UpdateResourceW(update, L"PIPL", MAKEINTRESOURCEW(pipl::RESOURCE_ID),
                                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), data.data(), DWORD(data.size()));
    // EndUpdateResourceW runs even when the add failed, so the update handle is always closed.
    // Passing !added discards the pending change in that case, and the method then throws.
    if (!EndUpdateResourceW(update, !added) || !added)
      throw std::runtime_error("cannot write the description into " + module().string());
  }
#else
  // Elsewhere the description is a separate .pipl file beside the shared object.
  fs::path module() const { return dir_ / "fixture.so"; }
  fs::path description() const { return dir_ / "fixture.pipl"; }
  // Creates or overwrites the .pipl file. The "missing description" case never calls this, so no
  // such file exists.
  void write(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(description(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
#endif

 private:
  // This is declared before dir_ so that it is constructed first; dir_ refers into it.
  quiltora::testing::TempFolder folder_{"host-test"};
  // A reference to the temporary folder's path. It is valid for as long as the ModuleFolder lives.
  const fs::path& dir_ = folder_.path();
};

// ---- parsing ---------------------------------------------------------------------

TEST(Description, ReadsEveryProperty) {
  // The well-formed description should come back field by field as it was written.
  const PluginDescription d = parsePluginDescription(describe(standardProperties()));
  EXPECT_EQ(d.kind, pipl::KIND_EFFECT);
  EXPECT_EQ(d.name, "Fixture");
  EXPECT_EQ(d.category, "Tests");
  EXPECT_EQ(d.entryPoint, "EntryPointFunc");
  EXPECT_EQ(d.piplVersionMajor, 2);
  EXPECT_EQ(d.interfaceVersionMajor, 12);
  EXPECT_EQ(d.interfaceVersionMinor, 10);
  EXPECT_EQ(d.version, 0x80601u);
  EXPECT_EQ(d.outFlags, 0x6000040);
  EXPECT_EQ(d.outFlags2, 0x1400);
  EXPECT_EQ(d.matchName, "Fixture by Us");
  EXPECT_EQ(d.aeFlags, 8u);
  // The key for this build's pointer size wins over the other one.
  auto both = standardProperties();
  both.push_back({OTHER_ENTRY_KEY, cstring("Other"), {}});
  // True when ENTRY_KEY matches this build's pointer size. On Windows that holds by construction.
  // On 64-bit non-Windows builds ENTRY_KEY is the x86 key, so this is false and the x64 key's
  // "Other" wins. On 32-bit non-Windows builds both sides are false, so it is true.
  const bool ownKeyIsStandard = (ENTRY_KEY == pipl::KEY_ENTRY_X64) == (sizeof(void*) == 8);
  EXPECT_EQ(parsePluginDescription(describe(both)).entryPoint, ownKeyIsStandard ? "EntryPointFunc" : "Other");
  // Only the other key: a Windows host looks for its own alone.
  auto otherOnly = without(ENTRY_KEY);
  otherOnly.push_back({OTHER_ENTRY_KEY, cstring("Other"), {}});
#ifdef _WIN32
  EXPECT_THROW(parsePluginDescription(describe(otherOnly)), HostError);
#else
  EXPECT_EQ(parsePluginDescription(describe(otherOnly)).entryPoint, "Other");
#endif
  // Any 12.x interface is accepted.
  EXPECT_NO_THROW(parsePluginDescription(describe(replaced(pipl::KEY_INTERFACE_VERSION, twoU16(12, 0)))));
}

// Each case must throw HostError with a message that contains its phrase. Being accepted, or
// throwing anything else, fails the test.
TEST(Description, RefusesMalformedDescriptions) {
  const std::vector<uint8_t> good = describe(standardProperties());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  // Byte 6 is the low byte of the property count: the standard list has 12, and this claims 13.
  auto wrongCount = good;
  wrongCount[6] = 13;
  auto longString = standardProperties();
  // The name's length byte claims 40 characters, but the property holds only 4 bytes.
  longString[1].data = {40, 'A', 'B', 'C'};
  auto shortKind = standardProperties();
  // The kind's length field says 2, although the kind is a 32-bit value.
  shortKind[0].length = 2;
  auto twice = standardProperties();
  // A second copy of the name property appended at the end.
  twice.push_back(twice[1]);
  // Cutting at 40 bytes stops inside the second property's header: the 10-byte header plus the
  // kind's 16-byte header and 4 data bytes end at 30, and the next header runs to 46.
  const Case cases[] = {
      {"empty", {}, "truncated"},
      {"cut in a property", std::vector<uint8_t>(good.begin(), good.begin() + 40), "truncated"},
      {"more properties than present", wrongCount, "truncated"},
      {"wrong kind", describe(replaced(pipl::KEY_KIND, u32(pipl::fourCC("8BFM")))), "not an effect"},
      {"property-list version 3", describe(replaced(pipl::KEY_PIPL_VERSION, twoU16(3, 0))), "property-list version is 3.0"},
      {"interface version 11", describe(replaced(pipl::KEY_INTERFACE_VERSION, twoU16(11, 10))), "interface version is 11.10"},
      {"no entry point", describe(without(ENTRY_KEY)), "no entry point"},
      {"no match name", describe(without(pipl::KEY_MATCH_NAME)), "no eMNA property"},
      {"string past its property", describe(longString), "runs past"},
      {"kind of 2 bytes", describe(shortKind), "kind property has 2 bytes"},
      {"a property twice", describe(twice), "given twice"},
      {"unterminated entry point", describe(replaced(ENTRY_KEY, {'A', 'B', 'C', 'D'})), "terminating zero"},
  };
  for (const Case& c : cases) {
    try {
      parsePluginDescription(c.bytes);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// ---- loading -------------------------------------------------------------------------

TEST(ModuleLoading, RefusalsNameTheFileAndTheProblem) {
  // A description of nullopt means none is written. namesDescription says whether the message must
  // name the description's path or the module's.
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> description;
    const char* says;
    bool namesDescription;
  };
#ifdef _WIN32
  // On Windows the description is a resource, so its absence is reported about the module file
  // itself.
  const char* const missing = "carries no resource description";
#else
  // Elsewhere the .pipl file was never written, so opening it fails.
  const char* const missing = "cannot be opened";
#endif
  // The last case's description parses, and the refusal comes from looking up the symbol in the
  // module, so its message names the module rather than the description.
  const Case cases[] = {
      {"missing description", std::nullopt, missing, true},
      {"truncated description", std::vector<uint8_t>{1, 0, 0}, "truncated", true},
      {"wrong kind", describe(replaced(pipl::KEY_KIND, u32(pipl::fourCC("eFKX")))), "not an effect", true},
      {"bad version", describe(replaced(pipl::KEY_INTERFACE_VERSION, twoU16(13, 0))), "interface version", true},
      {"entry point not in the module", describe(standardProperties("NoSuchEntry")), "no entry point named \"NoSuchEntry\"", false},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so a description written by one case cannot reach the next.
    ModuleFolder folder;
    if (c.description) folder.write(*c.description);
    try {
      PluginModule::load(folder.module());
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const HostError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
      // On Windows both paths are the module file, so either choice passes there.
      const fs::path named = c.namesDescription ? folder.description() : folder.module();
      EXPECT_NE(text.find(named.string()), std::string::npos) << c.what << ": " << text;
    }
  }
  // A module path that is wrong is said to be wrong, not taken for a
  // missing description.
  // The message names the path made absolute (on Windows that adds a drive).
  const std::pair<fs::path, std::string> wrongPaths[] = {
      {"/nonexistent/fixture.so", fs::absolute("/nonexistent/fixture.so").string() + ": no such file"},
      {fs::temp_directory_path(), fs::temp_directory_path().string() + ": not a module file"},
  };
  // These messages are compared whole, so they are exactly the absolute path followed by the
  // problem.
  for (const auto& [path, says] : wrongPaths) {
    try {
      PluginModule::load(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const HostError& e) {
      EXPECT_EQ(std::string(e.what()), says);
    }
  }
}

// A module file cut short or with headers pointing past its end would fault
// the process inside the loader (a bus error); it is refused in one line first.
TEST(ModuleLoading, AModuleFileCutShortOrDamagedIsRefusedBeforeItIsLoaded) {
  // The fixture's bytes, read in full, are the base for each damaged copy.
  std::ifstream in(QUILTORA_FIXTURE_MODULE, std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), {}};
  // Over 4096 bytes makes the 1000-byte and half-length cuts real truncations, and keeps the
  // header offsets being overwritten inside the file.
  ASSERT_GT(whole.size(), 4096u);
  // The header's section-table offset (ELF: e_shoff at 0x28 in 64-bit files,
  // 0x20 in 32-bit ones) moved past the end, with the file otherwise whole.
  std::string pastTheEnd = whole;
#if !defined(_WIN32)
  // e_shoff is 8 bytes at 0x28 in 64-bit ELF and 4 bytes at 0x20 in 32-bit ELF. Four bytes of 0x7F
  // are written there, which in the 64-bit case are the field's low half.
  const size_t shoff = sizeof(void*) == 8 ? 0x28 : 0x20;
  for (size_t i = 0; i < 4; ++i) pastTheEnd[shoff + i] = '\x7F';
#else
  for (size_t i = 0; i < 4; ++i) pastTheEnd[0x3C + i] = '\x7F';  // the PE header's offset
#endif
  // Three cuts of different lengths and the damaged header must all be called "cut short or
  // damaged". The shell script is checked only for the start of its reason.
  const std::pair<std::string, const char*> cases[] = {
      {whole.substr(0, 1000), "cut short or damaged"},
      {whole.substr(0, whole.size() / 2), "cut short or damaged"},
      {whole.substr(0, 40), "cut short or damaged"},
      {pastTheEnd, "cut short or damaged"},
      {"#!/bin/sh\necho not a module\n", "not a"},
  };
  for (const auto& [bytes, says] : cases) {
    // The trace carries the case's length, so a failure shows which case it was.
    SCOPED_TRACE(bytes.size());
    ModuleFolder folder;
    // A valid description is written, so the refusal can come only from the module bytes.
    folder.write(describe(standardProperties()));
    // Replaces the copied module with the case's bytes, truncating what was there.
    std::ofstream(folder.module(), std::ios::binary | std::ios::trunc) << bytes;
    try {
      PluginModule::load(folder.module());
      ADD_FAILURE() << "accepted";
    } catch (const HostError& e) {
      const std::string text = e.what();
      // rfind(..., 0) == 0 is a prefix test: the message must start with the module path, the
      // fixed phrase and the case's reason.
      EXPECT_EQ(text.rfind(folder.module().string() + ": not a whole module of this program's kind: " + says, 0), 0u)
          << text;
      // The refusal must fit on one line.
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

TEST(ModuleLoading, DrivesTheWholeCommandSequence) {
  ModuleFolder folder;
  folder.write(describe(standardProperties()));
  // host holds a reference to *module. module is declared first, so it is destroyed after host.
  const auto module = PluginModule::load(folder.module());
  EXPECT_EQ(module->description().name, "Fixture");
  ASSERT_NE(module->entryPoint(), nullptr);

  OfflineHost host(*module);
  // Recording is turned on before start, so set-up calls are logged too.
  host.recordCalls(true);
  host.start();
  EXPECT_EQ(host.aegpRegistrations(), std::vector<std::string>{"Fixture"});
  ASSERT_EQ(host.declarations().size(), 4u);
  EXPECT_EQ(host.declaration("Mode").choices, "One|Two|Three") << "copied before the effect overwrote its text";
  EXPECT_EQ(host.declaration("Keep Data").choices, "keep");
  EXPECT_NE(host.globalData(), nullptr);
  // The sequence data the effect made during set-up is a one-byte handle.
  EXPECT_EQ(host.handleBytes(host.sequenceData()).size(), 1u);
  EXPECT_FALSE(host.panel(3).hidden);
  // After set-up the effect holds nothing: every suite, handle and world it took was given back.
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();

  host.setValue(2, 1);
  // Clearing the log makes expectedLog cover only the parameter-UI update.
  host.clearCallLog();
  EXPECT_EQ(host.updateParamsUi().error, PF_Err_NONE);
  EXPECT_TRUE(host.panel(3).hidden);
  // The lock and unlock bracket the whole update. Each suite acquired is released in the order it
  // was acquired, and the stream is disposed of before the effect.
  const std::vector<std::string> expectedLog = {
      "host_lock_handle 4",
      "AcquireSuite AEGP PF Interface Suite 1",
      "AcquireSuite AEGP Stream Suite 7",
      "AcquireSuite AEGP Dynamic Stream Suite 2",
      "AcquireSuite AEGP Effect Suite 2",
      "AEGP_GetNewEffectForEffect",
      "AEGP_GetNewEffectStreamByIndex 3",
      "AEGP_SetDynamicStreamFlag 3 hidden=1",
      "AEGP_DisposeStream 3",
      "AEGP_DisposeEffect",
      "ReleaseSuite AEGP PF Interface Suite 1",
      "ReleaseSuite AEGP Stream Suite 7",
      "ReleaseSuite AEGP Dynamic Stream Suite 2",
      "ReleaseSuite AEGP Effect Suite 2",
      "host_unlock_handle 4",
  };
  EXPECT_EQ(host.callLog(), expectedLog);

  // A 6×4 8-bit input with one distinct pixel, so the effect's copy to the output can be checked
  // at that spot.
  HostImage input(6, 4, DEPTH_8);
  input.view().at<Pixel8>(2, 1) = Pixel8{255, 1, 2, 3};
  FrameRequest request;
  request.input = &input;
  FrameResult frame = host.renderFrame(request);
  ASSERT_EQ(frame.error(), PF_Err_NONE);
  EXPECT_EQ(frame.output.view().at<Pixel8>(2, 1), (Pixel8{255, 1, 2, 3}));
  // With Keep Data at 0, the effect's deletion callback freed the pre-render data before
  // renderFrame returned.
  EXPECT_FALSE(frame.preRenderDataLeft);
  host.setValue(4, 1);  // Keep Data: no deletion callback
  EXPECT_TRUE(host.renderFrame(request).preRenderDataLeft);
  // Pre-render data still held is counted in preRenderDataHeld, yet it does not make the holdings
  // non-empty.
  Holdings h = host.outstanding();
  EXPECT_TRUE(h.empty()) << h.describe();
  EXPECT_EQ(h.preRenderDataHeld, 1);

  // The effect returns the text it was given as its message and holds nothing afterwards.
  const CommandResult echo = host.completelyGeneral("50% done");
  EXPECT_EQ(echo.message, "50% done");
  EXPECT_TRUE(host.outstanding().empty());
  // Asked to leak, the effect still reports no error, but it keeps a 16-byte handle. That handle
  // is the only holding left.
  EXPECT_EQ(host.completelyGeneral("leak").error, PF_Err_NONE);
  h = host.outstanding();
  EXPECT_EQ(h.handles, std::vector<std::string>{"handle of 16 bytes"});
  EXPECT_TRUE(h.suites.empty() && h.worlds.empty() && h.params.empty() && h.aegpRefs.empty() && h.misuses.empty())
      << h.describe();

  // finish clears the sequence and global data. The leaked handle is still reported afterwards.
  host.finish();
  EXPECT_EQ(host.sequenceData(), nullptr);
  EXPECT_EQ(host.globalData(), nullptr);
  EXPECT_EQ(host.outstanding().handles, std::vector<std::string>{"handle of 16 bytes"});
}

TEST(ModuleLoading, StartReportsTheFailingCommand) {
  ModuleFolder folder;
  folder.write(describe(standardProperties()));
  const auto module = PluginModule::load(folder.module());
  OfflineHost host(*module);
  host.recordCalls(true);
  // Taking away version 7 of the utility suite before start makes global set-up fail.
  host.makeSuiteUnavailable(AEGP_UTILITY_SUITE, 7);
  try {
    host.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "global set-up failed with error 516");
  }
  // After the failed set-up nothing is left outstanding.
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

}  // namespace
}  // namespace quiltora::offline
