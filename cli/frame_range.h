// Frame lists as a frame-range field writes them: "12", "1-100", "1-100x2"
// (every second frame), "100-1" (backwards) and comma-separated lists of
// those ("1,5,9", "1-10,20-30x5").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quiltora::cli {

// The frames in the order written. Throws UsageError naming the bad part.
std::vector<int32_t> parseFrameList(std::string_view text);

// The frames written back as a list ("1,5,9"), for handing to a worker.
std::string formatFrameList(const std::vector<int32_t>& frames);

}  // namespace quiltora::cli
