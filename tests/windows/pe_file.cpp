/*
 * Loads the whole module into memory and decodes it as the PE format lays it out: the MZ stub
 * points to the PE signature, then the file header, the optional header and its data directories,
 * then the section table. `Image` gives little-endian reads that throw PeError rather than run
 * past the end. Its `sections` must be filled before `at` can turn a relative virtual address into
 * a file offset, so `readPeFile` reads the section table before the export, import and resource
 * directories.
 */
#include "tests/windows/pe_file.h"

#include <fstream>
#include <iterator>

namespace quiltora::pe {

namespace {

class Image {
 public:
  explicit Image(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  uint16_t u16(size_t at) const {
    need(at, 2);
    return uint16_t(bytes_[at] | bytes_[at + 1] << 8);
  }
  uint32_t u32(size_t at) const {
    need(at, 4);
    return uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8 | uint32_t(bytes_[at + 2]) << 16 |
           uint32_t(bytes_[at + 3]) << 24;
  }
  std::vector<uint8_t> span(size_t at, size_t n) const {
    need(at, n);
    return {bytes_.begin() + long(at), bytes_.begin() + long(at + n)};
  }
  std::string cString(size_t at) const {
    std::string s;
    for (size_t i = at;; ++i) {
      need(i, 1);
      if (bytes_[i] == 0) return s;
      s += char(bytes_[i]);
    }
  }

  struct Section {
    uint32_t rva, size, fileOffset, fileSize;
  };
  std::vector<Section> sections;

  // A relative virtual address as an offset into the file.
  size_t at(uint32_t rva) const {
    for (const Section& s : sections) {
      // Either size may be the larger one. For a section at 0x1000 with fileOffset 0x400, address
      // 0x1300 maps to file offset 0x700 when 0x300 lies within fileSize; past fileSize, the
      // loader zero-fills and there are no file bytes.
      if (rva >= s.rva && rva - s.rva < std::max(s.size, s.fileSize)) {
        if (rva - s.rva >= s.fileSize) throw PeError("address " + std::to_string(rva) + " has no bytes in the file");
        return s.fileOffset + (rva - s.rva);
      }
    }
    throw PeError("address " + std::to_string(rva) + " lies in no section");
  }

 private:
  void need(size_t at, size_t n) const {
    // The subtraction form keeps `at + n` from overflowing.
    if (at > bytes_.size() || bytes_.size() - at < n) throw PeError("the file is truncated");
  }
  std::vector<uint8_t> bytes_;
};

std::string resourceId(const Image& image, size_t directory, uint32_t nameField) {
  // With the high bit set, the low bits are an offset from the resource root to a length-prefixed
  // UTF-16 string; each unit is cut to 7 bits.
  if ((nameField & 0x80000000u) == 0) return std::to_string(nameField);
  const size_t at = directory + (nameField & 0x7fffffffu);
  std::string s;
  const uint16_t length = image.u16(at);
  for (uint16_t i = 0; i < length; ++i) s += char(image.u16(at + 2 + 2 * size_t(i)) & 0x7f);
  return s;
}

// type -> name -> language -> data, the three levels every module uses.
void readResources(const Image& image, size_t root, PeFile& pe) {
  auto entries = [&](size_t dir, auto&& each) {
    // Named entries (count at 12) come before id entries (count at 14); the 8-byte entries start
    // at 16.
    const size_t count = size_t(image.u16(dir + 12)) + image.u16(dir + 14);
    for (size_t i = 0; i < count; ++i) each(image.u32(dir + 16 + 8 * i), image.u32(dir + 20 + 8 * i));
  };
  auto subdirectory = [&](uint32_t offset) {
    // Subdirectory offsets are relative to the resource root, not addresses.
    if ((offset & 0x80000000u) == 0) throw PeError("a resource directory entry is not a directory");
    return root + (offset & 0x7fffffffu);
  };
  entries(root, [&](uint32_t typeField, uint32_t typeOffset) {
    const size_t typeDir = subdirectory(typeOffset);
    entries(typeDir, [&](uint32_t nameField, uint32_t nameOffset) {
      const size_t nameDir = subdirectory(nameOffset);
      entries(nameDir, [&](uint32_t language, uint32_t dataOffset) {
        if (dataOffset & 0x80000000u) throw PeError("a resource has a fourth level");
        // A data entry holds the data's address at +0 and its size at +4; that address, unlike
        // directory offsets, goes through the sections.
        const size_t entry = root + dataOffset;
        Resource r{resourceId(image, root, typeField), resourceId(image, root, nameField), language, {}};
        r.data = image.span(image.at(image.u32(entry)), image.u32(entry + 4));
        pe.resources.push_back(std::move(r));
      });
    });
  });
}

}  // namespace

PeFile readPeFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw PeError(file.string() + ": cannot be opened");
  Image image(std::vector<uint8_t>{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()});
  PeFile pe;
  if (image.u16(0) != 0x5a4d) throw PeError(file.string() + ": not an executable (no MZ header)");
  // The offset of the PE header sits at 0x3c of the MZ header.
  const size_t header = image.u32(0x3c);
  if (image.u32(header) != 0x00004550) throw PeError(file.string() + ": no PE signature");
  pe.machine = image.u16(header + 4);
  const size_t sectionCount = image.u16(header + 6);
  const size_t optionalSize = image.u16(header + 20);
  // 0x2000 in the file characteristics is the DLL flag.
  pe.dll = (image.u16(header + 22) & 0x2000) != 0;
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const size_t optional = header + 24;
  const uint16_t magic = image.u16(optional);
  if (magic != 0x10b && magic != 0x20b) throw PeError(file.string() + ": unknown optional header");
  pe.pe32Plus = magic == 0x20b;
  // PE32+ widens the image base and the four stack and heap sizes, moving the directories from 96
  // to 112.
  const size_t directories = optional + (pe.pe32Plus ? 112 : 96);
  const size_t table = optional + optionalSize;
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t s = table + 40 * i;
    // Each 40-byte header holds virtual size at 8, address at 12, raw size at 16, raw offset at
    // 20.
    image.sections.push_back({image.u32(s + 12), image.u32(s + 8), image.u32(s + 20), image.u32(s + 16)});
  }
  auto directory = [&](int index) { return std::make_pair(image.u32(directories + 8 * size_t(index)),
                                                          image.u32(directories + 8 * size_t(index) + 4)); };

  if (const auto [rva, size] = directory(0); rva != 0 && size != 0) {
    const size_t exports = image.at(rva);
    // The name count is at 24 and the address of the name table at 32; each table slot holds the
    // address of a name.
    const uint32_t names = image.u32(exports + 24);
    const size_t nameTable = image.at(image.u32(exports + 32));
    for (uint32_t i = 0; i < names; ++i) pe.exports.push_back(image.cString(image.at(image.u32(nameTable + 4 * i))));
  }
  if (const auto [rva, size] = directory(1); rva != 0 && size != 0) {
    // Import descriptors are 20 bytes each with the DLL name's address at 12; the list ends at a
    // descriptor whose name field is zero.
    for (size_t d = image.at(rva);; d += 20) {
      const uint32_t name = image.u32(d + 12);
      if (name == 0) break;
      pe.imports.push_back(image.cString(image.at(name)));
    }
  }
  if (const auto [rva, size] = directory(2); rva != 0 && size != 0) readResources(image, image.at(rva), pe);
  return pe;
}

}  // namespace quiltora::pe
