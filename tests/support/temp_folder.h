// A fresh, empty folder for one test, removed with all it holds when the
// test is done. Its name carries the process id and a count, so test programs
// running side by side never share one.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quiltora::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& tag) {
    static int count = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quiltora-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;  // a test that failed midway may leave files open on Windows
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quiltora::testing
