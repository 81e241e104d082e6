// The exception every part of the offline host throws.
#pragma once

#include <stdexcept>

namespace quiltora::offline {

// A failure of the host itself or of what it was asked to do (a module that
// cannot be loaded, a value outside its control's range): the message names
// the problem and is fit to show a user as it stands.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quiltora::offline
