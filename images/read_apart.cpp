#include "images/read_apart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "values/errors.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// The word that makes a run of the executable a reading process; not an
// option a user can give (no subcommand starts with it).
constexpr const char* READER_WORD = "--read-image-apart";

// A request, on the reader's standard input: "read AUTO_ORIENT THREADS
// LENGTH\n" and the file's name in LENGTH bytes. The reply, on its standard
// output: "image W H DEPTH X Y WARNINGS\n", a line per warning ("KIND
// TEXT\n") and the pixels' W*H*size bytes; or "failure TEXT\n" or
// "usage TEXT\n" (the error's one line).
bool writeAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// What the codecs print while they read is kept, not shown, up to this.
constexpr size_t MAX_KEPT_TEXT = 64 * 1024;

}  // namespace

struct ImageReader::Process {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string said;  // what the reader printed, the last MAX_KEPT_TEXT of it

  Process() {
    // Requests go over a socket, so writing to a reader that has died is an
    // error here (MSG_NOSIGNAL), not a SIGPIPE that would end this process.
    int in2[2], out2[2], err2[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in2) != 0) fail(errno);
    if (::pipe2(out2, O_CLOEXEC) != 0) {
      closeBoth(in2);
      fail(errno);
    }
    if (::pipe2(err2, O_CLOEXEC) != 0) {
      closeBoth(in2);
      closeBoth(out2);
      fail(errno);
    }
    std::vector<std::string> args = {"quiltora", READER_WORD};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in2[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out2[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err2[1], STDERR_FILENO);
    // Nothing blocked, and a reply nobody reads ends the reader. Signals
    // this process catches are at their defaults there; ignored ones stay so.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int failed = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in2[1]);
    ::close(out2[1]);
    ::close(err2[1]);
    in = in2[0];
    out = out2[0];
    err = err2[0];
    if (failed != 0) {
      pid = -1;
      closeAll();
      fail(failed);
    }
  }
  ~Process() {
    closeAll();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static void closeBoth(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void closeAll() {
    for (int* fd : {&in, &out, &err})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
  [[noreturn]] static void fail(int error) {
    throw Failure(std::string("cannot start an image reader: ") + std::strerror(error));
  }

  // Keeps what the reader printed.
  void drainSaid() {
    char buffer[4096];
    const ssize_t n = ::read(err, buffer, sizeof buffer);
    if (n > 0) {
      said.append(buffer, static_cast<size_t>(n));
      if (said.size() > MAX_KEPT_TEXT) said.erase(0, said.size() - MAX_KEPT_TEXT);
    } else if (n == 0 || errno != EINTR) {
      ::close(err);
      err = -1;
    }
  }

  bool send(const std::string& request) const {
    size_t done = 0;
    while (done < request.size()) {
      const ssize_t n = ::send(in, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads into `to` until `done` says enough, or the reader's output ends
  // (false). Asks `stop` between waits.
  bool receive(const std::function<bool()>& stop, const std::function<bool(const char*, size_t)>& take) {
    char buffer[1 << 16];
    while (true) {
      if (stop && stop()) throw Interrupted();
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      if (::poll(fds, err >= 0 ? 2 : 1, 100) < 0 && errno != EINTR) return false;
      if (err >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drainSaid();
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (take(buffer, static_cast<size_t>(n))) return true;
    }
  }
};

ImageReader::ImageReader() = default;
ImageReader::~ImageReader() = default;

Raster ImageReader::read(const fs::path& file, const ReadOptions& options, const std::function<bool()>& stop) {
  const std::string name = file.string();
  std::lock_guard lock(mutex_);
  if (!process_) process_ = std::make_unique<Process>();
  Process& p = *process_;
  const int threads = imageThreads();
  std::string request = "read ";
  request += options.autoOrient ? "1 " : "0 ";
  request += std::to_string(threads);
  request += " ";
  request += std::to_string(options.maxPixels);
  request += " ";
  request += std::to_string(name.size());
  request += "\n";
  request += name;

  std::string head;          // the reply's lines so far
  std::optional<ImageRead> read;
  std::string failure;
  bool usage = false;
  size_t warningsLeft = 0, pixelBytes = 0, pixelsIn = 0;
  bool headDone = false;
  // Takes the reply as it comes; true once it is whole.
  auto take = [&](const char* data, size_t size) {
    if (headDone && read) {
      const size_t n = std::min(size, pixelBytes - pixelsIn);
      std::memcpy(read->image.bytes.data() + pixelsIn, data, n);
      pixelsIn += n;
      return pixelsIn == pixelBytes;
    }
    head.append(data, size);
    size_t end;
    while (!headDone && (end = head.find('\n')) != std::string::npos) {
      const std::string line = head.substr(0, end);
      head.erase(0, end + 1);
      if (!read) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "failure" || kind == "usage") {
          usage = kind == "usage";
          failure = line.size() > kind.size() ? line.substr(kind.size() + 1) : "";
          return true;
        }
        int64_t width = 0, height = 0, x = 0, y = 0;
        int depth = 0;
        words >> width >> height >> depth >> x >> y >> warningsLeft;
        if (kind != "image" || !words || (depth != DEPTH_8 && depth != DEPTH_16 && depth != DEPTH_FLOAT))
          return true;  // not a reply: taken as the reader's end
        read.emplace();
        read->image = Raster::make(width, height, static_cast<PixelDepth>(depth), name);
        read->image.originX = static_cast<int32_t>(x);
        read->image.originY = static_cast<int32_t>(y);
        pixelBytes = static_cast<size_t>(read->image.rowBytes()) * static_cast<size_t>(read->image.height);
      } else {
        const size_t space = line.find(' ');
        read->warnings.push_back({static_cast<ImageWarning::Kind>(std::atoi(line.substr(0, space).c_str())),
                                  space == std::string::npos ? "" : line.substr(space + 1)});
        --warningsLeft;
      }
      if (read && warningsLeft == 0) headDone = true;
    }
    if (!headDone || head.empty()) return false;
    const std::string rest = std::move(head);
    head.clear();
    const size_t n = std::min(rest.size(), pixelBytes - pixelsIn);
    std::memcpy(read->image.bytes.data() + pixelsIn, rest.data(), n);
    pixelsIn += n;
    return pixelsIn == pixelBytes;
  };

  bool whole = false;
  try {
    whole = p.send(request) && p.receive(stop, take);
  } catch (...) {
    process_.reset();  // stopped: the reader is killed with what it was reading
    throw;
  }
  if (!whole || (failure.empty() && (!read || pixelsIn != pixelBytes))) {
    process_.reset();
    throw Failure("cannot read " + name + ": the image library gave up on it (the file is damaged)");
  }
  if (!failure.empty()) {
    if (usage) throw UsageError(failure);
    throw Failure(failure);
  }
  sayImageWarnings(read->warnings);
  return std::move(read->image);
}

std::optional<int> serveReadApart(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], READER_WORD) != 0) return std::nullopt;
  // A reader outlives nobody: it ends with the process that started it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;
  std::string pending;
  char buffer[4096];
  while (true) {
    // The request's line, then its file name.
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // no more requests
      pending.append(buffer, static_cast<size_t>(n));
    }
    std::istringstream words(pending.substr(0, end));
    pending.erase(0, end + 1);
    std::string kind;
    int autoOrient = 0, threads = 0;
    int64_t maxPixels = 0;
    size_t length = 0;
    if (!(words >> kind >> autoOrient >> threads >> maxPixels >> length) || kind != "read" || length > 65536) return 2;
    while (pending.size() < length) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 2;
      pending.append(buffer, static_cast<size_t>(n));
    }
    const std::string file = pending.substr(0, length);
    pending.erase(0, length);

    if (threads == 1) imagesOnOneThread();
    std::string reply;
    try {
      ReadOptions options;
      options.autoOrient = autoOrient != 0;
      options.maxPixels = maxPixels;
      const ImageRead read = readImageQuietly(file, options);
      const Raster& r = read.image;
      reply = "image " + std::to_string(r.width) + " " + std::to_string(r.height) + " " + std::to_string(r.depth) +
              " " + std::to_string(r.originX) + " " + std::to_string(r.originY) + " " +
              std::to_string(read.warnings.size()) + "\n";
      for (const ImageWarning& w : read.warnings) reply += std::to_string(w.kind) + " " + oneLine(w.text) + "\n";
      const size_t bytes = static_cast<size_t>(r.rowBytes()) * static_cast<size_t>(r.height);
      if (!writeAll(STDOUT_FILENO, reply.data(), reply.size()) || !writeAll(STDOUT_FILENO, r.bytes.data(), bytes))
        return 1;
      continue;
    } catch (const UsageError& e) {
      reply = "usage " + oneLine(e.what()) + "\n";
    } catch (const std::bad_alloc&) {
      reply = "failure cannot read " + oneLine(file) + ": out of memory\n";
    } catch (const std::exception& e) {
      reply = "failure " + oneLine(e.what()) + "\n";
    }
    if (!writeAll(STDOUT_FILENO, reply.data(), reply.size())) return 1;
  }
}

}  // namespace quiltora::cli
