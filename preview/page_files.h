// The page's files (HTML, CSS, JavaScript), built into the command from
// preview/page, so the page works with no network and nothing beside the binary.
#pragma once

#include <string_view>
#include <vector>

namespace quiltora::preview {

struct PageFile {
  std::string_view name;  // "index.html"
  std::string_view bytes;
};

const std::vector<PageFile>& pageFiles();

}  // namespace quiltora::preview
