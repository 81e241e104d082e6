// Polling the user's stop in the loops that sample the host per pixel.
#pragma once

#include <cstdint>

#include "engine/numeric.h"
#include "engine/render_services.h"

namespace quiltora {

// The host's abort check, asked while sampling by the work done (samples
// taken) rather than by cells or rows: a frame of tiny tiles has millions of
// cells, a wide shadow tens of thousands of samples in one cell, and a large
// Layer tile millions of samples; either way an interruption is seen within a
// few milliseconds. Once the user's stop has
// been seen (from this check, or as the host's interrupt code from any of its
// operations) the remaining stamping of the frame is abandoned, as the host
// throws the frame away; other errors leave the loops running as before.
class AbortPoll {
 public:
  static constexpr int64_t SAMPLES_PER_CHECK = int64_t{1} << 18;

  bool interrupted(ErrorCode error) {
    if (error == ERR_INTERRUPT_CANCEL) interrupted_ = true;
    return interrupted_;
  }
  // Counts samples taken; asks the host when a check is due and no error is
  // pending. A nonzero answer becomes the error state and stops the stamping.
  void afterSamples(int64_t samples, RenderServices& services, ErrorCode& error) {
    since_ += samples;
    if (since_ < SAMPLES_PER_CHECK || error != ERR_NONE) return;
    since_ = 0;
    error = services.checkAbort();
    interrupted_ = error != ERR_NONE;
  }

 private:
  int64_t since_ = 0;
  bool interrupted_ = false;
};

}  // namespace quiltora
