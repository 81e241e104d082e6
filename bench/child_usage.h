// Running a program as a child process and reading what it cost: CPU time
// (user + system) and peak memory (maximum resident set) from the kernel's
// account of the child (wait4), for the command benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quiltora::bench {

struct ChildUsage {
  double cpuSeconds = 0;  // user + system
  double peakMiB = 0;     // maximum resident set
};

// A scratch folder of the benchmark's own, removed when the program ends,
// whether it finishes or a child fails.
inline std::filesystem::path scratchFolder(const std::string& name) {
  static std::filesystem::path folder;
  folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Runs argv (argv[0] a path) with its output and errors sent to /dev/null and
// waits for it; a child that cannot start or that fails ends the benchmark
// with a line naming the command.
inline ChildUsage runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  if (started != 0) {
    std::fprintf(stderr, "cannot start %s\n", line.c_str());
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
  // ru_maxrss is in KiB on Linux.
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median CPU time and the median peak of runs of one command.
inline ChildUsage medianUsage(const std::vector<std::string>& argv, int runs) {
  std::vector<double> cpu, peak;
  for (int i = 0; i < runs; ++i) {
    const ChildUsage u = runChild(argv);
    cpu.push_back(u.cpuSeconds);
    peak.push_back(u.peakMiB);
  }
  return {median(cpu), median(peak)};
}

// The machine's load when the figures were taken (other work on the same
// cores slows every figure; ratios within one run suffer least).
inline std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace quiltora::bench
