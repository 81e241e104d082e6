// quiltora-preview.so: the whole command, entered by quiltora for a command
// line whose subcommand is preview (cli/preview_apart.h).
#include "cli/app.h"
#include "cli/preview_apart.h"

extern "C" {

__attribute__((visibility("default"))) int quiltora_preview_interface(void) { return QUILTORA_PREVIEW_INTERFACE; }

__attribute__((visibility("default"))) int quiltora_preview_main(int argc, char** argv) {
  return quiltora::cli::run(argc, argv);
}
}
