/*
 * Leaves plain words bare and wraps all others in single quotes so a POSIX shell reads them back
 * unchanged.
 */
#include "values/shell_word.h"

#include <algorithm>
#include <string_view>

namespace quiltora::cli {

bool plainWord(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=./,:@%").find(c) != std::string_view::npos;
  });
}

std::string shellWord(const std::string& word) {
  if (plainWord(word)) return word;
  std::string quoted = "'";
  for (const char c : word) {
    // For "it's", this yields 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

}  // namespace quiltora::cli
