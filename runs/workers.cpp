// quiltora render --jobs N: worker processes, each a fresh run of this very
// command (its executable, its arguments) told which frames are its share.
// A worker starts from nothing, loads the module and reads its images itself:
// it inherits no thread, lock or library state from the parent, whatever
// image codec or library the parent has touched. Each holds its own instance
// of the module (which declares no thread safety) and reports the frames it
// finished (and, with --keep-going, those it failed) on a pipe that is its
// standard output.
#include "runs/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>

#include "runs/interrupt.h"
#include "values/errors.h"
#include "values/frame_range.h"
#include "runs/progress.h"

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

int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Workers still running when the parent leaves early (an exception) are
// stopped and waited for: none outlives the command. A worker ends within its
// own stop deadline, so the wait is bounded.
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
      if (w.pid > 0) removeWorker(w.pid);
      if (w.out >= 0) ::close(w.out);
      w.out = -1;
    }
  }
};

// Starts this command again with the worker's options added; its standard
// output is the write end of the report pipe.
pid_t spawnWorker(const std::vector<std::string>& arguments, const std::vector<int32_t>& share, int reportFd) {
  std::vector<std::string> args = arguments;
  args.insert(args.end(), {"--worker-frames", formatFrameList(share), "--worker-of", std::to_string(::getpid())});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, reportFd, STDOUT_FILENO);
  // SIGINT and SIGTERM, by which this command stops its workers, are handled
  // again from scratch even when the command was started with them ignored
  // (a background job's SIGINT); SIGHUP stays ignored when it was (nohup),
  // as it is never passed on then. None is blocked.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int s : {SIGINT, SIGTERM, SIGALRM, SIGPIPE}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw Failure(std::string("cannot start a worker: ") + std::strerror(err));
  return pid;
}

}  // namespace

int runWorkers(const std::vector<int32_t>& frames, int jobs, bool showProgress,
               const std::vector<std::string>& arguments, bool keepGoing) {
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  const StopOnExit stopOnExit{workers};
  for (int j = 0; j < jobs; ++j) {
    if (interruptRequested) throw Interrupted();
    std::vector<int32_t> share;
    for (size_t i = static_cast<size_t>(j); i < frames.size(); i += static_cast<size_t>(jobs)) share.push_back(frames[i]);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Failure(std::string("cannot start workers: ") + std::strerror(errno));
    Worker& w = workers[static_cast<size_t>(j)];
    w.out = report[0];
    try {
      w.pid = spawnWorker(arguments, share, report[1]);
    } catch (...) {
      ::close(report[1]);
      throw;
    }
    ::close(report[1]);
    addWorker(w.pid);
    // A signal that came while this one was being started has not reached it.
    if (interruptRequested) ::kill(w.pid, SIGINT);
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  Progress progress(std::cerr, !showProgress ? Progress::Mode::OFF : terminal ? Progress::Mode::TERMINAL : Progress::Mode::LOG);
  int32_t done = 0;
  std::vector<int32_t> failedFrames;  // with --keep-going, as the workers report them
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
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 100);
    else ::usleep(20000);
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
            } else if (report.rfind("failed ", 0) == 0) {
              failedFrames.push_back(std::stoi(report.substr(7)));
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
        removeWorker(w.pid);
        w.status = exitStatus(status);
        --running;
        // A worker ended by a signal of its own (an image codec's abort() on
        // a damaged file, a crash) has said nothing: said here, once.
        if (WIFSIGNALED(status) && !stoppedStatus(w.status) && WTERMSIG(status) != SIGKILL && !failure) {
          std::cerr << "quiltora: error: a worker ended by signal " << WTERMSIG(status) << " ("
                    << strsignal(WTERMSIG(status))
                    << "); an image codec ends this way on a damaged file; its frames not written are missing\n";
          failure = EXIT_FAILED;
        }
        if (w.status != 0) {
          if (!failure && !stoppedStatus(w.status)) failure = w.status;
          // A worker that failed frames has rendered the rest of its share;
          // the others go on with theirs.
          if (!keepGoing || stoppedStatus(w.status)) stopOthers();
        }
      }
    }
  }
  progress.finish();
  if (interruptRequested) throw Interrupted();
  if (!failedFrames.empty()) {
    // Said of the whole sequence, in its order, as one process says it.
    std::unordered_map<int32_t, size_t> position;
    for (size_t i = 0; i < frames.size(); ++i) position.emplace(frames[i], i);
    std::sort(failedFrames.begin(), failedFrames.end(),
              [&](int32_t a, int32_t b) { return position[a] < position[b]; });
    std::cerr << failedFramesLine(failedFrames, frames.size());
  }
  if (failure) return failure;  // the worker has said why on stderr
  for (const auto& w : workers)
    if (stoppedStatus(w.status)) throw Interrupted();
  return 0;
}

}  // namespace quiltora::cli
