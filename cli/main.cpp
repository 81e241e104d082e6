// quiltora: renders the effect through the offline host and the loaded module.
#include "cli/app.h"
#include "runs/interrupt.h"
#include "images/read_apart.h"

int main(int argc, char** argv) {
  // A run that the command started to read one image does that alone.
  if (const auto served = quiltora::cli::serveReadApart(argc, argv)) return *served;
  // Before anything can start a thread: threads inherit the block, and only
  // the thread that handles the stop signals takes them.
  quiltora::cli::blockStopSignals();
  return quiltora::cli::run(argc, argv);
}
