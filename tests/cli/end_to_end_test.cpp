// The quiltora command end to end: run as a subprocess with the module beside
// it, its files read back with OpenImageIO.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include <OpenImageIO/imageio.h>

#include "images/background.h"
#include "images/pixel_convert.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
namespace OIIO = OIIO_NAMESPACE;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child's wait status once it has ended, or nothing if it is still
// running after `seconds`: it is then killed with its process group (its
// workers) and reaped.
std::optional<int> waitWithin(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    ::usleep(5000);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

class Command : public ::testing::Test {
 protected:

  // Runs quiltora with the arguments; its outputs go to files outside dir_.
  // `inChild` runs in the child just before the command starts (limits, a
  // folder, the environment). The command and its workers, a process group of
  // their own, are killed if they have not ended within `limit` seconds, and
  // the test fails naming the command.
  Outcome run(std::vector<std::string> args, const std::function<void()>& inChild = {}, int limit = 120) {
    args.insert(args.begin(), QUILTORA_EXE);
    const fs::path out = dir_.string() + ".stdout", err = dir_.string() + ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (inChild) inChild();
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    Outcome r;
    const std::optional<int> status = waitWithin(pid, limit);
    if (!status) {
      std::string line;
      for (const auto& a : args) line += " " + a;
      ADD_FAILURE() << "still running after " << limit << " s, killed:" << line;
    }
    r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  quiltora::testing::TempFolder folder_{"e2e"};
  const fs::path& dir_ = folder_.path();
};

// A file's pixels as stored, in RGBA order.
struct FilePixels {
  int width = 0, height = 0, channels = 0;
  OIIO::TypeDesc type;
  std::vector<float> values;  // in the file's own scale (0..255, 0..65535 or float)
  std::vector<float> at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * channels;
    return {values.begin() + i, values.begin() + i + channels};
  }
};

FilePixels readFile(const std::string& file) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(file, &config);
  FilePixels p;
  if (!in) {
    ADD_FAILURE() << "cannot open " << file << ": " << OIIO::geterror();
    return p;
  }
  p.width = in->spec().width;
  p.height = in->spec().height;
  p.channels = in->spec().nchannels;
  p.type = in->spec().format;
  const size_t n = static_cast<size_t>(p.width) * p.height * p.channels;
  if (p.type == OIIO::TypeDesc::UINT8) {
    std::vector<uint8_t> v(n);
    in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::UINT8, v.data());
    p.values.assign(v.begin(), v.end());
  } else if (p.type == OIIO::TypeDesc::UINT16) {
    std::vector<uint16_t> v(n);
    in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::UINT16, v.data());
    p.values.assign(v.begin(), v.end());
  } else {
    p.values.resize(n);
    in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::FLOAT, p.values.data());
  }
  return p;
}

std::vector<float> rgba(Pixel8 p) { return {float(p.red), float(p.green), float(p.blue), float(p.alpha)}; }

// On a 400x300 layer the lattice point sits at the centre (200, 150); with
// Angle 0 and Tile Size 50 the middle of a lattice square, (225, 175), is
// 35 pixels from every tile centre, farther than the circles' radius of 25.
constexpr int CX = 200, CY = 150, GX = 225, GY = 175;

