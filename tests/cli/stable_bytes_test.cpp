// Files are the same bytes whenever they are written: every format the image
// library writes, at every render depth, written by two processes under two
// fake clocks (years, months, hours and time zones apart) through the
// command's writer. A stamp of any resolution shows, where two runs a second
// apart could share a minute and hide it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Written {
  int status = -1;
  std::string out, err;
};

// The writer, with libfaketime preloaded at `when` in time zone `zone`; killed
// if it has not ended within a minute.
Written writeUnderClock(const fs::path& folder, const std::string& when, const std::string& zone) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("FAKETIME", 0) == 0 || v.rfind("TZ=", 0) == 0 ||
        v.rfind("ASAN_OPTIONS=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("LD_PRELOAD=" QUILTORA_FAKETIME_LIBRARY);
  env.push_back("FAKETIME=@" + when);
  env.push_back("FAKETIME_DONT_RESET=1");
  env.push_back("TZ=" + zone);
  // The address checker wants its runtime first among the loaded libraries;
  // libfaketime, preloaded, comes before it and does not allocate.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  const fs::path out = folder.string() + ".out", err = folder.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = QUILTORA_WRITE_EVERY_FORMAT, target = folder.string();
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  Written r;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return r;
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "write_every_format still running after 60 s";
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

TEST(StableBytes, EveryFormatAndDepthIsTheSameFileUnderAnyClock) {
  ASSERT_TRUE(fs::exists(QUILTORA_FAKETIME_LIBRARY))
      << QUILTORA_FAKETIME_LIBRARY << " is missing: install faketime (scripts/install-deps.sh)";
  const quiltora::testing::TempFolder folder("stable-bytes");
  struct Clock {
    const char* folder;
    const char* when;
    const char* zone;
    const char* year;  // what the writer's clock must say, so the fake clock is known to be in force
  };
  const Clock clocks[] = {{"a", "2020-01-01 10:00:00", "UTC", "2020"},
                          {"b", "2031-06-15 22:33:44", "Asia/Tokyo", "2031"}};
  std::vector<std::string> written[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path into = folder.path() / clocks[i].folder;
    fs::create_directory(into);
    const Written r = writeUnderClock(into, clocks[i].when, clocks[i].zone);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string clock;
    ASSERT_TRUE(std::getline(lines, clock)) << r.err;
    const time_t seen = static_cast<time_t>(std::stoll(clock.substr(clock.find(' ') + 1)));
    tm utc{};
    gmtime_r(&seen, &utc);
    EXPECT_EQ(std::to_string(utc.tm_year + 1900), clocks[i].year) << "the fake clock was not in force: " << clock;
    for (std::string name; std::getline(lines, name);) written[i].push_back(name);
  }
  ASSERT_EQ(written[0], written[1]);
  // Every depth of the formats the command is most used with, at least.
  for (const char* name : {"d8.png", "d16.tif", "dF.exr", "d16.dpx", "d8.jpg", "d16.rla", "dF.hdr"})
    EXPECT_NE(std::find(written[0].begin(), written[0].end(), name), written[0].end()) << name;
  for (const std::string& name : written[0]) {
    const std::string a = slurp(folder.path() / "a" / name), b = slurp(folder.path() / "b" / name);
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == b) << name << " differs between the two clocks";
  }
}

}  // namespace
