// Reading an effect's resource description and loading its module.
//
// The description is a little-endian list: a 16-bit list kind (1), a 32-bit
// list version (0), a 32-bit property count, then the properties, each a
// vendor code, a key, a property id, a data length and the data, padded with
// zeros to the next multiple of 4. Four-character codes are 32-bit integers.
//
// What this host accepts:
//   - required: kind (must be an effect), name, an entry point (wx86 or 8664),
//     the property-list version (major 2, any minor), the interface version
//     (major 12, any minor: the records of every 12.x effect are the ones this
//     host hands over), the two capability words and the match name;
//   - optional: category, version, information flags, the ae flags word;
//   - properties of other vendors or keys are skipped; a property given twice,
//     a length that does not fit its key or the list, or a string that runs
//     past its property is refused. Bytes after the last property are ignored.
// The entry point: on Windows the key of the build's pointer size only (wx86
// for 32-bit, 8664 for 64-bit); elsewhere the key of the build's pointer size
// when present, else the other one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "offline/plugin_module.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#if defined(__ELF__)
#include <elf.h>
#endif

namespace quiltora::offline {

namespace {

std::string codeText(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xff);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool has(size_t n) const { return pos_ <= bytes_.size() && bytes_.size() - pos_ >= n; }
  uint16_t u16() {
    need(2, "the list header");
    const uint16_t v = uint16_t(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t u32(const char* what) {
    need(4, what);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + size_t(i)];
    pos_ += 4;
    return v;
  }
  void need(size_t n, const std::string& what) const {
    if (!has(n)) throw HostError("the description is truncated in " + what);
  }
  size_t pos() const { return pos_; }
  void skip(size_t n) { pos_ += n; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

std::string pascalString(const uint8_t* data, uint32_t length, const std::string& key) {
  if (length < 1) throw HostError("the " + key + " property is empty");
  if (uint32_t{data[0]} + 1 > length) throw HostError("the string of the " + key + " property runs past its property");
  return std::string(reinterpret_cast<const char*>(data + 1), data[0]);
}

std::string cString(const uint8_t* data, uint32_t length, const std::string& key) {
  const void* end = std::memchr(data, 0, length);
  if (end == nullptr) throw HostError("the " + key + " property has no terminating zero");
  return std::string(reinterpret_cast<const char*>(data));
}

void needLength(uint32_t length, uint32_t expected, const std::string& key) {
  if (length != expected) {
    throw HostError("the " + key + " property has " + std::to_string(length) + " bytes, not " + std::to_string(expected));
  }
}

// The loader maps a module's segments from the file and trusts its headers: a
// file cut short or with headers that point past its end faults the process
// at load time (a bus error) rather than failing. So the file is checked to be
// a whole library of this build's kind first.
// The file's first `most` bytes (all of it by default).
std::vector<uint8_t> moduleBytes(const std::filesystem::path& path, size_t most = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes;
  char chunk[1 << 14];
  while (bytes.size() < most && in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, most - bytes.size())))
                                        .gcount() > 0)
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  if (in.bad()) throw HostError(path.string() + ": the module file cannot be read");
  return bytes;
}

// Whether [offset, offset + count * size) lies within a file of `fileSize` bytes.
bool within(uint64_t offset, uint64_t count, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && (size == 0 || count <= (fileSize - offset) / size);
}

#if defined(__ELF__)
#if UINTPTR_MAX > 0xFFFFFFFFu
using ElfHeader = Elf64_Ehdr;
using ElfSegment = Elf64_Phdr;
using ElfSection = Elf64_Shdr;
constexpr unsigned char OWN_CLASS = ELFCLASS64;
#else
using ElfHeader = Elf32_Ehdr;
using ElfSegment = Elf32_Phdr;
using ElfSection = Elf32_Shdr;
constexpr unsigned char OWN_CLASS = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char OWN_DATA = ELFDATA2LSB;
#else
constexpr unsigned char OWN_DATA = ELFDATA2MSB;
#endif

// The machine this program was built for, from its own headers.
uint16_t ownMachine() {
  const std::vector<uint8_t> self = moduleBytes("/proc/self/exe", sizeof(ElfHeader));
  if (self.size() < sizeof(ElfHeader)) return EM_NONE;
  ElfHeader h;
  std::memcpy(&h, self.data(), sizeof h);
  return h.e_machine;
}

std::string moduleFileProblem(const std::vector<uint8_t>& b) {
  if (b.size() < EI_NIDENT || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) return "not a shared library (no ELF header)";
  if (b[EI_CLASS] != OWN_CLASS)
    return std::string("a ") + (b[EI_CLASS] == ELFCLASS32 ? "32" : "64") + "-bit library; this program is " +
           (OWN_CLASS == ELFCLASS32 ? "32" : "64") + "-bit";
  if (b[EI_DATA] != OWN_DATA) return "a library of the other byte order";
  if (b.size() < sizeof(ElfHeader)) return "cut short or damaged (within its ELF header)";
  ElfHeader h;
  std::memcpy(&h, b.data(), sizeof h);
  if (h.e_type != ET_DYN) return "not a shared library (ELF type " + std::to_string(h.e_type) + ")";
  if (const uint16_t own = ownMachine(); own != EM_NONE && h.e_machine != own)
    return "built for another machine (ELF machine " + std::to_string(h.e_machine) + ", this program's is " +
           std::to_string(own) + ")";
  const uint64_t size = b.size();
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(ElfSegment) || !within(h.e_phoff, h.e_phnum, sizeof(ElfSegment), size))
    return "cut short or damaged (its program headers lie outside the file)";
  if (h.e_shnum != 0 &&
      (h.e_shentsize != sizeof(ElfSection) || !within(h.e_shoff, h.e_shnum, sizeof(ElfSection), size)))
    return "cut short or damaged (its section headers lie outside the file)";
  for (uint16_t i = 0; i < h.e_phnum; ++i) {
    ElfSegment s;
    std::memcpy(&s, b.data() + h.e_phoff + size_t{i} * sizeof s, sizeof s);
    if (s.p_type == PT_LOAD && !within(s.p_offset, s.p_filesz, 1, size))
      return "cut short or damaged (segment " + std::to_string(i + 1) + " runs to byte " +
             std::to_string(uint64_t{s.p_offset} + s.p_filesz) + ", the file has " + std::to_string(size) + ")";
  }
  return {};
}
#elif defined(_WIN32)
uint16_t le16At(const std::vector<uint8_t>& b, size_t at) { return at + 2 <= b.size() ? le16(b.data() + at) : 0; }
uint32_t le32At(const std::vector<uint8_t>& b, size_t at) { return at + 4 <= b.size() ? le32(b.data() + at) : 0; }

