// A word as a POSIX shell reads it back: the command lines the farm's batch
// script runs and the preview's Copy command gives.
#pragma once

#include <string>

namespace quiltora::cli {

// The word as it is when it holds nothing special to a shell, else in
// single quotes.
std::string shellWord(const std::string& word);

}  // namespace quiltora::cli
