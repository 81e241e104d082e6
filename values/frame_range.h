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

// The frames written back as a compact list, for a worker's share or a farm
// task's chunk: ascending runs as ranges ("1-10x3,-4,20,19,18", "2-60000x2"),
// so a share of a long sequence is a short argument.
std::string formatFrameList(const std::vector<int32_t>& frames);

}  // namespace quiltora::cli
