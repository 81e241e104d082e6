// quiltora render --jobs N: the frames rendered in worker processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quiltora::cli {

// Renders the frames in `jobs` worker processes, each a fresh run of this
// command's executable with `arguments` (the command line, program first)
// and its share of the frames (every jobs-th), ending with the
// status it returns. A worker follows its parent: it stops when the parent
// ends and writes nothing after. Each says "done N" on its standard output, a
// pipe the parent reads to show the frames finished; its errors it reports
// itself, on the standard error they share.
// With keepGoing a worker's failure does not stop the others (each has
// logged its failed frames).
int runWorkers(const std::vector<int32_t>& frames, int jobs, bool showProgress,
               const std::vector<std::string>& arguments, bool keepGoing = false);

}  // namespace quiltora::cli
