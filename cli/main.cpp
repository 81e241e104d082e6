// quiltora: renders the effect through the offline host and the loaded module.
#include "cli/app.h"

int main(int argc, char** argv) { return quiltora::cli::run(argc, argv); }
