// Loads a plug-in module with the system's own loader, as a host does, and
// checks what a host looks for first: the entry point by name, and the
// resource description, byte for byte against the file the build wrote.
//
//   module_loader MODULE DESCRIPTION
//
// Prints one line and exits 0 when both are found and the bytes agree;
// otherwise one line naming what failed, exit status 1. A module the loader
// refuses (built for the other pointer size) is reported with the loader's
// error code, 193 for an image of another machine. The line is what a script
// checks: a program that never ran prints nothing.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int BITS = int(sizeof(void*) * 8);

int fail(const char* what, const char* module) {
  std::fprintf(stderr, "%d-bit loader, %s: %s\n", BITS, module, what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: module_loader MODULE DESCRIPTION\n");
    return 2;
  }
  const char* path = argv[1];
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) return fail("cannot read the description file", argv[2]);
  const std::vector<unsigned char> expected{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

  // A refused module is reported by its error code, never in a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "%d-bit loader refused %s: error %lu%s\n", BITS, path, static_cast<unsigned long>(error),
                 error == ERROR_BAD_EXE_FORMAT ? " (not a module for this machine)" : "");
    return 1;
  }
  if (GetProcAddress(module, "EntryPointFunc") == nullptr) return fail("no EntryPointFunc", path);
  HRSRC resource = FindResourceExA(module, "PIPL", MAKEINTRESOURCEA(16000), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (resource == nullptr) return fail("no resource PIPL 16000 in language 1033", path);
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, resource)));
  if (data == nullptr) return fail("resource PIPL 16000 cannot be read", path);
  const std::vector<unsigned char> bytes(data, data + SizeofResource(module, resource));
  if (bytes != expected) {
    std::fprintf(stderr, "%d-bit loader, %s: resource PIPL 16000 (%zu bytes) differs from %s (%zu bytes)\n", BITS, path,
                 bytes.size(), argv[2], expected.size());
    return 1;
  }
  FreeLibrary(module);
  std::printf("%d-bit loader: %s loaded, EntryPointFunc found, resource PIPL 16000 (%zu bytes) identical to %s\n",
              BITS, path, bytes.size(), argv[2]);
  return 0;
}
