// quiltora render --jobs N: worker processes of this same executable, each
// loading its own instance of the module (it declares no thread safety), each
// rendering every N-th frame and reporting the frames it finished.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "cli/app.h"
#include "cli/errors.h"
#include "cli/frame_range.h"
#include "cli/progress.h"

extern char** environ;

namespace quiltora::cli {

namespace {

struct Worker {
  pid_t pid = -1;
  int out = -1;          // read end of its report pipe
  std::string pending;   // a report line not yet complete
  int status = -1;       // exit status once it has ended
};

// A worker that ended by a stop signal, or said it was stopped.
bool stoppedStatus(int status) {
  return status == 128 + SIGINT || status == 128 + SIGTERM || status == 128 + SIGHUP;
}

// Workers still running when the parent leaves early (an exception) are
// stopped and waited for: none outlives the command.
struct StopOnExit {
  std::vector<Worker>& workers;
  ~StopOnExit() {
    for (auto& w : workers)
      if (w.pid > 0 && w.status < 0) ::kill(w.pid, SIGTERM);
    for (auto& w : workers) {
      if (w.pid > 0 && w.status < 0) {
        while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        w.status = 0;
      }
      if (w.out >= 0) ::close(w.out);
      w.out = -1;
    }
  }
};

}  // namespace

int runWorkers(const std::vector<std::string>& arguments, const std::vector<int32_t>& frames, int jobs,
               bool showProgress) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) throw Failure("cannot start workers: the executable's own path is unknown (" + ec.message() + ")");

  std::vector<Worker> workers(static_cast<size_t>(jobs));
  const StopOnExit stopOnExit{workers};
  const std::string parent = std::to_string(::getpid());
  for (int j = 0; j < jobs; ++j) {
    std::vector<int32_t> share;
    for (size_t i = static_cast<size_t>(j); i < frames.size(); i += static_cast<size_t>(jobs)) share.push_back(frames[i]);
    // Later options win, so the worker's own settings go last.
    std::vector<std::string> args{self};
    args.insert(args.end(), arguments.begin(), arguments.end());
    for (const char* extra : {"--jobs", "1", "--quiet", "--worker-report", "--worker-parent"}) args.emplace_back(extra);
    args.push_back(parent);
    args.emplace_back("--worker-frames");
    args.push_back(formatFrameList(share));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw Failure(std::string("cannot start workers: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (err != 0) {
      ::close(pipeFds[0]);
      throw Failure(std::string("cannot start a worker: ") + std::strerror(err));
    }
    workers[static_cast<size_t>(j)].pid = pid;
    workers[static_cast<size_t>(j)].out = pipeFds[0];
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  Progress progress(std::cerr, !showProgress ? Progress::Mode::OFF : terminal ? Progress::Mode::TERMINAL : Progress::Mode::LOG);
  int32_t done = 0;
  bool stopping = false;
  int failure = 0;
  auto stopOthers = [&] {
    if (stopping) return;
    stopping = true;
    for (auto& w : workers)
      if (w.status < 0) ::kill(w.pid, SIGINT);
  };

  size_t running = workers.size();
  while (running > 0) {
    std::vector<pollfd> fds;
    for (auto& w : workers)
      if (w.out >= 0) fds.push_back({w.out, POLLIN, 0});
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 200);
    else ::usleep(50000);
    if (interruptRequested) stopOthers();
    // Only pipes with something to say are read: a read on a busy worker's
    // pipe would block, and another worker's failure would wait for it.
    auto readable = [&](int fd) {
      for (const pollfd& p : fds)
        if (p.fd == fd) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      return false;
    };
    for (auto& w : workers) {
      if (w.out >= 0 && readable(w.out)) {
        char buffer[256];
        const ssize_t n = ::read(w.out, buffer, sizeof buffer);
        if (n > 0) {
          w.pending.append(buffer, static_cast<size_t>(n));
          size_t line;
          while ((line = w.pending.find('\n')) != std::string::npos) {
            const std::string report = w.pending.substr(0, line);
            w.pending.erase(0, line + 1);
            if (report.rfind("done ", 0) == 0) {
              ++done;
              progress.finished(std::stoi(report.substr(5)), done, static_cast<int32_t>(frames.size()));
            }
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(w.out);
          w.out = -1;
        }
      }
      if (w.status < 0 && w.out < 0) {
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        w.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        --running;
        if (w.status != 0) {
          if (!failure && !stoppedStatus(w.status)) failure = w.status;
          stopOthers();
        }
      }
    }
  }
  progress.finish();
  if (interruptRequested) throw Interrupted();
  if (failure) return failure;  // the worker has said why on stderr
  for (const auto& w : workers)
    if (stoppedStatus(w.status)) throw Interrupted();
  return 0;
}

}  // namespace quiltora::cli