std::string moduleFileProblem(const std::vector<uint8_t>& b) {
  if (b.size() < 2 || b[0] != 'M' || b[1] != 'Z') return "not a DLL (no MZ header)";
  if (b.size() < 64) return "cut short or damaged (within its DOS header)";
  const uint32_t pe = le32At(b, 0x3C);
  if (!within(pe, 1, 24, b.size()) || std::memcmp(b.data() + pe, "PE\0\0", 4) != 0)
    return "cut short or damaged (no PE header within the file)";
  constexpr uint16_t OWN_MACHINE = sizeof(void*) == 8 ? 0x8664 : 0x014C;
  const uint16_t machine = le16At(b, pe + 4);
  if (machine != OWN_MACHINE) return "built for another machine (PE machine " + std::to_string(machine) + ")";
  const uint16_t sections = le16At(b, pe + 6);
  const uint16_t optional = le16At(b, pe + 20);
  if (!(le16At(b, pe + 22) & 0x2000)) return "not a DLL";
  const uint64_t table = uint64_t{pe} + 24 + optional;
  if (!within(table, sections, 40, b.size())) return "cut short or damaged (its section table lies outside the file)";
  for (uint16_t i = 0; i < sections; ++i) {
    const size_t at = static_cast<size_t>(table) + size_t{i} * 40;
    const uint32_t rawSize = le32At(b, at + 16), rawOffset = le32At(b, at + 20);
    if (rawSize != 0 && !within(rawOffset, rawSize, 1, b.size()))
      return "cut short or damaged (section " + std::to_string(i + 1) + " runs past the end of the file)";
  }
  return {};
}
#else
std::string moduleFileProblem(const std::vector<uint8_t>&) { return {}; }
#endif

}  // namespace

