#include "images/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "images/pending_file.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// The suffix of this process's own partial name. Built by appending: GCC 12
// at -O3 warns falsely of "-" + std::to_string(...).
std::string ownSuffix() {
  std::string suffix = "-";
  suffix += std::to_string(::getpid());
  return suffix;
}

constexpr size_t MAX_NAME = 255;
constexpr std::string_view MARK = ".quiltora-partial";

// The partial name with an optional word after the mark ("-PID").
fs::path partialNameWith(const fs::path& target, const std::string& extra) {
  const std::string tail = std::string(MARK) + extra + target.extension().string();
  std::string stem = target.stem().string();
  const size_t room = MAX_NAME > tail.size() + 1 ? MAX_NAME - tail.size() - 1 : 0;
  if (stem.size() > room) stem.resize(room);
  return target.parent_path() / ("." + stem + tail);
}

// Asks for the lock a writer holds for as long as it writes. Open file
// description locks belong to this open file, not to the process, so nothing
// else this process opens or closes on the same file lets go of it.
enum class Lock { TAKEN, HELD_ELSEWHERE, UNSUPPORTED };
Lock lockWhole(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Lock::TAKEN;
  return errno == EAGAIN || errno == EACCES ? Lock::HELD_ELSEWHERE : Lock::UNSUPPORTED;
}

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

bool unnamedAllowed() {
  const char* named = std::getenv("QUILTORA_TEST_NAMED_PARTIAL_FILES");
  return named == nullptr || std::string(named) != "1";
}

// Removes the file at `path` when it is a regular file no writer holds.
bool removeIfAbandoned(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool removed = false;
  // A file system without locks cannot show a living writer; on a farm each
  // frame has one task, so the file is one a killed task left.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockWhole(fd) != Lock::HELD_ELSEWHERE)
    removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  ::close(fd);
  return removed;
}

}  // namespace

fs::path partialName(const fs::path& target) { return partialNameWith(target, ""); }

bool isPartialName(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(MARK);
  if (mark == std::string::npos || mark == 0) return false;
  size_t at = mark + MARK.size();
  if (at < name.size() && name[at] == '-') {
    const size_t digits = ++at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digits) return false;
  }
  // Then the output's extension, if it has one: no further dot.
  return at == name.size() || (name[at] == '.' && name.find('.', at + 1) == std::string::npos);
}

bool removeAbandonedPartial(const fs::path& target) { return removeIfAbandoned(partialName(target)); }

PartialFile::PartialFile(const fs::path& target, bool allowUnnamed) {
  path_ = partialName(target);
  if (allowUnnamed && unnamedAllowed()) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
      lockWhole(fd_);
      return;
    }
  }
  // The partial name, or when a living writer holds it, one of this process's
  // own. Either is made anew (O_EXCL), never opened as found: a link planted
  // under it (a symbolic one, or a hard one to another file) is never written
  // through. One a killed writer left is removed first; anything else under
  // the name (a link, a file another writer holds) is left as it is.
  for (const fs::path& name : {path_, partialNameWith(target, ownSuffix())}) {
    const auto create = [&] {
      return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    };
    int fd = create();
    int error = errno;
    if (fd < 0 && error == EEXIST && removeIfAbandoned(name)) {
      fd = create();
      error = errno;
    }
    if (fd < 0) {
      if (error == EEXIST) continue;
      fail(error);
    }
    lockWhole(fd);
    fd_ = fd;
    path_ = name;
    pending_ = std::make_unique<PendingFile>(path_);
    return;
  }
  fail(EBUSY);
}

PartialFile::~PartialFile() {
  if (!published_ && pending_) ::unlink(path_.c_str());
  pending_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void PartialFile::publish(const fs::path& target) {
  if (unnamed_ && !pending_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // A new output takes its name straight from the unnamed file: there is
    // no instant at which a partial name shows. Only an output that is
    // replaced goes through the partial name, renamed over it. Either way a
    // partial file a killed writer of this output left goes.
    removeIfAbandoned(path_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      published_ = true;
      return;
    }
    if (errno != EEXIST) fail(errno);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) fail(errno);
      // A living writer of the same output holds the partial name.
      path_ = partialNameWith(target, ownSuffix());
      removeIfAbandoned(path_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) fail(errno);
    }
    pending_ = std::make_unique<PendingFile>(path_);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) fail(errno);
  published_ = true;
  pending_.reset();
}

}  // namespace quiltora::cli
