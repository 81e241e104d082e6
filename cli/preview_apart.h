// quiltora preview runs in quiltora-preview.so, a module of the command's own
// built beside it: the HTTP server's library and the TLS and compression
// libraries it brings are loaded only by the preview, so no other command
// pays for their start (about a third of a small command's start-up).
//
// The module holds a whole copy of the command; the only things that cross
// are the command line in and the exit status out (no C++ object, no
// exception), so the two copies never share state.
#pragma once

extern "C" {

// Raised whenever the call below changes.
#define QUILTORA_PREVIEW_INTERFACE 1

// QUILTORA_PREVIEW_INTERFACE of the module.
typedef int (*QuiltoraPreviewInterface)(void);
// The whole command, run inside the module for this command line (whose
// subcommand is preview): its exit status, errors already reported on stderr.
typedef int (*QuiltoraPreviewMain)(int argc, char** argv);
}

namespace quiltora::cli {

// The file name of the module, found beside quiltora or in an installed
// tree's lib/quiltora ($QUILTORA_PREVIEW_MODULE overrides).
inline constexpr const char* PREVIEW_MODULE = "quiltora-preview.so";

// Loads the module and runs the command line in it. Throws Failure when the
// module cannot be loaded or is not this build's.
int runPreviewApart(int argc, char** argv);

}  // namespace quiltora::cli
