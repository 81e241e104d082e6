#include "images/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "images/file_text.h"
#include "images/partial_file.h"
#include "values/errors.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void cannotWrite(const std::string& name, const std::string& why) {
  throw Failure("cannot write " + name + ": " + why);
}

}  // namespace

// Where the image goes: a symbolic link is written through, to the file it
// names; replacing the link with a file of our own would cut it.
fs::path writeTarget(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    const fs::path link = fs::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}


// An existing output the user may not write is not replaced either: writing
// it in place would be refused. Nor is anything but a regular file (a FIFO, a
// device, a socket): it would be replaced by a file, not written through.
void checkReplaceable(const fs::path& target, const std::string& name) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    cannotWrite(name, std::string("it is ") + specialKind(status) +
                          ", not a regular file (images are written to regular files only)");
  }
  if (fs::exists(target, ec) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    cannotWrite(name, std::string("the existing file may not be written (") + std::strerror(errno) + ")");
}

// Writes the encoded file and makes sure it is on the disk: every write and
// the flush to the device are checked, so a full disk is an error here and
// not a broken file later. An existing output's permissions carry over.
PartialWriter::PartialWriter(const PartialFile& partial, const fs::path& target, const std::string& name)
    : fd_(partial.fd()), name_(name) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd_, existing.st_mode & 07777) != 0)
    cannotWrite(name_, std::strerror(errno));
}

// Bytes are written a MiB at a time: the encoders hand them over in small
// pieces.
constexpr size_t WRITE_BYTES = size_t{1} << 20;

void PartialWriter::write(const unsigned char* data, size_t size) {
  if (held_.size() + size < WRITE_BYTES) {
    held_.insert(held_.end(), data, data + size);
    return;
  }
  drain();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannotWrite(name_, std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  written_ += size;
}

void PartialWriter::rewrite(uint64_t at, const unsigned char* data, size_t size) {
  if (at >= written_ && at - written_ + size <= held_.size()) {
    std::copy_n(data, size, held_.begin() + static_cast<ptrdiff_t>(at - written_));
    return;
  }
  drain();
  if (at + size > written_) cannotWrite(name_, "bytes not yet written cannot be written again");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannotWrite(name_, std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
}

void PartialWriter::drain() {
  size_t done = 0;
  while (done < held_.size()) {
    const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannotWrite(name_, std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  written_ += held_.size();
  held_.clear();
}

void PartialWriter::finish() {
  drain();
  if (::fsync(fd_) != 0) cannotWrite(name_, std::strerror(errno));
}

void writeFile(const PartialFile& partial, const std::vector<unsigned char>& bytes, const fs::path& target,
               const std::string& name) {
  PartialWriter out(partial, target, name);
  out.write(bytes.data(), bytes.size());
  out.finish();
}

// The folder's entry for the renamed file is made lasting too; a folder that
// cannot be flushed at all (EINVAL) has nothing to flush.
void syncFolder(const fs::path& folder, const std::string& name) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL) cannotWrite(name, std::string("the folder was not flushed: ") + std::strerror(error));
}

void writeWhole(const fs::path& file, const std::string& text) {
  const std::string name = file.string();
  const fs::path target = writeTarget(file);
  checkReplaceable(target, name);
  try {
    PartialFile partial(target, true);
    writeFile(partial, std::vector<unsigned char>(text.begin(), text.end()), target, name);
    partial.publish(target);
  } catch (const std::system_error& e) {
    cannotWrite(name, std::strerror(e.code().value()));
  }
  syncFolder(target.parent_path(), name);
}

}  // namespace quiltora::cli
