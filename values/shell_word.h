// A word as a POSIX shell reads it back: the command lines the farm's batch
// script runs and the preview's Copy command gives.
#pragma once

#include <string>

namespace quiltora::cli {

// Whether a word holds nothing special to a shell nor to sbatch, so either
// reads it back as it stands: not empty, and only letters, digits and
// _-+=./,:@%.
bool plainWord(const std::string& word);

// The word as it is when it is plain, else in single quotes.
std::string shellWord(const std::string& word);

}  // namespace quiltora::cli
