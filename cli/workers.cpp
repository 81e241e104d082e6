// quiltora render --jobs N: worker processes forked from the command once it
// has loaded the image library and the module and set the controls' values,
// so none pays that start-up again. Each holds its own copy of the module's
// state (the module declares no thread safety), renders every N-th frame and
// reports the frames it finished on a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "cli/app.h"
#include "cli/errors.h"
#include "cli/progress.h"

namespace quiltora::cli {

namespace {

struct Worker {
  pid_t pid = -1;
  int out = -1;          // read end of its report pipe
  int go = -1;           // write end of the pipe that lets it start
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
    for (auto& w : workers) {
      // A worker not yet started sees its start pipe closed and ends.
      if (w.go >= 0) ::close(w.go);
      w.go = -1;
      if (w.pid > 0 && w.status < 0) ::kill(w.pid, SIGTERM);
    }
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

// In a forked worker: follows the parent, waits for its word to start (a
// byte on goFd; the pipe closed without it ends the worker quietly), reports
// on the report pipe and ends with the share's status, never returning into
// the parent's code.
[[noreturn]] void runWorker(pid_t parent, int goFd, int reportFd, const std::vector<int32_t>& share,
                            const std::function<int(const std::vector<int32_t>&)>& renderShare) {
  installInterruptHandler(true);
  followParent(parent);
  ::dup2(reportFd, STDOUT_FILENO);
  ::close(reportFd);
  char go = 0;
  ssize_t n = -1;
  while (!interruptRequested && (n = ::read(goFd, &go, 1)) < 0 && errno == EINTR) {
  }
  ::close(goFd);
  if (n != 1) ::_exit(interruptRequested ? interruptStatus() : 0);
  const int status = reportingErrors([&] { return renderShare(share); });
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int runWorkers(const std::vector<int32_t>& frames, int jobs, bool showProgress, const std::function<void()>& beforeStart,
               const std::function<int(const std::vector<int32_t>&)>& renderShare) {
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  const StopOnExit stopOnExit{workers};
  const pid_t parent = ::getpid();
  // Nothing buffered is written twice, by the parent and by a worker.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  for (int j = 0; j < jobs; ++j) {
    std::vector<int32_t> share;
    for (size_t i = static_cast<size_t>(j); i < frames.size(); i += static_cast<size_t>(jobs)) share.push_back(frames[i]);
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Failure(std::string("cannot start workers: ") + std::strerror(errno));
    if (::pipe2(go, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      throw Failure(std::string("cannot start workers: ") + std::strerror(err));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The other workers' pipes are the parent's.
      for (const Worker& w : workers) {
        if (w.out >= 0) ::close(w.out);
        if (w.go >= 0) ::close(w.go);
      }
      ::close(report[0]);
      ::close(go[1]);
      runWorker(parent, go[0], report[1], share, renderShare);
    }
    const int err = errno;
    ::close(report[1]);
    ::close(go[0]);
    if (pid < 0) {
      ::close(report[0]);
      ::close(go[1]);
      throw Failure(std::string("cannot start a worker: ") + std::strerror(err));
    }
    workers[static_cast<size_t>(j)].pid = pid;
    workers[static_cast<size_t>(j)].out = report[0];
    workers[static_cast<size_t>(j)].go = go[1];
  }
  // What beforeStart throws ends the workers before they start.
  beforeStart();
  for (Worker& w : workers) {
    const char go = 'g';
    if (::write(w.go, &go, 1) != 1) throw Failure(std::string("cannot start a worker: ") + std::strerror(errno));
    ::close(w.go);
    w.go = -1;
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
