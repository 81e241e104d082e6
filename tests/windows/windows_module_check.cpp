// Checks a built Windows module as a Windows host would find it, without
// running it (scripts/test-windows.sh also loads and runs it under Wine):
//
//   windows_module_check --module Quiltora.dll --bits 32|64
//                        --disassembly Quiltora.dll.asm  [gtest options]
//
// The disassembly is `objdump -d -C -M intel` of the module before stripping,
// by which the module's floating point is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/description_bytes.h"
#include "tests/windows/pe_file.h"

namespace quiltora::pe {
namespace {

struct Options {
  std::string module, disassembly;
  int bits = 0;
};
Options options;

class WindowsModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pe_ = readPeFile(options.module); }
  static const PeFile& pe() { return pe_; }

 private:
  static inline PeFile pe_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

TEST_F(WindowsModule, IsADllForItsMachine) {
  EXPECT_TRUE(pe().dll);
  if (options.bits == 32) {
    EXPECT_EQ(pe().machine, 0x14c) << "not i386";
    EXPECT_FALSE(pe().pe32Plus) << "not PE32";
  } else {
    EXPECT_EQ(pe().machine, 0x8664) << "not x86-64";
    EXPECT_TRUE(pe().pe32Plus) << "not PE32+";
  }
}

// Undecorated: no leading underscore and no @-suffix of a 32-bit stdcall name.
TEST_F(WindowsModule, ExportsTheEntryPointAlone) {
  EXPECT_EQ(pe().exports, std::vector<std::string>{"EntryPointFunc"});
}

// Linked statically: only the system's own DLLs, nothing to ship beside it.
TEST_F(WindowsModule, ImportsOnlyTheSystemsDlls) {
  std::set<std::string> imports;
  for (const auto& name : pe().imports) imports.insert(lower(name));
  EXPECT_EQ(imports, (std::set<std::string>{"kernel32.dll", "msvcrt.dll"}));
}

TEST_F(WindowsModule, CarriesTheDescriptionForItsPointerSize) {
  std::vector<const Resource*> descriptions;
  for (const Resource& r : pe().resources)
    if (r.type == "PIPL") descriptions.push_back(&r);
  ASSERT_EQ(descriptions.size(), 1u) << "one description";
  EXPECT_EQ(descriptions[0]->name, "16000");
  EXPECT_EQ(descriptions[0]->language, 1033u);
  EXPECT_EQ(descriptions[0]->data,
            options.bits == 32 ? test_support::descriptionBytesWx86() : test_support::descriptionBytes8664());
}

TEST_F(WindowsModule, CarriesTheManifest) {
  const Resource* manifest = nullptr;
  for (const Resource& r : pe().resources)
    if (r.type == "24") manifest = &r;
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->name, "2") << "the manifest id of a DLL";
  const std::string text(manifest->data.begin(), manifest->data.end());
  EXPECT_NE(text.find(R"(level="asInvoker")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(uiAccess="false")"), std::string::npos) << text;
}

// Every depth must compute the same bits on every build. The module's own code
// computes in SSE2, never in x87 arithmetic (whose 80-bit registers round
// differently).
//
// The one platform difference left is the maths library: the engine's sin, cos
// and atan2 are the runtime's, on Windows x87 routines (fsin, fcos, fpatan)
// rather than the Linux library's. Measured against it over a million
// arguments in the engine's ranges, x87 atan2 differs in 0.08% of results by 1
// ulp, sin and cos in 0.15% to 0.18% (1 ulp, more in relative terms only where
// the result is near zero, as sin(pi)). The engine rounds every such value to
// 16.16 positions, 8/16-bit channels or float coverage before it reaches a
// pixel, so a 1-ulp double rarely survives: every example preset in every
// depth, and 80 random frames (polygons, layers, shadows at arbitrary angles),
// render byte-identical on both platforms (scripts/compare-platforms.sh).
// No other inexact runtime routine may come in: each would need the same
// measurement.
TEST_F(WindowsModule, FloatingPointIsSse2WithKnownRuntimeMaths) {
  std::ifstream in(options.disassembly);
  ASSERT_TRUE(in) << options.disassembly;
  const std::regex function(R"(^[0-9a-f]+ <(.*)>:$)");
  // x87 arithmetic. Loads and stores alone move values exactly: the 32-bit
  // calling convention returns a double in the x87 stack, so calls into the
  // runtime's maths end in an fstp.
  const std::regex x87(
      R"(^\s*[0-9a-f]+:\s+f(i?add|addp|i?subr?|subr?p|i?mul|mulp|i?divr?|divr?p|sqrt|sin|cos|sincos|ptan|patan|prem1?|rndint|scale|xtract|abs|chs|u?comi?p{0,2}|tst|xam|2xm1|yl2xp?1?)\s)");
  std::map<std::string, int> x87ByFunction;
  std::set<std::string> functions;
  std::string current;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, function)) {
      current = m[1];
      functions.insert(current);
    } else if (std::regex_search(line, x87)) {
      ++x87ByFunction[current];
    }
  }
  ASSERT_GT(functions.size(), 100u) << "the disassembly holds the module's functions";
  ASSERT_TRUE(functions.count("EntryPointFunc")) << "the disassembly has its symbols";
  for (const auto& [name, count] : x87ByFunction) {
    EXPECT_EQ(name.find("quiltora"), std::string::npos) << name << ": " << count << " x87 arithmetic instructions";
    EXPECT_NE(name, "EntryPointFunc") << count << " x87 arithmetic instructions";
  }
  for (const char* routine : {"tan", "atan", "asin", "acos", "exp", "exp2", "expm1", "log", "log2", "log10",
                              "log1p", "pow", "hypot", "cbrt", "sinh", "cosh", "tanh", "erf", "lgamma"}) {
    EXPECT_FALSE(functions.count(routine)) << "the runtime's " << routine << " is linked in";
  }
}