PluginDescription parsePluginDescription(const std::vector<uint8_t>& bytes) {
  Reader in(bytes);
  const uint16_t listKind = in.u16();
  if (listKind != pipl::LIST_KIND) throw HostError("the description's list kind is " + std::to_string(listKind) + ", not 1");
  const uint32_t listVersion = in.u32("the list header");
  if (listVersion != pipl::LIST_VERSION) throw HostError("the description's list version is " + std::to_string(listVersion) + ", not 0");
  const uint32_t count = in.u32("the list header");

  std::map<uint32_t, std::pair<size_t, uint32_t>> found;  // key -> (offset, length)
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where = "property " + std::to_string(i + 1) + " of " + std::to_string(count);
    const uint32_t vendor = in.u32(where.c_str());
    const uint32_t key = in.u32(where.c_str());
    in.u32(where.c_str());  // property id: 0, not consulted
    const uint32_t length = in.u32(where.c_str());
    const size_t padded = (size_t{length} + 3) & ~size_t{3};
    if (!in.has(length)) throw HostError("the description is truncated in the data of " + where + " (" + codeText(key) + ")");
    const size_t offset = in.pos();
    in.skip(in.has(padded) ? padded : length);  // the last property's padding may be missing
    if (vendor != pipl::VENDOR) continue;
    if (!found.emplace(key, std::make_pair(offset, length)).second) {
      throw HostError("the " + codeText(key) + " property is given twice");
    }
  }

  auto property = [&](uint32_t key) -> std::optional<std::pair<const uint8_t*, uint32_t>> {
    const auto it = found.find(key);
    if (it == found.end()) return std::nullopt;
    return std::make_pair(bytes.data() + it->second.first, it->second.second);
  };
  auto required = [&](uint32_t key) {
    const auto p = property(key);
    if (!p) throw HostError("the description has no " + codeText(key) + " property");
    return *p;
  };

  PluginDescription d;
  const auto kind = required(pipl::KEY_KIND);
  needLength(kind.second, 4, "kind");
  d.kind = le32(kind.first);
  if (d.kind != pipl::KIND_EFFECT) throw HostError("the module is of kind " + codeText(d.kind) + ", not an effect (eFKT)");

  const auto name = required(pipl::KEY_NAME);
  d.name = pascalString(name.first, name.second, "name");
  if (const auto category = property(pipl::KEY_CATEGORY)) d.category = pascalString(category->first, category->second, "catg");

  constexpr uint32_t OWN_KEY = sizeof(void*) == 8 ? pipl::KEY_ENTRY_X64 : pipl::KEY_ENTRY_X86;
  constexpr uint32_t OTHER_KEY = sizeof(void*) == 8 ? pipl::KEY_ENTRY_X86 : pipl::KEY_ENTRY_X64;
  auto entry = property(OWN_KEY);
  uint32_t entryKey = OWN_KEY;
#ifndef _WIN32
  if (!entry) {
    entry = property(OTHER_KEY);
    entryKey = OTHER_KEY;
  }
#else
  (void)OTHER_KEY;
#endif
  if (!entry) throw HostError("the description names no entry point (" + codeText(OWN_KEY) + ")");
  d.entryPoint = cString(entry->first, entry->second, codeText(entryKey));
  if (d.entryPoint.empty()) throw HostError("the description's entry point name is empty");

  const auto pvr = required(pipl::KEY_PIPL_VERSION);
  needLength(pvr.second, 4, "ePVR");
  d.piplVersionMajor = le16(pvr.first);
  d.piplVersionMinor = le16(pvr.first + 2);
  if (d.piplVersionMajor != pipl::PIPL_VERSION_MAJOR) {
    throw HostError("the description's property-list version is " + std::to_string(d.piplVersionMajor) + "." +
                    std::to_string(d.piplVersionMinor) + "; this host reads 2.x");
  }
  const auto svr = required(pipl::KEY_INTERFACE_VERSION);
  needLength(svr.second, 4, "eSVR");
  d.interfaceVersionMajor = le16(svr.first);
  d.interfaceVersionMinor = le16(svr.first + 2);
  if (d.interfaceVersionMajor != pipl::INTERFACE_VERSION_MAJOR) {
    throw HostError("the effect's interface version is " + std::to_string(d.interfaceVersionMajor) + "." +
                    std::to_string(d.interfaceVersionMinor) + "; this host offers 12.x");
  }
  if (const auto version = property(pipl::KEY_VERSION)) {
    needLength(version->second, 4, "eVER");
    d.version = le32(version->first);
  }
  if (const auto info = property(pipl::KEY_INFO_FLAGS)) {
    if (info->second != 2 && info->second != 4) needLength(info->second, 2, "eINF");
    d.infoFlags = le16(info->first);
  }
  const auto glo = required(pipl::KEY_OUT_FLAGS);
  needLength(glo.second, 4, "eGLO");
  d.outFlags = static_cast<int32_t>(le32(glo.first));
  const auto gl2 = required(pipl::KEY_OUT_FLAGS2);
  needLength(gl2.second, 4, "eGL2");
  d.outFlags2 = static_cast<int32_t>(le32(gl2.first));
  const auto match = required(pipl::KEY_MATCH_NAME);
  d.matchName = pascalString(match.first, match.second, "eMNA");
  if (const auto ae = property(pipl::KEY_AE_FLAGS)) {
    needLength(ae->second, 4, "aeFL");
    d.aeFlags = le32(ae->first);
  }
  return d;
}