TEST_F(Command, DefaultRenderIsRedCirclesOverTheBackground) {
  const Outcome r = run({"render", "-o", path("d.png"), "--size", "400x300"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no progress when stderr is no terminal";
  const FilePixels d = readFile(path("d.png"));
  ASSERT_EQ(d.width, 400);
  ASSERT_EQ(d.height, 300);
  EXPECT_EQ(d.type, OIIO::TypeDesc::UINT8);
  EXPECT_EQ(d.at(CX, CY), (std::vector<float>{255, 0, 0, 255}));
  EXPECT_EQ(files(), std::vector<std::string>{"d.png"});

  // Forced into a log, progress follows the plug-in's reports row by row.
  const Outcome logged = run({"render", "-o", path("d.png"), "--size", "400x300", "--progress"});
  ASSERT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(logged.err,
            "quiltora: frame 1\nquiltora: frame 1 0%\nquiltora: frame 1 10%\nquiltora: frame 1 20%\n"
            "quiltora: frame 1 30%\nquiltora: frame 1 40%\nquiltora: frame 1 50%\nquiltora: frame 1 60%\n"
            "quiltora: frame 1 70%\nquiltora: frame 1 80%\nquiltora: frame 1 90%\nquiltora: frame 1 100%\n");

  const Outcome square = run({"render", "-o", path("a.png"), "--size", "400x300", "--angle", "0"});
  ASSERT_EQ(square.status, 0) << square.err;
  const FilePixels a = readFile(path("a.png"));
  EXPECT_EQ(a.at(CX, CY), (std::vector<float>{255, 0, 0, 255}));
  EXPECT_EQ(a.at(GX, GY), rgba(backgroundPixel(GX, GY, 400, 300)));
  EXPECT_EQ(a.at(GX + 50, GY - 100), rgba(backgroundPixel(GX + 50, GY - 100, 400, 300)));
}

TEST_F(Command, DepthsAndFormatsKeepTheirValues) {
  const std::tuple<const char*, const char*, OIIO::TypeDesc::BASETYPE, float> cases[] = {
      {"8", "x8.png", OIIO::TypeDesc::UINT8, 255},
      {"16", "x16.png", OIIO::TypeDesc::UINT16, 65535},
      {"16", "x16.tif", OIIO::TypeDesc::UINT16, 65535},
      {"32", "x32.exr", OIIO::TypeDesc::FLOAT, 1},
      {"32", "x32.tif", OIIO::TypeDesc::FLOAT, 1},
  };
  const Pixel8 gap = backgroundPixel(GX, GY, 400, 300);
  for (const auto& [depth, name, type, full] : cases) {
    const Outcome r = run({"render", "-o", path(name), "--size", "400x300", "--angle", "0", "--depth", depth});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    const FilePixels f = readFile(path(name));
    EXPECT_EQ(f.type, OIIO::TypeDesc(type)) << name;
    EXPECT_EQ(f.at(CX, CY), (std::vector<float>{full, 0, 0, full})) << name;
    // The built-in background is 8-bit; the host converts it to the render's
    // depth, and the file's scale follows exactly.
    const Pixel16 gap16 = toPixel16(gap);
    const std::vector<float> expected =
        full == 255     ? rgba(gap)
        : full == 65535 ? std::vector<float>{float(host16ToFile16(gap16.red)), float(host16ToFile16(gap16.green)),
                                             float(host16ToFile16(gap16.blue)), 65535}
                        : std::vector<float>{toPixelF(gap).red, toPixelF(gap).green, toPixelF(gap).blue, 1};
    EXPECT_EQ(f.at(GX, GY), expected) << name;
  }

  // Rendered files read back as inputs keep their depth, and the pixels the
  // tiles leave alone come through unchanged.
  const std::tuple<const char*, const char*, OIIO::TypeDesc::BASETYPE> again[] = {
      {"x16.png", "y16.png", OIIO::TypeDesc::UINT16},
      {"x16.tif", "y16.tif", OIIO::TypeDesc::UINT16},
      {"x32.exr", "y32.exr", OIIO::TypeDesc::FLOAT},
      {"x8.png", "y8.png", OIIO::TypeDesc::UINT8},
  };
  for (const auto& [in, out, type] : again) {
    const Outcome r = run({"render", "-i", path(in), "-o", path(out), "--angle", "0", "--color", "#0000FF"});
    ASSERT_EQ(r.status, 0) << out << ": " << r.err;
    const FilePixels a = readFile(path(in)), b = readFile(path(out));
    EXPECT_EQ(b.type, OIIO::TypeDesc(type)) << out;
    EXPECT_EQ(b.at(GX, GY), a.at(GX, GY)) << out;
    EXPECT_EQ(b.at(CX, CY)[2], b.at(CX, CY)[3]) << out << ": a blue tile";
  }

  // On transparency, EXR stores premultiplied colour: the gap is all zero.
  const Outcome t = run({"render", "-o", path("t.exr"), "--size", "400x300", "--angle", "0", "--background", "transparent",
                     "--depth", "32"});
  ASSERT_EQ(t.status, 0) << t.err;
  const FilePixels e = readFile(path("t.exr"));
  EXPECT_EQ(e.at(GX, GY), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(e.at(CX, CY), (std::vector<float>{1, 0, 0, 1}));
}

TEST_F(Command, KeyframedOffsetMovesThePatternOverASequence) {
  std::ofstream(path("drift.json")) << R"({
    "Angle": 0,
    "Offset": [{"frame": 1, "value": [200, 150]}, {"frame": 3, "value": [225, 175]}]
  })";
  const Outcome r = run({"render", "-o", path("s.#.png"), "--size", "400x300", "--frames", "1-3", "--preset", path("drift.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"drift.json", "s.0001.png", "s.0002.png", "s.0003.png"}));
  const FilePixels first = readFile(path("s.0001.png")), last = readFile(path("s.0003.png"));
  // Frame 1: a tile centre at (200, 150); frame 3: the point moved by (25, 25),
  // so the tile centre is at (225, 175) and (200, 150) lies between tiles.
  EXPECT_EQ(first.at(CX, CY), (std::vector<float>{255, 0, 0, 255}));
  EXPECT_EQ(first.at(GX, GY), rgba(backgroundPixel(GX, GY, 400, 300)));
  EXPECT_EQ(last.at(GX, GY), (std::vector<float>{255, 0, 0, 255}));
  EXPECT_EQ(last.at(CX, CY), rgba(backgroundPixel(CX, CY, 400, 300)));
  // Halfway, the point is at (212.5, 162.5).
  EXPECT_EQ(readFile(path("s.0002.png")).at(212, 162), (std::vector<float>{255, 0, 0, 255}));

  // The options override the preset; and worker processes give the same bits.
  const Outcome w = run({"render", "-o", path("w.@.png"), "--size", "400x300", "--frames", "1-3", "--preset",
                     path("drift.json"), "--jobs", "2"});
  ASSERT_EQ(w.status, 0) << w.err;
  for (int f = 1; f <= 3; ++f)
    EXPECT_EQ(slurp(path("w." + std::to_string(f) + ".png")), slurp(path("s.000" + std::to_string(f) + ".png"))) << f;
  const Outcome o = run({"render", "-o", path("o.png"), "--size", "400x300", "--frames", "3", "--preset", path("drift.json"),
                     "--offset", "200,150"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(readFile(path("o.png")).at(CX, CY), (std::vector<float>{255, 0, 0, 255}));
}

std::map<std::string, std::string> panelOf(const std::string& text) {
  std::map<std::string, std::string> states;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    const size_t gap = line.find("  ");
    std::istringstream rest(line.substr(gap));
    std::string shown, enabled;
    rest >> shown >> enabled;
    states[line.substr(0, gap)] = shown + " " + enabled;
  }
  return states;
}

TEST_F(Command, PanelShowsTheControlsOfEachShape) {
  struct Case {
    const char* shape;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"circle", {"Layer", "Edges", "Phase", "Depend on Angle"}},
      {"polygon", {"Layer"}},
      {"layer", {"Color", "Inner", "Edges"}},
  };
  const std::vector<std::string> shadow{"Dropshadow Color", "Dropshadow Angle", "Dropshadow Distance",
                                        "Dropshadow Blur", "Dropshadow Opacity"};
  for (const auto& c : cases) {
    for (const bool on : {false, true}) {
      std::vector<std::string> args{"panel", "--shape", c.shape};
      if (on) args.push_back("--dropshadow-on");
      const Outcome r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto states = panelOf(r.out);
      EXPECT_EQ(states.size(), 24u) << r.out;
      for (const auto& [name, state] : states) {
        const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), name) != c.hidden.end();
        const bool disabled = !on && std::find(shadow.begin(), shadow.end(), name) != shadow.end();
        EXPECT_EQ(state, std::string(hidden ? "hidden" : "shown") + (disabled ? " disabled" : " enabled"))
            << c.shape << (on ? " with shadow: " : ": ") << name;
      }
    }
  }
}

TEST_F(Command, ErrorsSayWhatIsWrongInOneLineWithTheirExitStatus) {
  std::ofstream(path("broken.png")) << "not an image";
  std::ofstream(path("bad.json")) << "{\n  \"Tile Size\": 80,\n  \"Angle\" 5\n}";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string out = path("out.png");
  const Case cases[] = {
      {{"--tile-size", "1"}, 2, "--tile-size: Tile Size must be between 2 and 2000 (got 1)"},
      {{"--edges", "19"}, 2, "--edges: Edges must be between 3 and 18 (got 19)"},
      {{"--edges", "4.5"}, 2, "--edges: \"4.5\" is not a whole number"},
      {{"--shape", "square"}, 2, "--shape: unknown choice \"square\" (choose one of: circle, polygon, layer)"},
      {{"--colour", "#FFFFFF"}, 2, "--colour"},
      {{"--depth", "12"}, 2, "--depth: \"12\" is not a depth"},
      {{"--frames", "1-3"}, 2, "has no frame number"},
      {{"--fps", "0.0004"}, 2, "--fps: must be between 0.001 and 100000"},
      {{"--frames", "3000000", "--fps", "29.97"}, 2, "--frames: frame 3000000 is beyond the host's time range"},
      {{"--preset", path("bad.json")}, 2, "bad.json: line 3, column 11: malformed JSON"},
      {{"-i", path("missing.png")}, 1, "cannot read " + path("missing.png") + ": no such file"},
      {{"-i", path("broken.png")}, 1, "cannot read " + path("broken.png")},
      {{"--size", "70000x10"}, 1, "too large to render"},
      {{"--plugin", path("nothing.so")}, 1, "cannot load the plug-in module: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"render", "-o", out, "--size", "64x64"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("quiltora: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.message;
  }
  const Outcome unwritable = run({"render", "-o", path("no/such/folder/x.png"), "--size", "64x64"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write " + path("no/such/folder/x.png") + ": no folder"), std::string::npos)
      << unwritable.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"bad.json", "broken.png"}));
}

// A render started with its standard error on a pipe, read until its
// progress says `until`: what was read so far is in `err`.
struct StartedRender {
  pid_t pid = -1;
  int errFd = -1;
  std::string err;
  // Reads what is left, to the end of the pipe, and closes it.
  void readToEnd() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(errFd, buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(n));
    ::close(errFd);
  }
};

StartedRender startRender(const std::vector<std::string>& args, const std::string& until,
                          const std::function<void()>& inChild = {}) {
  StartedRender r;
  int errPipe[2];
  if (::pipe(errPipe) != 0) return r;
  std::vector<char*> argv{const_cast<char*>(QUILTORA_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  r.pid = ::fork();
  if (r.pid == 0) {
    ::setpgid(0, 0);  // with its workers, a group of its own: the test can see that none is left
    ::dup2(errPipe[1], 2);
    ::close(errPipe[0]);
    ::alarm(300);  // kept across exec: a command that hangs ends (as one stopped too long), and its test fails
    if (inChild) inChild();
    ::execv(QUILTORA_EXE, argv.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  r.errFd = errPipe[0];
  char buffer[256];
  ssize_t n;
  while (r.err.find(until) == std::string::npos && (n = ::read(r.errFd, buffer, sizeof buffer)) > 0)
    r.err.append(buffer, static_cast<size_t>(n));
  return r;
}

// Ctrl-C, and SIGTERM and SIGHUP as Ctrl-C: the render stops with status
// 128 + the signal, and neither the output nor a temporary file is left.
TEST_F(Command, InterruptedRenderLeavesNoFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // The first progress line says the frame has started: stop it then.
    StartedRender render =
        startRender({"render", "-o", path("big.png"), "--size", "4000x4000", "--progress"}, "quiltora: frame 1");
    ASSERT_GT(render.pid, 0);
    ::kill(render.pid, signal);
    render.readToEnd();
    const std::string& err = render.err;
    int status = 0;
    ::waitpid(render.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << err;
    EXPECT_EQ(err.find("quiltora: interrupted\n"), err.rfind("quiltora: interrupted\n")) << "said once: " << err;
    EXPECT_NE(err.find("quiltora: interrupted\n"), std::string::npos) << err;
    EXPECT_EQ(files(), std::vector<std::string>{}) << "neither the output nor a temporary file";
  }
}

// How many processes are in the process group.
int processesInGroup(pid_t group) {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = slurp(e.path() / "stat");
    // pid (name) state ppid pgrp ...: the name may hold spaces, so read after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != "Z") ++count;
  }
  return count;
}

// The slowest frames there are (a two-pixel lattice under the widest, farthest
// shadow take minutes) stop within a fraction of a second of the signal, in
// the command and in its workers, by the module's own abort path: the command
// unwinds and says so, rather than being ended at its deadline; and no worker
// is left behind.
TEST_F(Command, ASignalStopsEvenTheSlowestFrameAtOnce) {
  const std::vector<std::string> slow = {"render", "-o", path("slow.#.png"), "--size", "1920x1080",
                                         "--tile-size", "2", "--dropshadow-on", "--dropshadow-blur", "50",
                                         "--dropshadow-distance", "2000", "--frames", "1-4", "--progress"};
  struct Case {
    int signal;
    const char* jobs;
  };
  for (const Case c : {Case{SIGINT, "1"}, Case{SIGTERM, "2"}, Case{SIGHUP, "3"}}) {
    SCOPED_TRACE(std::to_string(c.signal) + " with " + c.jobs + " workers");
    std::vector<std::string> args = slow;
    args.insert(args.end(), {"--jobs", c.jobs});
    // Started: the frame's first progress, or every worker running.
    const int jobs = std::atoi(c.jobs);
    StartedRender render = startRender(args, jobs == 1 ? "quiltora: frame 1" : "");
    ASSERT_GT(render.pid, 0);
    for (int i = 0; i < 3000 && processesInGroup(render.pid) < 1 + (jobs > 1 ? jobs : 0); ++i) ::usleep(10000);
    ::usleep(1000000);  // well into the first frame
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(render.pid, c.signal);
    const std::optional<int> status = waitWithin(render.pid, 20);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    render.readToEnd();
    ASSERT_TRUE(status) << "still running 20 s after the signal";
    EXPECT_LT(seconds, 1.5) << render.err;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signal) << "status " << *status << ": " << render.err;
    // Said once, by the command: its workers leave that to it.
    EXPECT_NE(render.err.find("quiltora: interrupted\n"), std::string::npos) << render.err;
    EXPECT_EQ(render.err.find("quiltora: interrupted\n"), render.err.rfind("quiltora: interrupted\n")) << render.err;
    // Nothing of the command's process group is left, workers included.
    for (int i = 0; i < 200 && ::kill(-render.pid, 0) == 0; ++i) ::usleep(10000);
    EXPECT_EQ(::kill(-render.pid, 0), -1) << "a worker outlived the command";
    EXPECT_EQ(files(), std::vector<std::string>{}) << "neither an output nor a temporary file";
  }
}

// A PNG of a few bytes whose header claims width x height, 8-bit RGBA, with
// a little image data after it.
std::string pngClaiming(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type + data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(~crc);
  };
  const std::string header = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  // A stored (uncompressed) zlib stream of ten zero bytes.
  const std::string idat{0x78, 0x01, 0x01, 0x0A, 0x00, char(0xF5), char(0xFF), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, 0x0A, 0x00, 0x01};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST_F(Command, HostileInputsAreRefusedInOneLine) {
  {
    std::ofstream deep(path("deep.json"));
    deep << "{\"Tile Size\": ";
    for (int i = 0; i < 50000; ++i) deep << "{\"a\":";
    deep << "1" << std::string(50001, '}');
  }
  std::ofstream(path("huge.png"), std::ios::binary) << pngClaiming(40000, 40000);
  std::ofstream(path("lying.png"), std::ios::binary) << pngClaiming(20000, 20000);
  ASSERT_EQ(run({"render", "-o", path("good.png"), "--size", "64x48"}).status, 0);
  ASSERT_EQ(run({"render", "-o", path("good.jpg"), "--size", "64x48"}).status, 0);
  const std::string png = slurp(path("good.png")), jpg = slurp(path("good.jpg"));
  std::ofstream(path("cut.png"), std::ios::binary) << png.substr(0, png.size() / 2);
  std::ofstream(path("cut.jpg"), std::ios::binary) << jpg.substr(0, jpg.size() / 2);
  // The image library picks a reader by the file's content when its name
  // misleads: the damaged DPX file below, named as a PNG, still reaches it.
  std::filesystem::copy_file(QUILTORA_TEST_DATA "/codec-abort.dpx", path("dpx-inside.png"));
  // A TIFF cut short: its last strips are missing.
  {
    const std::vector<uint16_t> pixels(256 * 256 * 4, 40000);
    OIIO::ImageSpec spec(256, 256, 4, OIIO::TypeDesc::UINT16);
    spec.attribute("compression", "none");
    spec.attribute("tiff:RowsPerStrip", 32);
    auto out = OIIO::ImageOutput::create(path("whole.tif"));
    ASSERT_TRUE(out->open(path("whole.tif"), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, pixels.data()));
    ASSERT_TRUE(out->close());
    const std::string tif = slurp(path("whole.tif"));
    std::ofstream(path("cut.tif"), std::ios::binary) << tif.substr(0, tif.size() * 6 / 10);
    fs::remove(path("whole.tif"));
  }
  // The module cut short, with its whole description beside it.
  const fs::path beside = fs::path(QUILTORA_EXE).parent_path();
  std::ofstream(path("cut.so"), std::ios::binary) << slurp(beside / "Quiltora.so").substr(0, 1000);
  fs::copy_file(beside / "Quiltora.pipl", path("cut.pipl"));
  std::ofstream(path("twice.json")) << R"({"Angle": 10, "Angle": 20})";
  ASSERT_EQ(::mkfifo(path("fifo.png").c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--preset", path("deep.json")}, 2,
       path("deep.json") + ": values are nested deeper than a preset may nest them (at most 16 levels)"},
      {{"-i", path("huge.png")}, 1,
       path("huge.png") + " is too large to render: 40000x40000 at 8 bits is 6.0 GiB (at most 65536 pixels a side "
                          "and 4 GiB an image)"},
      // Within the limit, but the file holds none of it: refused on its first rows.
      {{"-i", path("lying.png")}, 1, "cannot read " + path("lying.png") + ": "},
      {{"-i", path("cut.png")}, 1, "cannot read " + path("cut.png") + ": "},
      {{"-i", path("cut.tif")}, 1, "cannot read " + path("cut.tif") + ": the file is cut short"},
      {{"--plugin", path("cut.so")}, 1,
       "cannot load the plug-in module: " + path("cut.so") + ": not a whole module of this program's kind: cut short"},
      {{"--preset", path("twice.json")}, 2, path("twice.json") + ": \"Angle\" is set twice"},
      {{"-o", path("fifo.png")}, 1, "cannot write " + path("fifo.png") + ": it is a FIFO, not a regular file"},
      {{"-i", path("cut.jpg")}, 1, "cannot read " + path("cut.jpg") + ": the file is damaged or cut short"},
      // Found by the image fuzzer: the image library's reader makes the 3.6 GB
      // of user data this damaged DPX file's header claims, then ends the
      // process with abort(). The claim is checked before it sees the file.
      {{"-i", QUILTORA_TEST_DATA "/codec-abort.dpx"}, 1,
       "cannot read " QUILTORA_TEST_DATA "/codec-abort.dpx: the file is cut short (its header claims 3638089944 "
       "bytes of user data; the file has 4414 bytes)"},
      {{"-i", path("dpx-inside.png")}, 1,
       "cannot read " + path("dpx-inside.png") + ": the file is cut short (its header claims 3638089944 bytes"},
      // Read, a FIFO would wait for a writer for ever.
      {{"-i", path("fifo.png")}, 1,
       "cannot read " + path("fifo.png") + ": it is a FIFO, not a regular file (images are read from regular files "
                                           "only)"},
      {{"--jobs", "100000", "--frames", "1-3", "-o", path("f.#.png")}, 2, "--jobs: must be 1 to 256 (got 100000)"},
      {{"--jobs", "0"}, 2, "--jobs: must be 1 to 256 (got 0)"},
      {{"--frames", "1,2,1", "-o", path("f.#.png")}, 2, "--frames: frame 1 is given twice"},
      {{"--frames", "1,1", "--jobs", "2", "-o", path("f.#.png")}, 2, "--frames: frame 1 is given twice"},
      {{"-i", path("none.#.png"), "--frames", "1-3", "--jobs", "2", "-o", path("f.#.png")}, 1,
       "cannot read " + path("none.0001.png") + ": no such file"},
      {{"--frames", ""}, 2, "bad frame range \"\": it is empty"},
      {{"--compression", "10"}, 2,
       "--compression: \"10\" is not a PNG compression level (a whole number from 0, fastest, to 9, smallest)"},
      {{"--compression", "-1"}, 2, "--compression: \"-1\" is not a PNG compression level"},
      {{"--compression", "fast"}, 2, "--compression: \"fast\" is not a PNG compression level"},
      {{"--compression", "3", "-o", path("out.exr")}, 2,
       "--compression: only PNG output has a compression level (the output is " + path("out.exr") + ")"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"render", "-o", path("out.png"), "--size", "64x64"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    // The codecs' own complaints are not shown: ours is the only line.
    EXPECT_EQ(r.err.rfind("quiltora: error: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"cut.jpg", "cut.pipl", "cut.png", "cut.so", "cut.tif", "deep.json",
                                                "dpx-inside.png", "fifo.png", "good.jpg", "good.png", "huge.png",
                                                "lying.png", "twice.json"}));
  EXPECT_TRUE(fs::is_fifo(path("fifo.png"))) << "the FIFO named as output is left as it was";
}

// The damaged DPX file is refused from its header, within a gigabyte of
// address space (the reader would make 3.6 GB first) and a short time limit.
TEST_F(Command, AHeaderClaimingGigabytesIsRefusedWithinAGigabyte) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address checker reserves terabytes of address space";
#endif
  const Outcome r = run({"render", "-o", path("out.png"), "-i", QUILTORA_TEST_DATA "/codec-abort.dpx"}, [] {
    const rlimit oneGiB{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &oneGiB);
  }, 20);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the file is cut short (its header claims 3638089944 bytes of user data"), std::string::npos)
      << r.err;
}

// A long sequence in workers: each is handed its share as ranges, so 60,000
// frames make a short argument (one number a frame was too long for the
// system). Stopped once both workers have written a frame.
TEST_F(Command, ALongSequenceGoesToWorkersAsRanges) {
  StartedRender render = startRender(
      {"render", "-o", path("s.#.png"), "--size", "16x16", "--frames", "1-60000", "--jobs", "2"}, "");
  ASSERT_GT(render.pid, 0);
  for (int i = 0; i < 3000 && !(fs::exists(path("s.0001.png")) && fs::exists(path("s.0002.png"))); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(path("s.0001.png")) && fs::exists(path("s.0002.png")));
  ::kill(render.pid, SIGINT);
  const std::optional<int> status = waitWithin(render.pid, 30);
  render.readToEnd();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << *status << ": " << render.err;
  EXPECT_EQ(render.err, "quiltora: interrupted\n");
  for (int i = 0; i < 200 && ::kill(-render.pid, 0) == 0; ++i) ::usleep(10000);
  EXPECT_EQ(::kill(-render.pid, 0), -1) << "a worker outlived the command";
}

// Started under nohup (SIGHUP ignored), the command and its workers leave
// SIGHUP ignored: a hang-up of the terminal's whole process group does not
// stop the render.
TEST_F(Command, NohupIsHonouredByTheCommandAndItsWorkers) {
  StartedRender render = startRender({"render", "-o", path("n.#.png"), "--size", "1200x1200", "--tile-size", "6",
                                      "--dropshadow-on", "--frames", "1-4", "--jobs", "2"},
                                     "", [] { ::signal(SIGHUP, SIG_IGN); });
  ASSERT_GT(render.pid, 0);
  for (int i = 0; i < 3000 && processesInGroup(render.pid) < 3; ++i) ::usleep(10000);
  ::kill(-render.pid, SIGHUP);
  const std::optional<int> status = waitWithin(render.pid, 120);
  render.readToEnd();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << render.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"n.0001.png", "n.0002.png", "n.0003.png", "n.0004.png"}));
}

// A worker ended by a signal of its own (as an image codec's abort() ends a
// worker that reads a damaged file) is said in one line, and the command
// fails with status 1; the other worker is stopped and nothing is left.
TEST_F(Command, AWorkerEndedByASignalIsSaidAndTheCommandFails) {
  StartedRender render = startRender({"render", "-o", path("w.#.png"), "--size", "1920x1080", "--tile-size", "2",
                                      "--dropshadow-on", "--dropshadow-blur", "50", "--frames", "1-4", "--jobs", "2"},
                                     "", [] {
                                       const rlimit noCore{0, 0};  // the worker's end leaves no core file
                                       ::setrlimit(RLIMIT_CORE, &noCore);
                                       // Under the sanitizers a worker would catch the signal
                                       // itself and exit 1, as soon as its runtime has started:
                                       // the signal must end it, as it ends a plain build's.
                                       for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
                                         std::string options = std::getenv(name) ? std::getenv(name) : "";
                                         options.append(options.empty() ? "" : ":").append("handle_segv=0");
                                         ::setenv(name, options.c_str(), 1);
                                       }
                                     });
  ASSERT_GT(render.pid, 0);
  std::vector<pid_t> workers;
  for (int i = 0; i < 3000 && workers.size() < 2; ++i) {
    workers.clear();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string stat = slurp(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long parent = 0;
      if (rest >> state >> parent && parent == render.pid && state != "Z")
        workers.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    ::usleep(10000);
  }
  ASSERT_EQ(workers.size(), 2u);
  ::kill(workers.front(), SIGSEGV);
  const std::optional<int> status = waitWithin(render.pid, 30);
  render.readToEnd();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << ": " << render.err;
  EXPECT_EQ(render.err.rfind("quiltora: error: a worker ended by signal " + std::to_string(SIGSEGV) + " (", 0), 0u)
      << render.err;
  EXPECT_EQ(std::count(render.err.begin(), render.err.end(), '\n'), 1) << render.err;
  for (int i = 0; i < 200 && ::kill(-render.pid, 0) == 0; ++i) ::usleep(10000);
  EXPECT_EQ(::kill(-render.pid, 0), -1) << "a worker outlived the command";
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// An EXR input whose display window starts elsewhere than 0,0 gives an
// output whose window starts there too (halved at half resolution).
TEST_F(Command, AnOutputKeepsItsInputsDisplayWindow) {
  OIIO::ImageSpec spec(40, 30, 4, OIIO::TypeDesc::FLOAT);
  spec.x = spec.full_x = 10;
  spec.y = spec.full_y = -7;
  const std::vector<float> pixels(40 * 30 * 4, 0.25f);
  auto out = OIIO::ImageOutput::create(path("in.exr"));
  ASSERT_TRUE(out->open(path("in.exr"), spec));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(out->close());
  for (const auto& [resolution, x, y] : {std::tuple("full", 10, -7), std::tuple("half", 5, -4)}) {
    ASSERT_EQ(run({"render", "-i", path("in.exr"), "-o", path("out.exr"), "--resolution", resolution}).status, 0);
    auto in = OIIO::ImageInput::open(path("out.exr"));
    ASSERT_TRUE(in);
    EXPECT_EQ(std::pair(in->spec().full_x, in->spec().full_y), std::pair(x, y)) << resolution;
    EXPECT_EQ(std::pair(in->spec().x, in->spec().y), std::pair(x, y)) << resolution;
  }
  // Every row of the frame is written where it belongs, in a window that
  // starts anywhere: the pixels are those of the same input at 0,0.
  spec.x = spec.full_x = spec.y = spec.full_y = 0;
  out = OIIO::ImageOutput::create(path("at0.exr"));
  ASSERT_TRUE(out->open(path("at0.exr"), spec));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(out->close());
  for (const char* ext : {"exr", "tif"}) {
    const std::string moved = path(std::string("moved.") + ext), still = path(std::string("still.") + ext);
    ASSERT_EQ(run({"render", "-i", path("in.exr"), "-o", moved, "--depth", "32"}).status, 0);
    ASSERT_EQ(run({"render", "-i", path("at0.exr"), "-o", still, "--depth", "32"}).status, 0);
    const FilePixels a = readFile(moved), b = readFile(still);
    EXPECT_EQ(a.values, b.values) << ext;
    EXPECT_FALSE(a.values.empty()) << ext;
  }
}

TEST_F(Command, WorkersReadAndWriteImagesAsOneProcessDoes) {
  // EXR in and out: the codec's threads are not what a forked worker inherits.
  ASSERT_EQ(run({"render", "-o", path("in.#.exr"), "--size", "96x64", "--depth", "32", "--frames", "1-4"}).status, 0);
  for (const char* jobs : {"1", "2"}) {
    const Outcome r = run({"render", "-i", path("in.#.exr"), "-o", path(std::string("j") + jobs + ".#.exr"), "--frames",
                           "1-4", "--jobs", jobs, "--shape", "layer", "--layer", path("in.#.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (int f = 1; f <= 4; ++f) {
    const std::string frame = ".000" + std::to_string(f) + ".exr";
    EXPECT_EQ(readFile(path("j2" + frame)).values, readFile(path("j1" + frame)).values) << f;
  }
}

// SIGKILL (a farm's kill, the OOM killer) gives the command no chance to
// clean up: a file being written has no name until it is whole, so the
// folder holds finished frames and nothing else, and --skip-existing then
// renders exactly the rest. The kills land at a few points of a frame's
// render and write; a new frame takes its name straight from its unnamed
// file, so there is no instant at which a partial name could be caught.
TEST_F(Command, AKilledRenderLeavesOnlyWholeFrames) {
  for (const int delayMs : {0, 5, 11}) {
    SCOPED_TRACE(delayMs);
    fs::remove_all(path("k"));
    fs::create_directory(path("k"));
    const std::vector<std::string> args{"render", "-o", path("k/f.#.png"), "--size", "64x36", "--frames", "1-40",
                                        "--progress"};
    StartedRender render = startRender(args, "quiltora: wrote frame 3:");
    ASSERT_GT(render.pid, 0);
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(render.pid, SIGKILL);
    render.readToEnd();
    ::waitpid(render.pid, nullptr, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("k"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 3u);
    for (size_t i = 0; i < names.size(); ++i) {
      char expected[32];
      std::snprintf(expected, sizeof expected, "f.%04zu.png", i + 1);
      EXPECT_EQ(names[i], expected) << "only whole frames, in order, and no temporary file";
    }
    const Outcome rest = run({"render", "-o", path("k/f.#.png"), "--size", "64x36", "--frames", "1-40", "--progress",
                              "--skip-existing"});
    ASSERT_EQ(rest.status, 0) << rest.err;
    size_t wrote = 0, skips = 0;
    std::istringstream log(rest.err);
    for (std::string line; std::getline(log, line);) {
      wrote += line.rfind("quiltora: wrote frame ", 0) == 0;
      skips += line.rfind("quiltora: skipped frame ", 0) == 0;
    }
    EXPECT_EQ(skips, names.size());
    EXPECT_EQ(wrote, 40 - names.size());
  }
}

// A frame rendered twice, by two processes under two clocks years apart, is
// the same file byte for byte in every format the command writes: no write
// time, no temporary name, no stray memory in a header. (Every format at
// every depth under two clocks, through the writer alone: StableBytes.)
TEST_F(Command, EveryFormatWritesTheSameBytesTwice) {
  // The formats most used, and those whose headers hold something of where
  // and when they were written (a date, the file's name, fields filled from
  // memory) or that are written to disk rather than in memory (RLA, SGI,
  // HEIF), at the widest channel type each takes (EXR is float at every
  // depth). Every format at every depth goes through the writer under two
  // clocks in StableBytes.
  const std::pair<const char*, const char*> cases[] = {
      {"png", "8"}, {"png", "16"}, {"tif", "32"}, {"exr", "32"}, {"jpg", "8"},
      {"dpx", "16"}, {"sgi", "16"}, {"rla", "16"}, {"heic", "8"}, {"iff", "16"},
  };
  fs::create_directory(path("a"));
  fs::create_directory(path("b"));
  // The second batch runs under a fake clock (libfaketime preloaded), in
  // another time zone: a stamp to the second, the minute or the day shows.
  const auto underAnotherClock = [] {
    ::setenv("LD_PRELOAD", QUILTORA_FAKETIME_LIBRARY, 1);
    ::setenv("FAKETIME", "@2031-06-15 22:33:44", 1);
    ::setenv("TZ", "Asia/Tokyo", 1);
    // Under the address checker: the clock library comes before it, and the
    // leak check at exit is left to the first batch. That check stops every
    // thread through futexes, which the clock library's own wrappers can
    // upset ("The futex facility returned an unexpected error code", an
    // abort after a HEIF was written whole, its encoder's threads gone).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0:detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
  auto render = [&](const char* folder, const std::string& name, const char* depth,
                    const std::function<void()>& inChild) {
    const Outcome r = run({"render", "-o", path(std::string(folder) + "/" + name), "--size", "64x36", "--depth", depth,
                           "--dropshadow-on", "--background", "transparent"},
                          inChild);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  };
  for (const auto& [ext, depth] : cases) render("a", std::string("f") + depth + "." + ext, depth, {});
  for (const auto& [ext, depth] : cases) render("b", std::string("f") + depth + "." + ext, depth, underAnotherClock);
  for (const auto& [ext, depth] : cases) {
    const std::string name = std::string("f") + depth + "." + ext;
    const std::string a = slurp(path("a/" + name)), b = slurp(path("b/" + name));
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == b) << name << " differs between two renders";
  }
}

// --skip-existing leaves finished frames as they are and renders the rest;
// a log (--progress, not a terminal) has a line for every frame, wrote,
// skipped or failed, from one process or from workers.
TEST_F(Command, SkipExistingRendersOnlyTheMissingFramesAndLogsEach) {
  const std::vector<std::string> sequence{"render", "--size", "96x54", "--frames", "1-4", "--progress"};
  auto render = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = sequence;
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  auto lines = [](const std::string& log, const std::string& what) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("quiltora: " + what + " frame ", 0) == 0) found.push_back(line);
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const std::string out = path(std::string("j") + jobs + ".#.png");
    const auto name = [&](int f) { return path(std::string("j") + jobs + ".000" + std::to_string(f) + ".png"); };
    const Outcome all = render({"-o", out, "--jobs", jobs});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(lines(all.err, "wrote"),
              (std::vector<std::string>{"quiltora: wrote frame 1: " + name(1), "quiltora: wrote frame 2: " + name(2),
                                        "quiltora: wrote frame 3: " + name(3), "quiltora: wrote frame 4: " + name(4)}));
    const std::string first = slurp(name(1)), second = slurp(name(2)), third = slurp(name(3)), fourth = slurp(name(4));
    // Frames 1 and 3 gone (a task killed mid-chunk), 2 and 4 marked so a
    // render over them would show.
    fs::remove(name(1));
    fs::remove(name(3));
    std::ofstream(name(2), std::ios::app) << "mark";
    std::ofstream(name(4), std::ios::app) << "mark";
    const Outcome rest = render({"-o", out, "--jobs", jobs, "--skip-existing"});
    ASSERT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(lines(rest.err, "wrote"), (std::vector<std::string>{"quiltora: wrote frame 1: " + name(1),
                                                                  "quiltora: wrote frame 3: " + name(3)}));
    EXPECT_EQ(lines(rest.err, "skipped"),
              (std::vector<std::string>{"quiltora: skipped frame 2: " + name(2) + " exists",
                                        "quiltora: skipped frame 4: " + name(4) + " exists"}));
    EXPECT_EQ(slurp(name(2)), second + "mark");
    EXPECT_EQ(slurp(name(4)), fourth + "mark");
    EXPECT_EQ(slurp(name(1)), first);
    EXPECT_EQ(slurp(name(3)), third);
    // Without the option every frame is rendered again.
    const Outcome again = render({"-o", out, "--jobs", jobs});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines(again.err, "wrote").size(), 4u);
    EXPECT_EQ(slurp(name(2)), second);
  }

  // A frame that fails says so, and the status says not every frame was written.
  std::ofstream(path("in.0001.png")) << "not an image";
  const Outcome bad = render({"-i", path("in.#.png"), "-o", path("bad.#.png"), "--frames", "1"});
  EXPECT_EQ(bad.status, 1);
  // The input is read before the frame starts: an unreadable first image is
  // the command's error, not a frame's.
  EXPECT_NE(bad.err.find("quiltora: error: "), std::string::npos) << bad.err;
  ASSERT_EQ(run({"render", "-o", path("in.0001.png"), "--size", "96x54"}).status, 0);
  std::ofstream(path("in.0002.png")) << "not an image";
  const Outcome second = render({"-i", path("in.#.png"), "-o", path("bad.#.png"), "--frames", "1-2"});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(lines(second.err, "wrote"), std::vector<std::string>{"quiltora: wrote frame 1: " + path("bad.0001.png")});
  const std::vector<std::string> failed = lines(second.err, "failed");
  ASSERT_EQ(failed.size(), 1u) << second.err;
  EXPECT_EQ(failed[0].rfind("quiltora: failed frame 2: cannot read " + path("in.0002.png"), 0), 0u) << failed[0];
  EXPECT_FALSE(fs::exists(path("bad.0002.png")));
}

TEST_F(Command, VersionNamesTheCommandAndTheModule) {
  const Outcome r = run({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("quiltora " QUILTORA_VERSION "\nmodule Quiltora 1.0.0 stage 3 build 1 (0x80601), ", 0), 0u)
      << r.out;
  const Outcome missing = run({"--plugin", path("none.so"), "--version"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "quiltora " QUILTORA_VERSION "\n");
  EXPECT_NE(missing.err.find("quiltora: error: cannot load the plug-in module"), std::string::npos) << missing.err;
}

// A 3840x2160 frame in float holds its input, its output and the module's
// buffer (127 MiB each) and the file's rows: it peaks below 400 MiB in every
// format, however the pixel memory is mapped and kept (the kernel's own
// account of the child's peak).
TEST_F(Command, AnUltraHdFloatFramePeaksBelow400MiB) {
  if (!quiltora::testing::PEAKS_MEASURED) GTEST_SKIP() << "the address checker keeps freed memory";
  for (const char* name : {"big.png", "big.exr", "big.tif"}) {
    SCOPED_TRACE(name);
    std::string exe = QUILTORA_EXE, render = "render", quiet = "-q", size = "--size", wxh = "3840x2160",
                depth = "--depth", bits = "32", out = "-o", file = path(name);
    char* argv[] = {exe.data(), render.data(), quiet.data(), size.data(), wxh.data(), depth.data(),
                    bits.data(), out.data(), file.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    int status = -1;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t done = 0;
    while ((done = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
      ::usleep(10000);
    if (done != pid) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      FAIL() << "still rendering after 120 s";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(usage.ru_maxrss / 1024, 400) << "MiB at the peak";
    fs::remove(file);
  }
}

// The general image library (hundreds of shared objects) is loaded only by
// a command that reads or writes a format beyond PNG, JPEG, TIFF and EXR (and
// WebP, read), and libtiff and OpenEXR (with their module) only by one that
// reads or writes TIFF or EXR, or the general image library, which brings
// them too: the dynamic loader's own account of every object each process of
// the command loaded (the command, its image reader, its workers) says so.
TEST_F(Command, TheGeneralImageLibraryIsLoadedOnlyForOtherFormats) {
  const std::vector<std::string> small{"--size", "64x48"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), small.begin(), small.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    bool loads;     // the module of more formats and the general image library
    bool tiffExr;   // the module of TIFF and EXR
  };
  const Case cases[] = {
      {{"--help"}, false, false},
      {{"info"}, false, false},
      {{"panel"}, false, false},
      {with({"render", "-o", path("a.png")}), false, false},
      {with({"render", "-i", path("a.png"), "-o", path("b.png"), "--depth", "32"}), false, false},
      {with({"render", "-i", path("a.#.png"), "-o", path("c.#.png"), "--frames", "1-3", "--jobs", "2"}), false, false},
      {with({"render", "-o", path("j.jpg")}), false, false},
      {with({"render", "-i", path("j.jpg"), "-o", path("k.png")}), false, false},
      {with({"render", "-o", path("f.exr"), "--depth", "32"}), false, true},
      {with({"render", "-i", path("f.exr"), "-o", path("g.jpg")}), false, true},
      {with({"render", "-i", path("g.jpg"), "-o", path("h.#.exr"), "--frames", "1-2", "--jobs", "2"}), false, true},
      {with({"render", "-o", path("d.dpx")}), true, false},
      {with({"render", "-i", path("d.dpx"), "-o", path("e.png")}), true, false},
      // TIFF in each depth, written and read through libtiff.
      {with({"render", "-o", path("t8.tif")}), false, true},
      {with({"render", "-o", path("t16.tif"), "--depth", "16"}), false, true},
      {with({"render", "-o", path("t32.tiff"), "--depth", "32"}), false, true},
      {with({"render", "-i", path("t8.tif"), "-o", path("u8.png")}), false, true},
      {with({"render", "-i", path("t16.tif"), "-o", path("u16.tif")}), false, true},
      {with({"render", "-i", path("t32.tiff"), "-o", path("u32.exr")}), false, true},
      {with({"render", "-i", path("t8.tif"), "-o", path("v8.#.jpg"), "--frames", "1-2", "--jobs", "2"}), false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    if (n == 5)  // the sequence's inputs
      for (const char* f : {"0001", "0002", "0003"}) fs::copy_file(path("a.png"), path(std::string("a.") + f + ".png"));
    const std::string log = path("loaded-" + std::to_string(n++));
    const Outcome r = run(c.args, [&] {
      ::setenv("LD_DEBUG", "files", 1);
      ::setenv("LD_DEBUG_OUTPUT", log.c_str(), 1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string said;
    int processes = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(fs::path(log).filename().string() + ".", 0) == 0) {
        said += slurp(e.path());
        ++processes;
        fs::remove(e.path());
      }
    ASSERT_GT(processes, 0) << "the dynamic loader kept no account";
    ASSERT_NE(said.find("libc.so"), std::string::npos) << "the account names what was loaded";
    EXPECT_EQ(said.find("quiltora-images-more.so") != std::string::npos, c.loads);
    EXPECT_EQ(said.find("libOpenImageIO") != std::string::npos, c.loads);
    EXPECT_EQ(said.find("quiltora-images-tiff-exr.so") != std::string::npos, c.tiffExr);
    // The codecs' libraries, which the general image library links as well.
    for (const char* library : {"libtiff.so", "libOpenEXR", "libIex", "libIlmThread", "libImath"})
      EXPECT_EQ(said.find(library) != std::string::npos, c.tiffExr || c.loads) << library;
    // Nor does any of them load the preview's HTTP library (its module's own).
    EXPECT_EQ(said.find("libcpp-httplib"), std::string::npos);
    EXPECT_EQ(said.find("quiltora-preview.so"), std::string::npos);
  }
}

// Without its module of more formats (a broken install), the command still
// reads and writes PNG, JPEG, TIFF and EXR, and a file of another format fails
// naming the module.
TEST_F(Command, WithoutTheModuleOfMoreFormatsOnlyOtherFormatsFail) {
  const std::string none = path("none.so");
  const auto noModule = [&] { ::setenv("QUILTORA_IMAGES_MORE", none.c_str(), 1); };
  for (const char* name : {"a.png", "b.exr", "b.jpg", "c.tif"})
    EXPECT_EQ(run({"render", "--size", "32x24", "-o", path(name)}, noModule).status, 0) << name;
  for (const char* name : {"b.exr", "b.jpg", "c.tif"}) {
    const Outcome r = run({"render", "-i", path(name), "-o", path(std::string("from-") + name + ".png")}, noModule);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  }
  const std::string why = "the module for image formats other than PNG, JPEG, TIFF, EXR and WebP (" + none + ") cannot be loaded: ";
  const Outcome write = run({"render", "--size", "32x24", "-o", path("d.dpx")}, noModule);
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(write.err.rfind("quiltora: error: cannot write " + path("d.dpx") + ": " + why, 0), 0u) << write.err;
  ASSERT_EQ(run({"render", "--size", "32x24", "-o", path("d.dpx")}).status, 0);
  const Outcome read = run({"render", "-i", path("d.dpx"), "-o", path("f.png")}, noModule);
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err.rfind("quiltora: error: cannot read " + path("d.dpx") + ": " + why, 0), 0u) << read.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.exr", "b.jpg", "c.tif", "d.dpx", "from-b.exr.png",
                                               "from-b.jpg.png", "from-c.tif.png"}));
}

// Without its module of TIFF and EXR (a broken install), or with another file
// in its place, the command still reads and writes PNG, JPEG and the other
// formats; a TIFF or EXR read or written fails in one line naming the file
// and the module, before anything is rendered, and leaves no file.
TEST_F(Command, WithoutTheModuleOfTiffAndExrOnlyTiffAndExrFail) {
  for (const char* name : {"in.tif", "in.exr"})
    ASSERT_EQ(run({"render", "--size", "32x24", "-o", path(name)}).status, 0) << name;
  const std::string missing = path("none.so");
  const std::string other = (fs::path(QUILTORA_EXE).parent_path() / "quiltora-images-more.so").string();
  const struct {
    std::string module, why;
  } cases[] = {
      {missing, "the module for TIFF and EXR files (" + missing + ") cannot be loaded: "},
      {other, "the module for TIFF and EXR files (" + other + ") is not the one this quiltora was built with\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const auto without = [&] { ::setenv("QUILTORA_IMAGES_TIFF_EXR", c.module.c_str(), 1); };
    for (const char* name : {"a.png", "b.jpg", "c.dpx"}) {
      EXPECT_EQ(run({"render", "--size", "32x24", "-o", path(name)}, without).status, 0) << name;
      const Outcome read = run({"render", "-i", path(name), "-o", path(std::string("from-") + name + ".png")}, without);
      EXPECT_EQ(read.status, 0) << name << ": " << read.err;
    }
    const struct {
      std::vector<std::string> args;
      std::string file, doing;
    } failing[] = {
        {{"-o", path("out.tif")}, path("out.tif"), "write"},
        {{"-o", path("out.tiff"), "--depth", "16"}, path("out.tiff"), "write"},
        {{"-o", path("out.exr")}, path("out.exr"), "write"},
        {{"-o", path("out.#.exr"), "--frames", "1-2", "--jobs", "2"}, path("out.0001.exr"), "write"},
        {{"-i", path("in.tif"), "-o", path("out.png")}, path("in.tif"), "read"},
        {{"-i", path("in.exr"), "-o", path("out.png")}, path("in.exr"), "read"},
        {{"--layer", path("in.tif"), "--shape", "layer", "-o", path("out.jpg")}, path("in.tif"), "read"},
    };
    for (const auto& f : failing) {
      std::vector<std::string> args{"render", "--size", "32x24"};
      args.insert(args.end(), f.args.begin(), f.args.end());
      const Outcome r = run(args, without);
      EXPECT_EQ(r.status, 1) << f.file << ": " << r.err;
      EXPECT_EQ(r.err.rfind("quiltora: error: cannot " + f.doing + " " + f.file + ": " + c.why, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.jpg", "c.dpx", "from-a.png.png", "from-b.jpg.png",
                                                 "from-c.dpx.png", "in.exr", "in.tif"}));
  }
}

TEST_F(Command, PngCompressionChangesTheFileButNotItsPixels) {
  const std::vector<std::string> frame{"render", "--size", "160x90", "--depth", "16", "--dropshadow-on"};
  auto render = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = frame;
    args.insert(args.end(), {"-o", path(name)});
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(path(name));
  };
  const std::string standard = render("default.png", {});
  EXPECT_EQ(render("one.png", {"--compression", "1"}), standard) << "the default is level 1";
  const std::string none = render("none.png", {"--compression", "0"});
  const std::string six = render("six.png", {"--compression", "6"});
  const std::string most = render("most.png", {"--compression", "9"});
  EXPECT_GT(none.size(), standard.size());
  EXPECT_LE(most.size(), standard.size());
  EXPECT_NE(six, standard);
  const FilePixels want = readFile(path("default.png"));
  for (const char* name : {"none.png", "six.png", "most.png"}) {
    const FilePixels got = readFile(path(name));
    EXPECT_EQ(got.type, OIIO::TypeDesc::UINT16) << name;
    EXPECT_EQ(got.values, want.values) << name;
  }
}

TEST_F(Command, AWriteThatFailsKeepsTheOldFile) {
  // Files may grow to 8 KiB, as on a nearly full disk; the new frame needs
  // more. The limit's signal is ignored, so writes fail with an error.
  const auto smallDisk = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  for (const char* ext : {"png", "jpg", "bmp", "tga", "tif", "exr"}) {
    SCOPED_TRACE(ext);
    const std::string out = path(std::string("full.") + ext);
    ASSERT_EQ(run({"render", "-o", out, "--size", "16x16"}).status, 0);
    const std::string before = slurp(out);
    const Outcome r = run({"render", "-o", out, "--size", "512x512"}, smallDisk);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "quiltora: error: cannot write " + out + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(slurp(out), before) << "the old file is untouched";
    EXPECT_EQ(files(), std::vector<std::string>{fs::path(out).filename().string()}) << "no temporary file is left";
    fs::remove(out);
  }
}

TEST_F(Command, ARelativeModulePathIsAFileInTheCurrentFolder) {
  // Not a name to look up on the library search path: with the module copied
  // here, "Quiltora.so" is this copy.
  const fs::path beside = fs::path(QUILTORA_EXE).parent_path();
  for (const char* file : {"Quiltora.so", "Quiltora.pipl"}) fs::copy_file(beside / file, dir_ / file);
  const std::string here = dir_.string();
  const auto inHere = [here] { ASSERT_EQ(::chdir(here.c_str()), 0); };
  const auto inHereByEnvironment = [here] {
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ::setenv("QUILTORA_PLUGIN", "Quiltora.so", 1);
  };
  for (const Outcome& r : {run({"--plugin", "Quiltora.so", "info"}, inHere), run({"info"}, inHereByEnvironment)}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("module        " + path("Quiltora.so") + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(Command, WorkersEndWithTheirParentAndWriteNothingAfter) {
  // Orphaned workers come to this process, so they can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Once a worker has finished a frame, the parent is killed outright.
  const StartedRender render = startRender(
      {"render", "-o", path("f.#.png"), "--size", "1500x1500", "--frames", "1-8", "--jobs", "2", "--progress"},
      "quiltora: frame");
  ASSERT_GT(render.pid, 0);
  const pid_t pid = render.pid;
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // Both workers end at once, stopped as by a signal, and leave no
  // temporary file; the frames they had not finished are not written.
  int workers = 0;
  int status = 0;
  pid_t worker;
  while ((worker = ::waitpid(-1, &status, 0)) > 0) {
    ++workers;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "status " << status;
  }
  ::close(render.errFd);
  EXPECT_EQ(workers, 2);
  const std::vector<std::string> written = files();
  EXPECT_LT(written.size(), 8u);
  for (const std::string& name : written) EXPECT_EQ(name.rfind("f.", 0), 0u) << name;
}

TEST_F(Command, InfoAndPanelFailWhenTheirOutputCannotBeWritten) {
  const auto fullOutput = [] {
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, 1);
  };
  for (const char* command : {"info", "panel"}) {
    const Outcome r = run({command}, fullOutput);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "quiltora: error: cannot write to the standard output\n") << command;
  }
}

// Read through the module of more formats (a TIFF of several pages) or of
// TIFF and EXR (an EXR of several parts), the warning is said once alike.
TEST_F(Command, AnInputOfSeveralPartsSaysOnceThatItsFirstIsUsed) {
  const struct {
    const char* name;
    OIIO::TypeDesc type;
  } inputs[] = {{"pages.tif", OIIO::TypeDesc::UINT8}, {"parts.exr", OIIO::TypeDesc::FLOAT}};
  for (const auto& in : inputs) {
    const std::string input = path(in.name);
    {
      auto out = OIIO::ImageOutput::create(input);
      ASSERT_TRUE(out);
      const OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(64, 48, 4, in.type), OIIO::ImageSpec(64, 48, 4, in.type)};
      const std::vector<float> pixels(64 * 48 * 4, 0.75f);
      ASSERT_TRUE(out->open(input, 2, specs));
      ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
      ASSERT_TRUE(out->open(input, specs[1], OIIO::ImageOutput::AppendSubimage));
      ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
      ASSERT_TRUE(out->close());
    }
    for (const char* jobs : {"1", "2"}) {
      SCOPED_TRACE(std::string(in.name) + " --jobs " + jobs);
      const Outcome r = run({"render", "-i", input, "-o", path("p.#.png"), "--frames", "1-3", "--jobs", jobs});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "quiltora: warning: " + input + " holds 2 parts; only the first is read\n");
    }
  }
}

TEST_F(Command, AnImageStoredTurnedIsReadAsStoredUnlessAutoOrientTurnsIt) {
  const std::string input = path("turned.jpg");
  {
    OIIO::ImageSpec spec(40, 20, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("Orientation", 6);
    const std::vector<uint8_t> pixels(40 * 20 * 3, 128);
    auto out = OIIO::ImageOutput::create(input);
    ASSERT_TRUE(out->open(input, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
    ASSERT_TRUE(out->close());
  }
  const Outcome stored = run({"render", "-i", input, "-o", path("s.#.png"), "--frames", "1-2"});
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.err, "quiltora: warning: " + input +
                            " is stored turned or mirrored (orientation 6); it is read as stored (--auto-orient turns "
                            "it upright)\n");
  EXPECT_EQ(readFile(path("s.0001.png")).width, 40);
  const Outcome upright = run({"render", "-i", input, "-o", path("u.png"), "--auto-orient"});
  EXPECT_EQ(upright.status, 0) << upright.err;
  EXPECT_EQ(upright.err, "");
  EXPECT_EQ(readFile(path("u.png")).width, 20);
  EXPECT_EQ(readFile(path("u.png")).height, 40);
}

TEST_F(Command, InfoListsTheDescriptionAboutTextAndControls) {
  const Outcome r = run({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* text : {"Quiltora\n", "category      Vormel", "match name    Quiltora by Ulvenmark", "(0x80601)",
                           "About:", "Controls:", "Tile Size            --tile-size", "2 to 2000",
                           "circle|polygon|layer", "Dropshadow Opacity   --dropshadow-opacity   percent       0% to 100%"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

}  // namespace
}  // namespace quiltora::cli

namespace quiltora::cli {
namespace {

// Writes a 640x360 image of `parts` parts (pages, or EXR parts), stored in
// tiles when tile > 0, its pixels varying so every frame differs in its bits.
void writeInput(const std::string& file, OIIO::TypeDesc type, int parts, int tile) {
  constexpr int W = 640, H = 360;
  std::vector<OIIO::ImageSpec> specs;
  for (int p = 0; p < parts; ++p) {
    OIIO::ImageSpec spec(W, H, 4, type);
    if (tile > 0) spec.tile_width = spec.tile_height = tile;
    if (parts > 1) spec.attribute("name", "part" + std::to_string(p));
    specs.push_back(spec);
  }
  std::vector<float> pixels(size_t{W} * H * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  auto out = OIIO::ImageOutput::create(file);
  ASSERT_TRUE(out) << file;
  ASSERT_TRUE(out->open(file, parts, specs.data())) << out->geterror();
  for (int p = 0; p < parts; ++p) {
    if (p > 0) {
      ASSERT_TRUE(out->open(file, specs[p], OIIO::ImageOutput::AppendSubimage)) << out->geterror();
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close());
}

// Workers render every kind of input exactly as one process does, and never
// hang: each case many times with two and three workers, all on one core
// where the machine allows it (a busy machine is where a worker that
// inherited a stuck library lock showed), every run under a time limit.
TEST_F(Command, WorkersRenderEveryKindOfInputAsOneProcessDoes) {
  writeInput(path("one.tif"), OIIO::TypeDesc::UINT8, 1, 0);
  writeInput(path("pages.tif"), OIIO::TypeDesc::UINT16, 2, 0);
  writeInput(path("tiled.tif"), OIIO::TypeDesc::UINT16, 1, 64);
  writeInput(path("tiled.exr"), OIIO::TypeDesc::HALF, 1, 64);
  writeInput(path("parts.exr"), OIIO::TypeDesc::FLOAT, 2, 0);
  for (int f = 1; f <= 3; ++f) writeInput(path("seq." + std::to_string(f) + ".png"), OIIO::TypeDesc::UINT8, 1, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"tiff", {"-i", path("one.tif")}},
      {"tiff-pages", {"-i", path("pages.tif")}},
      {"tiled-tiff", {"-i", path("tiled.tif")}},
      {"tiled-exr", {"-i", path("tiled.exr")}},
      {"exr-parts", {"-i", path("parts.exr")}},
      {"sequence", {"-i", path("seq.@.png")}},
      {"layer", {"--shape", "layer", "--layer", path("one.tif"), "--size", "640x360"}},
  };
  const auto oneCore = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    ::sched_setaffinity(0, sizeof cpus, &cpus);  // where it is refused, the run is only less busy
  };
  const char* repeat = std::getenv("QUILTORA_STRESS_REPEAT");
  const int repeats = repeat ? std::max(1, std::atoi(repeat)) : 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"render", "--frames", "1-3", "--depth", "16"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto with = [&](const std::string& output, const char* jobs) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-o", path(output), "--jobs", jobs});
      return a;
    };
    const std::string ref = std::string(c.name) + "-ref.#.png";
    const Outcome reference = run(with(ref, "1"), {}, 60);
    ASSERT_EQ(reference.status, 0) << reference.err;
    for (int n = 0; n < repeats; ++n) {
      for (const char* jobs : {"2", "3"}) {
        const std::string out = std::string(c.name) + "-j" + jobs + ".#.png";
        const Outcome r = run(with(out, jobs), oneCore, 60);
        ASSERT_EQ(r.status, 0) << "run " << n << " with " << jobs << " workers: " << r.err;
        for (int f = 1; f <= 3; ++f) {
          const std::string frame = ".000" + std::to_string(f) + ".png";
          ASSERT_EQ(slurp(path(std::string(c.name) + "-j" + jobs + frame)),
                    slurp(path(std::string(c.name) + "-ref" + frame)))
              << "frame " << f << ", run " << n << " with " << jobs << " workers";
        }
      }
    }
  }
}

// --keep-going: a frame that fails does not stop the rest, in one process
// or in workers; --frame-log: a line per frame and nothing else but errors.
TEST_F(Command, KeepGoingRendersTheOtherFramesAndLogsOneLineEach) {
  ASSERT_EQ(run({"render", "-o", path("in.#.png"), "--size", "48x27", "--frames", "1-4"}).status, 0);
  fs::remove(path("in.0002.png"));
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const std::string out = path(std::string("j") + jobs + ".#.png");
    const Outcome r = run({"render", "-i", path("in.#.png"), "-o", out, "--frames", "1-4", "--jobs", jobs,
                           "--keep-going", "--frame-log"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines;
    std::istringstream log(r.err);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    const auto name = [&](int f) { return path(std::string("j") + jobs + ".000" + std::to_string(f) + ".png"); };
    std::vector<std::string> expected{"quiltora: failed frame 2: cannot read " + path("in.0002.png") + ": no such file",
                                      "quiltora: wrote frame 1: " + name(1), "quiltora: wrote frame 3: " + name(3),
                                      "quiltora: wrote frame 4: " + name(4)};
    // The closing error line, of the whole sequence, workers or not.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "quiltora: error: 1 of 4 frames failed (2)") << r.err;
    lines.erase(lines.begin());
    EXPECT_EQ(lines, expected) << r.err;
    EXPECT_TRUE(fs::exists(name(4)) && fs::exists(name(3)) && fs::exists(name(1)) && !fs::exists(name(2)));
  }
  // Without --keep-going the first failure still stops the sequence.
  const Outcome stops = run({"render", "-i", path("in.#.png"), "-o", path("s.#.png"), "--frames", "1-4"});
  EXPECT_EQ(stops.status, 1);
  EXPECT_FALSE(fs::exists(path("s.0003.png")));
}

// A damaged frame later in a sequence is said in the one line a single
// process says, whichever process renders it: a worker reads its images
// apart as the single process does, so no codec's own text reaches stderr,
// and with --keep-going the sequence's closing line counts all its frames.
TEST_F(Command, ADamagedLaterFrameIsSaidAsOneProcessSaysIt) {
  ASSERT_EQ(run({"render", "-o", path("in.#.png"), "--size", "48x27", "--frames", "1-6"}).status, 0);
  const std::string png = slurp(path("in.0001.png"));
  const auto cut = [&](const char* name) { std::ofstream(path(name), std::ios::binary) << png.substr(0, png.size() / 2); };
  cut("in.0004.png");
  std::string single;
  for (const char* jobs : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Outcome r = run({"render", "-i", path("in.#.png"), "-o", path(std::string("s") + jobs + ".#.png"),
                           "--frames", "1-6", "--jobs", jobs});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("quiltora: error: cannot read " + path("in.0004.png") + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (single.empty()) single = r.err;
    EXPECT_EQ(r.err, single);
  }

  cut("in.0003.png");
  for (const char* jobs : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const std::string out = path(std::string("k") + jobs + ".#.png");
    const Outcome r =
        run({"render", "-i", path("in.#.png"), "-o", out, "--frames", "1-6", "--jobs", jobs, "--keep-going"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines;
    std::istringstream said(r.err);
    for (std::string line; std::getline(said, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines.back(), "quiltora: error: 2 of 6 frames failed (3, 4)");
    std::sort(lines.begin(), lines.end() - 1);  // the workers' frames end in either order
    EXPECT_EQ(lines[0].rfind("quiltora: error: frame 3: cannot read " + path("in.0003.png") + ": ", 0), 0u) << r.err;
    EXPECT_EQ(lines[1], "quiltora: error: frame 4: " + single.substr(std::string("quiltora: error: ").size(),
                                                                    single.size() - 1 - std::string("quiltora: error: ").size()));
    for (const int f : {1, 2, 5, 6})
      EXPECT_TRUE(fs::exists(path(std::string("k") + jobs + ".000" + std::to_string(f) + ".png"))) << f;
  }
}

// Where a file system has no unnamed files, the partial file has a name; a
// rerun recognises one no living writer holds and removes it, leaves one a
// living writer holds alone, and --skip-existing never takes one for a frame.
TEST_F(Command, PartialFilesOfKilledWritersAreRemovedByTheNextRender) {
  const auto named = [](bool on) {
    if (on) ::setenv("QUILTORA_TEST_NAMED_PARTIAL_FILES", "1", 1);
    else ::unsetenv("QUILTORA_TEST_NAMED_PARTIAL_FILES");
  };
  const std::vector<std::string> sequence{"render", "-o", path("f.#.png"), "--size", "48x27", "--frames", "1-3"};
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "--skip-existing" : "rendered over");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    if (skip) {
      ASSERT_EQ(run(sequence).status, 0);
    }
    // Frame 2's left by a killed writer; frame 3's held by a living one.
    std::ofstream(path(".f.0002.quiltora-partial.png")) << "half a frame";
    std::ofstream(path(".f.0003.quiltora-partial.png")) << "being written";
    const int held = ::open(path(".f.0003.quiltora-partial.png").c_str(), O_WRONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    std::vector<std::string> args = sequence;
    if (skip) args.push_back("--skip-existing");
    const Outcome r = run(args, [&] { named(true); });
    ::close(held);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{".f.0003.quiltora-partial.png", "f.0001.png", "f.0002.png", "f.0003.png"}));
    EXPECT_EQ(slurp(path(".f.0003.quiltora-partial.png")), "being written");
    EXPECT_EQ(readFile(path("f.0002.png")).width, 48) << "a whole frame";
  }
  // Killed outright while a frame is written under its partial name: the
  // rerun leaves whole frames only.
  for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  named(true);
  StartedRender render = startRender({"render", "-o", path("k.#.png"), "--size", "1600x1600", "--frames", "1-3",
                                      "--compression", "9", "--progress"},
                                     "quiltora: wrote frame 1:");
  named(false);
  ASSERT_GT(render.pid, 0);
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = fs::exists(path(".k.0002.quiltora-partial.png")) || fs::exists(path("k.0002.png"));
    if (!seen) ::usleep(500);
  }
  ::kill(render.pid, SIGKILL);
  render.readToEnd();
  ::waitpid(render.pid, nullptr, 0);
  EXPECT_TRUE(seen);
  const Outcome rest = run({"render", "-o", path("k.#.png"), "--size", "1600x1600", "--frames", "1-3", "--progress",
                            "--skip-existing"},
                           [&] { named(true); });
  ASSERT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"k.0001.png", "k.0002.png", "k.0003.png"}));
}

// quiltora farm slurm against stand-ins for Slurm's tools: a cluster with the
// partitions farm and big, arrays of at most 4 tasks, and an sbatch that says
// what the case asks and records that it was run.
class Farm : public Command {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    tool("sinfo", "printf 'farm\\nbig\\n'");
    tool("scontrol", "[ \"$1 $2\" = 'show config' ] && printf 'Configuration data\\nMaxArraySize            = 4\\nMaxJobCount = 10000\\n'");
    sbatchSays("4711\\n", 0);
    fs::create_directories(dir_ / "out");
    ASSERT_EQ(run({"render", "-o", path("in.#.png"), "--size", "48x27", "--frames", "1-8"}).status, 0);
  }
  void tool(const std::string& name, const std::string& body) {
    std::ofstream(bin_ / name) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  void sbatchSays(const std::string& text, int status) {
    tool("sbatch", "echo \"$@\" >> '" + (bin_ / "sbatch.ran").string() + "'\ncp \"${@: -1}\" '" +
                       (bin_ / "submitted.sh").string() + "'\nprintf '" + text + "'\nexit " + std::to_string(status));
  }
  bool submitted() const { return fs::exists(bin_ / "sbatch.ran"); }
  // Runs farm slurm in the test's folder with the stand-ins first on the PATH.
  Outcome farm(std::vector<std::string> args) {
    args.insert(args.begin(), {"farm", "slurm"});
    return run(args, [&] {
      ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    });
  }
  quiltora::testing::TempFolder binFolder_{"farm-bin"};
  const fs::path bin_ = binFolder_.path() / "bin";
};

// Whatever a task would fail on, or sbatch would refuse in a way that lets
// the next line run as shell, is refused before anything is submitted, in
// one line that names the problem.
TEST_F(Farm, EverythingATaskNeedsIsCheckedBeforeSubmitting) {
  fs::remove(path("in.0006.png"));
  fs::create_directories(dir_ / "nl\ntouch PWNED\n#");
  fs::create_directories(dir_ / "back\\slash");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<std::string> base{"-o", "out/f.#.png", "--size", "48x27"};
  const Case cases[] = {
      {{"--frames", "1-8", "--chunk", "2", "-i", "in.#.png"}, 1,
       "cannot read " + path("in.0006.png") + ": no such file (-i " + path("in.#.png") +
           ": 1 of the 8 frames' images cannot be read: 6); nothing was submitted"},
      {{"--frames", "1-4", "--chunk", "2", "--layer", "in.#.png", "--shape", "layer", "--frames", "5-7"}, 1,
       "cannot read " + path("in.0006.png") + ": no such file (the layer " + path("in.#.png") +
           ": 1 of the 3 frames' images cannot be read: 6); nothing was submitted"},
      {{"--frames", "1-4", "--chunk", "2", "--preset", "none.json"}, 1, "cannot read preset none.json: no such file"},
      {{"--frames", "1-4", "--chunk", "2", "-o", "gone/f.#.png"}, 1, "cannot write " + path("gone/f.0001.png") + ": no folder"},
      {{"--frames", "1-4", "--chunk", "2", "--partition", "gpu"}, 2,
       "--partition: the cluster has no partition \"gpu\" (it has big, farm)"},
      {{"--frames", "1-4", "--chunk", "2", "--partition", "farm,gpu"}, 2, "--partition: the cluster has no partition \"gpu\""},
      {{"--frames", "1-40", "--chunk", "2"}, 2,
       "--chunk 2: 40 frames make 20 array tasks, but the cluster takes at most 4 (MaxArraySize); --chunk 10 or more fits"},
      {{"--frames", "1-4", "--chunk", "2", "-o", "nl\ntouch PWNED\n#/f.#.png"}, 2,
       "farm slurm: \"nl\\ntouch PWNED\\n#/f.#.png\" cannot go into a batch script: it holds a line break"},
      {{"--frames", "1-4", "--chunk", "2", "--partition", "farm\ntouch${IFS}PWNED"}, 2,
       "--partition: \"farm\\ntouch${IFS}PWNED\" is not a partition name"},
      {{"--frames", "1-4", "--chunk", "2", "--log-folder", "lf\n#SBATCH --comment=X\n#"}, 2,
       "--log-folder: \"" + path("lf\\n#SBATCH --comment=X\\n#") + "\" cannot go into a batch script: it holds a line break"},
      {{"--frames", "1-4", "--chunk", "2", "--log-folder", "back\\slash"}, 2,
       "--log-folder: \"" + path("back\\slash") + "\" holds a backslash"},
      {{"--frames", "1-4", "--chunk", "2", "--job-name", "a b"}, 2, "--job-name: \"a b\" may hold only letters"},
      // The render's own options, checked as render checks them.
      {{"--frames", "1-4", "--chunk", "2", "--jobs", "100000"}, 2, "--jobs: must be 1 to 256 (got 100000)"},
      {{"--frames", "1-4,3", "--chunk", "2"}, 2, "--frames: frame 3 is given twice"},
      {{"--frames", "1-4", "--chunk", "2", "-o", "out/f.png"}, 2, "--output: out/f.png has no frame number"},
      {{"--frames", "1-4", "--chunk", "2", "--fps", "0"}, 2, "--fps: must be between 0.001 and 100000"},
      {{"--frames", "90000000", "--chunk", "2", "--fps", "29.97"}, 2,
       "--frames: frame 90000000 is beyond the host's time range (at most 2147483 at this --fps)"},
      {{"--frames", "1-4", "--chunk", "2", "--resolution", "double"}, 2, "--resolution: unknown choice \"double\""},
      {{"--frames", "1-4", "--chunk", "2", "--size", "0x5"}, 2, "--size: \"0x5\" is not a size"},
      {{"--frames", "1-4", "--chunk", "2", "--depth", "12"}, 2, "--depth: \"12\" is not a depth"},
      {{"--frames", "1-4", "--chunk", "2", "--compression", "11"}, 2, "--compression: \"11\" is not a PNG compression level"},
      {{"--frames", "1-4", "--chunk", "2", "-o", "out/f.#.jpg", "--compression", "3"}, 2,
       "--compression: only PNG output has a compression level"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = farm(args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("quiltora: error: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(submitted()) << c.message;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.farm")) << "no log folder made for a job not submitted";
}

// The batch script is written whole or not at all: a write that fails (here
// past a file size limit, its signal ignored) is said in one line, nothing is
// submitted and nothing is left in the log folder, not even part of a file.
TEST_F(Farm, AScriptThatCannotBeWrittenWholeIsNeitherSubmittedNorLeft) {
  const std::vector<std::string> args{"-o", "out/f.#.png", "--frames", "1-8", "--chunk", "2", "--size", "48x27"};
  std::vector<std::string> dry = args;
  dry.push_back("--dry-run");
  const Outcome script = farm(dry);
  ASSERT_EQ(script.status, 0) << script.err;
  constexpr rlim_t LIMIT = 400;  // room for the error's line, not for the script
  ASSERT_GT(script.out.size(), LIMIT);
  const Outcome r = run({"farm", "slurm", "-o", "out/f.#.png", "--frames", "1-8", "--chunk", "2", "--size", "48x27"}, [&] {
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{LIMIT, LIMIT};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("quiltora: error: cannot write " + path("out.farm/.quiltora-submit-"), 0), 0u) << r.err;
  EXPECT_NE(r.err.find(".sh: " + std::string(std::strerror(EFBIG))), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(submitted());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "out.farm")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The job id is found however sbatch dresses it; a job sbatch took but gave
// no id for keeps its script and says to look before submitting again; a
// refused one leaves nothing. The logs and the script go beside the frames'
// folder, every path in the script absolute.
TEST_F(Farm, SubmitsAndFindsTheJobIdHoweverSbatchSaysIt) {
  struct Case {
    std::string says;
    int sbatchStatus;
    int status;
    std::string id;
  };
  const Case cases[] = {
      {"4711\\n", 0, 0, "4711"},
      {"sbatch: warning: the queue is long\\n4712;cluster-a\\n", 0, 0, "4712"},
      {"Site banner 2026\\nSubmitted batch job 4713\\n", 0, 0, "4713"},
      {"queued, have a nice day\\n", 0, 1, ""},
      {"", 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove_all(dir_ / "out.farm");
    fs::remove(bin_ / "sbatch.ran");
    sbatchSays(c.says, c.sbatchStatus);
    const Outcome r = farm({"-o", "out/f.#.png", "-i", "in.#.png", "--frames", "1-8", "--chunk", "2", "--size", "48x27"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(submitted());
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir_ / "out.farm")) kept.push_back(e.path().filename().string());
    if (!c.id.empty()) {
      EXPECT_EQ(r.out, c.id + "\n");
      EXPECT_EQ(kept, std::vector<std::string>{"quiltora-" + c.id + ".sh"});
      const std::string script = slurp(dir_ / "out.farm" / ("quiltora-" + c.id + ".sh"));
      EXPECT_EQ(script, slurp(bin_ / "submitted.sh"));
      EXPECT_NE(script.find("\n#SBATCH --output=" + path("out.farm/quiltora-%A-%a.log") + "\n"), std::string::npos)
          << script;
      EXPECT_NE(script.find(" -o '" + path("out/f.#.png") + "' -i '" + path("in.#.png") + "' "), std::string::npos)
          << script;
      EXPECT_NE(r.err.find("quiltora farm status " + c.id + " --log-folder " + path("out.farm")), std::string::npos)
          << r.err;
    } else if (c.sbatchStatus == 0) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].rfind("quiltora-unknown-", 0), 0u) << kept[0];
      EXPECT_NE(r.err.find("sbatch accepted the job but said no job id (\"queued, have a nice day\"): it may be "
                           "queued, so look at squeue before submitting again"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(kept, std::vector<std::string>{});
      EXPECT_EQ(r.err.rfind("quiltora: error: sbatch refused the job", 0), 0u) << r.err;
    }
  }
}

// The tasks' logs and the output folder make the job's status: frames
// written, there before, failed with the reason (one a task's render could
// not say, killed outright, included) and not yet rendered. The tasks here
// are the submitted script run by bash, as a node runs it.
TEST_F(Farm, StatusSaysWhatBecameOfEveryFrame) {
  const Outcome submit = farm({"-o", "out/f.#.png", "-i", "in.#.png", "--frames", "1-8", "--chunk", "2", "--size", "48x27",
                               "--job-name", "look"});
  ASSERT_EQ(submit.status, 0) << submit.err;
  const fs::path logs = dir_ / "out.farm";
  const std::string script = (logs / "look-4711.sh").string();
  const auto task = [&](int t) {
    const std::string command = "SLURM_ARRAY_TASK_ID=" + std::to_string(t) + " SLURM_ARRAY_JOB_ID=4711 bash '" +
                                script + "' >> '" + (logs / ("look-4711-" + std::to_string(t) + ".log")).string() +
                                "' 2>&1";
    return std::system(command.c_str());
  };
  const auto status = [&] {
    return run({"farm", "status", "4711", "--log-folder", logs.string()});
  };
  // Task 0 renders; task 1 finds frame 3's image gone and still renders 4;
  // task 2 was killed outright, and frame 6 was there before; task 3 has not run.
  const std::string in3 = slurp(path("in.0003.png"));
  fs::remove(path("in.0003.png"));
  ASSERT_EQ(task(0), 0);
  EXPECT_NE(task(1), 0);
  ASSERT_EQ(run({"render", "-o", path("out/f.#.png"), "--size", "48x27", "--frames", "6"}).status, 0);
  std::ofstream(logs / "look-4711-2.log") << "quiltora farm: task 2 of job 4711 on n2: frames 5-6\n"
                                          << "quiltora farm: task 2: quiltora ended by signal KILL on n2\n";
  std::ofstream(path("out/.f.0005.quiltora-partial.png")) << "half";
  const Outcome partway = status();
  EXPECT_EQ(partway.status, 1) << partway.err;
  EXPECT_EQ(partway.out, "job 4711 (look): 8 frames in 4 tasks of 2, " + path("out/f.#.png") +
                             "; 3 of 4 tasks have started\n"
                             "written 3, skipped 1 (there before), failed 2, missing 2\n"
                             "failed frame 3: cannot read " + path("in.0003.png") + ": no such file (task 1)\n"
                             "failed frame 5: task 2: quiltora ended by signal KILL on n2\n"
                             "missing frames 7-8 (not rendered yet)\n"
                             "1 partial file of killed renders beside the frames (the next render of their frames "
                             "removes them)\n");
  // The log has a line per frame and its errors, nothing else.
  const std::string log = slurp(logs / "look-4711-1.log");
  EXPECT_EQ(log.rfind("quiltora farm: task 1 of job 4711 on ", 0), 0u) << log;
  EXPECT_EQ(log.substr(log.find('\n') + 1),
            "quiltora: failed frame 3: cannot read " + path("in.0003.png") + ": no such file\nquiltora: wrote frame 4: " +
                path("out/f.0004.png") + "\nquiltora: error: 1 of 2 frames failed (3)\n");
  // The reruns: every frame there, the partial file gone.
  std::ofstream(path("in.0003.png"), std::ios::binary) << in3;
  EXPECT_EQ(task(1), 0);
  EXPECT_EQ(task(2), 0);
  EXPECT_EQ(task(3), 0);
  const Outcome done = status();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("\nwritten 7, skipped 1 (there before), failed 0, missing 0\n"), std::string::npos) << done.out;
  EXPECT_FALSE(fs::exists(path("out/.f.0005.quiltora-partial.png")));
  // The script itself names the job as well; a job with no script here is said so.
  EXPECT_EQ(run({"farm", "status", script}).out, done.out);
  const Outcome none = run({"farm", "status", "99", "--log-folder", logs.string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "quiltora: error: no script of job 99 (NAME-99.sh) in " + logs.string() +
                          " (--log-folder names the folder farm slurm put it in)\n");
}

}  // namespace
}  // namespace quiltora::cli