// An SSE instruction whose 16-byte memory operand must be 16-byte aligned
// (every one but the explicitly unaligned moves) is safe only where the
// alignment is the code's own: the stack, which the compiler realigns where
// it needs to (a 32-bit Windows host calls with 4-byte alignment), and
// constants at fixed addresses that are multiples of 16. Any other address
// comes from a pointer, whose alignment nobody promised: the 32-bit Windows
// heap gives 8-byte-aligned blocks. Returns the operand that relies on such
// alignment, or nothing.
std::optional<std::string> alignedOperandFromPointer(const std::string& line) {
  static const std::regex instruction(R"(^\s*[0-9a-f]+:\s+(v?)([a-z0-9]+)\s+(.*)$)");
  static const std::regex operand(R"(XMMWORD PTR (\S+?\]|ds:0x[0-9a-f]+)(?:,|\s|$))");
  static const std::regex target(R"(#\s*([0-9a-f]+))");
  static const std::set<std::string> unaligned = {"movups", "movupd", "movdqu", "lddqu", "maskmovdqu"};
  static const std::set<std::string> alignedVex = {"movaps", "movapd", "movdqa", "movntps", "movntpd", "movntdq",
                                                   "movntdqa"};
  std::smatch m;
  if (!std::regex_match(line, m, instruction)) return std::nullopt;
  const bool vex = m[1].length() > 0;
  const std::string mnemonic = m[2], operands = m[3];
  if (vex ? !alignedVex.count(mnemonic) : unaligned.count(mnemonic)) return std::nullopt;
  std::smatch o;
  if (!std::regex_search(operands, o, operand)) return std::nullopt;
  const std::string address = o[1];
  for (const char* stack : {"[esp", "[ebp", "[rsp", "[rbp"})
    if (address.rfind(stack, 0) == 0) return std::nullopt;
  std::smatch t;
  if (address.rfind("ds:0x", 0) == 0) {
    if (std::stoull(address.substr(5), nullptr, 16) % 16 == 0) return std::nullopt;
  } else if (address.rfind("[rip", 0) == 0 && std::regex_search(operands, t, target)) {
    if (std::stoull(t[1].str(), nullptr, 16) % 16 == 0) return std::nullopt;
  }
  return mnemonic + " " + address;
}

TEST(SseAlignment, OnlyTheStackAndAlignedConstantsAreTakenAsAligned) {
  struct Case {
    const char* line;
    bool relies;
  };
  const Case cases[] = {
      {"  6a4c1234:\tmovups XMMWORD PTR [eax],xmm0", false},
      {"  6a4c1234:\tmovdqu xmm1,XMMWORD PTR [ecx+edx*1+0x10]", false},
      {"  6a4c1234:\tmovaps XMMWORD PTR [esp+0x20],xmm0", false},
      {"  6a4c1234:\tpand   xmm0,XMMWORD PTR [ebp-0x48]", false},
      {"  6a4c1234:\tpand   xmm0,XMMWORD PTR ds:0x6a4d1a40", false},
      {"  6a4c1234:\tpxor   xmm0,xmm1", false},
      {"  6a4c1234:\tmovsd  xmm0,QWORD PTR [eax]", false},
      {"   388fb1b27:\tpand   xmm0,XMMWORD PTR [rip+0x42a31]        # 388ff4560 <x+0xd0>", false},
      {"   388fb1b27:\tmovaps xmm0,XMMWORD PTR [rsp+0x30]", false},
      {"   388fb1b27:\tvmulps xmm0,xmm1,XMMWORD PTR [rax]", false},
      {"  6a4c1234:\tmovaps xmm0,XMMWORD PTR [eax]", true},
      {"  6a4c1234:\tmovdqa XMMWORD PTR [edx+0x10],xmm3", true},
      {"  6a4c1234:\tmulps  xmm0,XMMWORD PTR [esi+ecx*4]", true},
      {"  6a4c1234:\tpand   xmm0,XMMWORD PTR ds:0x6a4d1a48", true},
      {"   388fb1b27:\tpand   xmm0,XMMWORD PTR [rip+0x42a31]        # 388ff4568 <x+0xd8>", true},
      {"   388fb1b27:\tmovntdq XMMWORD PTR [rcx],xmm0", true},
      {"   388fb1b27:\tvmovaps xmm0,XMMWORD PTR [rax]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(alignedOperandFromPointer(c.line).has_value(), c.relies) << c.line;
}

TEST_F(WindowsModule, SseCodeReliesOnNoAlignmentOfPointers) {
  std::ifstream in(options.disassembly);
  ASSERT_TRUE(in) << options.disassembly;
  const std::regex function(R"(^[0-9a-f]+ <(.*)>:$)");
  std::string current;
  std::smatch m;
  int sseOperands = 0;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, function)) {
      current = m[1];
      continue;
    }
    if (line.find("XMMWORD PTR") != std::string::npos) ++sseOperands;
    if (const auto operand = alignedOperandFromPointer(line))
      ADD_FAILURE() << current << ": " << *operand << " takes a pointer as 16-byte aligned (" << line << ")";
  }
  EXPECT_GT(sseOperands, 100) << "the disassembly holds the module's SSE code";
}

}  // namespace
}  // namespace quiltora::pe

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using quiltora::pe::options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--module") options.module = value;
    else if (flag == "--bits") options.bits = std::atoi(value.c_str());
    else if (flag == "--disassembly") options.disassembly = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (options.module.empty() || options.disassembly.empty() || (options.bits != 32 && options.bits != 64)) {
    std::fprintf(stderr, "usage: %s --module DLL --bits 32|64 --disassembly FILE\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
