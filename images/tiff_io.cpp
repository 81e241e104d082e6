/*
 * Opens a TIFF through libtiff's client interface with handlers set for that one open, so each
 * file's complaints land in its own TiffSaid and none reach handlers of the process.
 */
#include "images/tiff_io.h"

#include <cstdarg>
#include <cstdio>

namespace quiltora::cli {

namespace {

int keepError(TIFF*, void* user, const char*, const char* format, va_list args) {
  TiffSaid& said = *static_cast<TiffSaid*>(user);
  // Only the first error is kept; later ones are not even formatted.
  if (!said.any) {
    char text[512];
    // A longer message is cut to 511 characters.
    std::vsnprintf(text, sizeof text, format, args);
    said.text = text;
    for (char& c : said.text)
      if (c == '\n' || c == '\r') c = ' ';
    said.any = true;
  }
  return 1;  // handled: nothing goes on to a handler of the process
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The caller owns the descriptor, so closing does nothing; mapping reports failure, so libtiff
// always reads through the read procedure.
int closeNothing(thandle_t) { return 0; }
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

TiffHandle openTiff(const std::string& name, const char* mode, void* handle, TIFFReadWriteProc read,
                    TIFFReadWriteProc write, TIFFSeekProc seek, TIFFSizeProc size, TiffSaid& said) {
  const std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    // Reported as though libtiff had complained, so callers handle both cases alike.
    said = {true, "out of memory"};
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepError, &said);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, nullptr);
  return TiffHandle(TIFFClientOpenExt(name.c_str(), mode, handle, read, write, seek, closeNothing, size, mapNothing,
                                      unmapNothing, options.get()));
}

}  // namespace quiltora::cli
