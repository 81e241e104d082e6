// The two kinds of failure the command reports: a usage error (the command
// line or a preset asks for something that cannot be: exit status 2) and a
// failure while doing what was asked (a file, the module, the render: exit
// status 1). Both carry a one-line message fit to show as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace quiltora::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when Ctrl-C stopped the work; the command exits with status 130.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_INTERRUPTED = 130;

}  // namespace quiltora::cli