struct PluginModule::State {
  std::filesystem::path path;
  PluginDescription description;
  PF_EntryPointFunc entry = nullptr;
#ifdef _WIN32
  HMODULE module = nullptr;
  ~State() {
    if (module) FreeLibrary(module);
  }
#else
  void* module = nullptr;
  ~State() {
    if (module) dlclose(module);
  }
#endif
};

std::unique_ptr<PluginModule> PluginModule::load(const std::filesystem::path& givenPath) {
  // A bare name is a file in the current folder, as it is to the user: the
  // loader would look it up on the library search path instead, and could
  // load another module than the one whose description is read beside it.
  std::error_code absoluteError;
  const std::filesystem::path modulePath = std::filesystem::absolute(givenPath, absoluteError);
  if (absoluteError) throw HostError(givenPath.string() + ": " + absoluteError.message());
  auto state = std::make_unique<State>();
  state->path = modulePath;
  const std::string file = modulePath.string();
  // Said first, so a mistyped path is not reported as a missing description.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modulePath, ec)) {
    throw HostError(file + (std::filesystem::exists(modulePath, ec) ? ": not a module file" : ": no such file"));
  }
  if (const std::string problem = moduleFileProblem(moduleBytes(modulePath)); !problem.empty())
    throw HostError(file + ": not a whole module of this program's kind: " + problem);
#ifdef _WIN32
  state->module = LoadLibraryW(modulePath.wstring().c_str());
  if (!state->module) throw HostError(file + ": cannot load the module (error " + std::to_string(GetLastError()) + ")");
  HRSRC resource = FindResourceA(state->module, MAKEINTRESOURCEA(pipl::RESOURCE_ID), pipl::RESOURCE_TYPE);
  if (!resource) throw HostError(file + ": the module carries no resource description");
  HGLOBAL loaded = LoadResource(state->module, resource);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(state->module, resource);
  if (!data) throw HostError(file + ": the resource description cannot be read");
  const auto* first = static_cast<const uint8_t*>(data);
  const std::vector<uint8_t> bytes(first, first + size);
  try {
    state->description = parsePluginDescription(bytes);
  } catch (const HostError& e) {
    throw HostError(file + ": " + e.what());
  }
  state->entry = reinterpret_cast<PF_EntryPointFunc>(
      reinterpret_cast<void*>(GetProcAddress(state->module, state->description.entryPoint.c_str())));
#else
  std::filesystem::path descriptionPath = modulePath;
  descriptionPath.replace_extension(pipl::DESCRIPTION_FILE_EXTENSION);
  const std::string descriptionFile = descriptionPath.string();
  std::ifstream stream(descriptionPath, std::ios::binary);
  if (!stream) throw HostError(descriptionFile + ": the module's resource description cannot be opened");
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  if (stream.bad()) throw HostError(descriptionFile + ": the resource description cannot be read");
  try {
    state->description = parsePluginDescription(bytes);
  } catch (const HostError& e) {
    throw HostError(descriptionFile + ": " + e.what());
  }
  state->module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!state->module) {
    const char* why = dlerror();
    throw HostError(file + ": cannot load the module: " + (why ? why : "unknown reason"));
  }
  dlerror();
  void* symbol = dlsym(state->module, state->description.entryPoint.c_str());
  // A function pointer from dlsym's object pointer: the platform guarantees it.
  std::memcpy(&state->entry, &symbol, sizeof symbol);
#endif
  if (!state->entry) {
    throw HostError(file + ": the module has no entry point named \"" + state->description.entryPoint + "\"");
  }
  std::unique_ptr<PluginModule> module(new PluginModule());
  module->state_ = std::move(state);
  return module;
}

PluginModule::~PluginModule() = default;
const PluginDescription& PluginModule::description() const { return state_->description; }
PF_EntryPointFunc PluginModule::entryPoint() const { return state_->entry; }
const std::filesystem::path& PluginModule::path() const { return state_->path; }

}  // namespace quiltora::offline
