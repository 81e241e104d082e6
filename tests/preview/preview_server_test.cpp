// quiltora preview as a browser meets it: the command runs as a subprocess
// and every request goes through an HTTP client. What it serves is held
// against the command itself: info's controls, render's frames and messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "images/image_file.h"
#include "preview/routes.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a shell line in `folder` (the command line the page copies, say).
Outcome shell(const std::string& line, const fs::path& folder) {
  const fs::path out = folder / ".out", err = folder / ".err";
  const std::string full = "cd '" + folder.string() + "' && " + line + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(full.c_str());
  Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Appended: GCC 12 warns falsely of "'" + word + "'" at -O3.
std::string quoted(const std::string& word) {
  std::string q = "'";
  q += word;
  q += "'";
  return q;
}

Outcome quiltora(const std::vector<std::string>& args, const fs::path& folder) {
  std::string line = quoted(QUILTORA_EXE);
  for (const auto& a : args) {
    line += " ";
    line += quoted(a);
  }
  return shell(line, folder);
}

// The one-line error a command printed, without the command's own prefix.
std::string errorLine(const Outcome& o) {
  std::string line = o.err.substr(0, o.err.find('\n'));
  const std::string prefix = "quiltora: error: ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

// A running `quiltora preview`: started on a free port in a folder of its
// own, stopped (SIGTERM) when it goes out of scope.
class Preview {
 public:
  Preview(std::vector<std::string> args, const fs::path& folder,
          const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    args.insert(args.begin(), {QUILTORA_EXE, "preview", "--port", "0"});
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    err_ = folder / ".preview-stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      ::close(out[0]);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::setenv("TMPDIR", folder.c_str(), 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The first line names the address; a server that fails says why and ends.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    firstLine_ = line.substr(0, line.find('\n'));
    const size_t at = firstLine_.find("http://127.0.0.1:");
    if (at != std::string::npos) port_ = std::stoi(firstLine_.substr(at + 17));
    const size_t key = firstLine_.find("/?key=");
    if (key != std::string::npos) key_ = firstLine_.substr(key + 6, firstLine_.find(' ', key) - key - 6);
  }
  ~Preview() { stop(SIGTERM); }

  // Ends the server with a signal; its exit status.
  int stop(int signal) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        ::close(out_);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(out_);
    ADD_FAILURE() << "the preview did not stop within 15 seconds of signal " << signal;
    return -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& key() const { return key_; }
  // The header a page that has visited the printed address sends.
  std::string cookie() const { return "quiltora-key-" + std::to_string(port_) + "=" + key_; }
  // A client with no key at all.
  std::unique_ptr<httplib::Client> stranger() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(60, 0);
    return c;
  }
  const std::string& firstLine() const { return firstLine_; }
  std::string stderrText() const { return slurp(err_); }
  std::unique_ptr<httplib::Client> client() const {
    auto c = stranger();
    c->set_default_headers({{"Cookie", cookie()}});
    return c;
  }
  httplib::Result post(const std::string& path, const json& body) const {
    return client()->Post(path.c_str(), body.dump(), "application/json");
  }
  json state() const {
    auto r = client()->Get("/api/state");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "the server stopped serving its state";
      return json::object();
    }
    return json::parse(r->body);
  }
  // Sets a control by its option name; the reply.
  httplib::Result set(const std::string& option, const std::string& value) const {
    return post("/api/control", {{"index", indexOf(option)}, {"value", value}});
  }
  int32_t indexOf(const std::string& option) const {
    const json s = state();
    for (const auto& c : s["controls"])
      if (c["option"] == option) return c["index"].get<int32_t>();
    ADD_FAILURE() << "no control --" << option;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  int status_ = -1;
  fs::path err_;
  std::string firstLine_;
  std::string key_;
};

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

class PreviewServer : public ::testing::Test {
 protected:
  quiltora::testing::TempFolder folder_{"preview"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(PreviewServer, ServesTheControlsInfoLists) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.firstLine() << preview.stderrText();
  const json controls = preview.state()["controls"];
  const Outcome info = quiltora({"info"}, dir_);
  ASSERT_EQ(info.status, 0) << info.err;
  const std::string table = info.out.substr(info.out.find("Controls:\n"));
  ASSERT_GT(controls.size(), 20u);
  for (const auto& c : controls) {
    // The info table's row, rebuilt from what the page is given.
    const std::string type = c["type"];
    const bool settable = type != "group" && type != "group end" && !c["name"].get<std::string>().empty();
    const std::string option = !settable ? "" : "--" + c["option"].get<std::string>() + (type == "layer" ? " FILE" : "");
    const std::string name = c["name"].get<std::string>().empty() ? "(end of group)" : c["name"].get<std::string>();
    const std::string row = "  " + padded(std::to_string(c["index"].get<int>()), 4) + padded(name, 21) +
                            padded(option, 23) + padded(type, 14) + padded(c["range"], 28) +
                            c["default"].get<std::string>() + "\n";
    EXPECT_NE(table.find(row), std::string::npos) << "info lists no row\n" << row << "in\n" << table;
  }
  // As many rows as controls: nothing served that info does not list.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), static_cast<long>(controls.size()) + 2);
}

TEST_F(PreviewServer, PanelFollowsTheModulesUpdates) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const int32_t edges = preview.indexOf("edges");
  const auto hidden = [&](const json& s, int32_t index) { return s["panel"][std::to_string(index)]["hidden"].get<bool>(); };
  EXPECT_TRUE(hidden(preview.state(), edges));
  auto r = preview.set("shape", "polygon");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(hidden(json::parse(r->body), edges));
  EXPECT_EQ(json::parse(r->body)["values"][std::to_string(preview.indexOf("shape"))], "polygon");
  // The module's panel as quiltora panel reports it for the same values.
  const Outcome panel = quiltora({"panel", "--shape", "polygon"}, dir_);
  ASSERT_EQ(panel.status, 0) << panel.err;
  const json served = json::parse(r->body)["panel"];
  const json now = preview.state();
  for (const auto& c : now["controls"]) {
    if (c["type"] == "group end") continue;
    const json& p = served[std::to_string(c["index"].get<int>())];
    const std::string row = padded(c["name"], 22) + padded(p["hidden"].get<bool>() ? "hidden" : "shown", 8) +
                            (p["disabled"].get<bool>() ? "disabled" : "enabled") + "\n";
    EXPECT_NE(panel.out.find(row), std::string::npos) << row << "not in\n" << panel.out;
  }
}

// The host's bytes of a frame the command wrote, read back as the command reads files.
std::vector<uint8_t> fileBytes(const fs::path& file) {
  const Raster r = readImage(file);
  return std::vector<uint8_t>(r.bytes.begin(), r.bytes.end());
}

std::vector<uint8_t> rawFrame(const Preview& preview, int32_t frame) {
  auto r = preview.post("/api/render", {{"frame", frame}, {"downsample", 1}, {"raw", true}});
  if (!r || r->status != 200) {
    ADD_FAILURE() << "no frame: " << (r ? r->body : "no answer");
    return {};
  }
  return {r->body.begin(), r->body.end()};
}

TEST_F(PreviewServer, FullResolutionEqualsRenderInEveryDepth) {
  struct Case {
    std::string depth, file;
  };
  for (const Case& c : {Case{"8", "frame.png"}, Case{"16", "frame.png"}, Case{"32", "frame.tif"}}) {
    SCOPED_TRACE("depth " + c.depth);
    const fs::path saved = dir_ / ("look-" + c.depth + ".json");
    Preview preview({"--size", "320x180", "--depth", c.depth, "--save", saved.string(), "--preset",
                     QUILTORA_PRESETS "/drift.json"},
                    dir_);
    ASSERT_GT(preview.port(), 0) << preview.stderrText();
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"tile-size", "37.25"}, {"dropshadow-on", "on"}, {"dropshadow-blur", "3"}, {"color", "#20C0A0"}}) {
      auto r = preview.set(option, value);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
    }
    const std::vector<uint8_t> view = rawFrame(preview, 12);
    ASSERT_FALSE(view.empty());

    // The same values as options.
    const Outcome direct =
        quiltora({"render", "-q", "-o", c.file, "--size", "320x180", "--depth", c.depth, "--preset",
                  QUILTORA_PRESETS "/drift.json", "--frames", "12", "--tile-size", "37.25", "--dropshadow-on",
                  "--dropshadow-blur", "3", "--color", "#20C0A0"},
                 dir_);
    ASSERT_EQ(direct.status, 0) << direct.err;
    const fs::path written = dir_ / c.file;
    EXPECT_TRUE(fileBytes(written) == view) << "the view differs from render's frame";
    fs::remove(written);

    // The saved preset, rendered by render --preset.
    auto s = preview.post("/api/save", json::object());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->status, 200) << s->body;
    const json preset = json::parse(slurp(saved));
    EXPECT_TRUE(preset["Offset"].is_array() && preset["Offset"].size() == 2) << preset.dump();
    const Outcome fromPreset = quiltora(
        {"render", "-q", "-o", c.file, "--size", "320x180", "--depth", c.depth, "--preset", saved.string(), "--frames", "12"},
        dir_);
    ASSERT_EQ(fromPreset.status, 0) << fromPreset.err;
    EXPECT_TRUE(fileBytes(written) == view) << "the saved preset renders another frame";
    fs::remove(written);

    // The page's command line, run as it is copied (its --preset is the saved file).
    auto cmd = preview.client()->Get("/api/command?frame=12");
    ASSERT_TRUE(cmd);
    std::string line = json::parse(cmd->body)["command"];
    ASSERT_EQ(line.rfind("quiltora render -o ", 0), 0u) << line;
    line = quoted(QUILTORA_EXE) + " render -q -o " + c.file + line.substr(line.find(' ', 19));
    const Outcome copied = shell(line, dir_);
    ASSERT_EQ(copied.status, 0) << line << "\n" << copied.err;
    EXPECT_TRUE(fs::exists(written)) << line;
    EXPECT_TRUE(fileBytes(written) == view) << "the copied command renders another frame: " << line;
    fs::remove(written);
  }
}

TEST_F(PreviewServer, UploadedImagesRenderAsTheCommandReadsThem) {
  ASSERT_EQ(quiltora({"render", "-q", "-o", "input.png", "--size", "200x100", "--shape", "polygon"}, dir_).status, 0);
  ASSERT_EQ(quiltora({"render", "-q", "-o", "tile.png", "--size", "40x40", "--color", "#3060F0"}, dir_).status, 0);
  const fs::path kept = dir_ / "kept" / "uploads";
  std::string line;
  std::vector<uint8_t> view;
  {
    Preview preview({"--size", "64x36", "--uploads", "kept/uploads"}, dir_);
    ASSERT_GT(preview.port(), 0) << preview.stderrText();
    for (const auto& [role, file] : {std::pair{"input", "input.png"}, std::pair{"layer", "tile.png"}}) {
      auto r = preview.client()->Post(("/api/image?role=" + std::string(role) + "&name=" + file).c_str(),
                                      slurp(dir_ / file), "application/octet-stream");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
    }
    const json s = preview.state();
    EXPECT_EQ(s["input"]["width"], 200);
    EXPECT_EQ(s["input"]["name"], "input.png");
    EXPECT_EQ(s["layer"], "tile.png");
    ASSERT_EQ(preview.set("shape", "layer")->status, 200);
    view = rawFrame(preview, 1);
    const Outcome direct =
        quiltora({"render", "-q", "-o", "out.png", "-i", "input.png", "--layer", "tile.png", "--shape", "layer"}, dir_);
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_TRUE(fileBytes(dir_ / "out.png") == view);
    // The uploads are kept in the folder asked for, and the copied command names them there.
    line = json::parse(preview.client()->Get("/api/command")->body)["command"];
    EXPECT_NE(line.find(" -i " + (kept / "input.png").string()), std::string::npos) << line;
    EXPECT_NE(line.find(" --layer " + (kept / "tile.png").string()), std::string::npos) << line;
    // With no --save file the page downloads the preset: the values set, the Layer where it is kept.
    auto download = preview.client()->Get("/api/preset");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"quiltora-preset.json\"");
    EXPECT_EQ(json::parse(download->body),
              json::parse(R"({"Shape": "layer", "Layer": )" + json((kept / "tile.png").string()).dump() + "}"));
    // The same file again is the one kept; another of that name is kept beside it.
    auto again = preview.client()->Post("/api/image?role=layer&name=tile.png", slurp(dir_ / "tile.png"),
                                        "application/octet-stream");
    ASSERT_EQ(again->status, 200) << again->body;
    auto other = preview.client()->Post("/api/image?role=layer&name=tile.png", slurp(dir_ / "input.png"),
                                        "application/octet-stream");
    ASSERT_EQ(other->status, 200) << other->body;
    EXPECT_EQ(slurp(kept / "tile.png"), slurp(dir_ / "tile.png"));
    EXPECT_EQ(slurp(kept / "tile-1.png"), slurp(dir_ / "input.png"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kept)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"input.png", "tile-1.png", "tile.png"}));
    // The uploads passed through the private folder and are gone from it.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_directory() && e.path().filename() != "kept") {
        EXPECT_TRUE(fs::is_empty(e.path())) << e.path();
      }
  }
  // After the preview has stopped, the copied command renders the frame it showed.
  fs::remove(dir_ / "out.png");
  const Outcome copied = shell(quoted(QUILTORA_EXE) + " render -q -o out.png" + line.substr(line.find(" -i ")), dir_);
  ASSERT_EQ(copied.status, 0) << line << "\n" << copied.err;
  EXPECT_TRUE(fileBytes(dir_ / "out.png") == view) << line;
}

// Without a folder to keep uploads in, the preset and the command would name
// files that are gone once the preview stops: they are refused, in a line.
TEST_F(PreviewServer, UploadsNotKeptAreNotNamed) {
  ASSERT_EQ(quiltora({"render", "-q", "-o", "input.png", "--size", "20x10"}, dir_).status, 0);
  Preview preview({"--size", "64x36", "--save", "look.json"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  ASSERT_EQ(preview.client()->Get("/api/command")->status, 200);
  auto r = preview.client()->Post("/api/image?role=input&name=input.png", slurp(dir_ / "input.png"),
                                  "application/octet-stream");
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(preview.client()->Post("/api/image?role=layer&name=input.png", slurp(dir_ / "input.png"),
                                   "application/octet-stream")->status, 200);
  for (const auto& [method, path] : {std::pair{"GET", "/api/command"}, std::pair{"GET", "/api/preset"},
                                     std::pair{"POST", "/api/save"}}) {
    SCOPED_TRACE(path);
    auto a = std::string(method) == "GET" ? preview.client()->Get(path) : preview.post(path, json::object());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 422) << a->body;
    const std::string error = json::parse(a->body).value("error", "");
    EXPECT_NE(error.find("input.png is gone once the preview stops"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(dir_ / "look.json"));
}

// A request written by hand, for what a client library would not send.
std::string rawRequest(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST_F(PreviewServer, RefusesBodiesBeyondTheirLimitBeforeReadingThem) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(preview.port()) + "\r\nCookie: " + preview.cookie() + "\r\n";
  struct Case {
    std::string path, length, status, message;
  };
  for (const Case& c : {Case{"/api/image?role=input&name=big.png", "4294967297", "413", "more than the 4294967296"},
                        Case{"/api/preset", "16777217", "413", "more than the 16777216"},
                        Case{"/api/render", "65537", "413", "more than the 65536"}}) {
    SCOPED_TRACE(c.path);
    // The length is claimed, the body never sent: the answer comes at once.
    const std::string reply = rawRequest(preview.port(), "POST " + c.path + " HTTP/1.1\r\n" + host +
                                                             "Content-Length: " + c.length + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << reply;
    EXPECT_NE(reply.find(c.message), std::string::npos) << reply;
  }
  // A body of unstated length, where a length is needed.
  const std::string chunked = rawRequest(preview.port(), "POST /api/control HTTP/1.1\r\n" + host +
                                                             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, 12), "HTTP/1.1 411") << chunked;
  EXPECT_EQ(preview.state()["input"]["width"], 64);
}

TEST_F(PreviewServer, ANewerChangeEndsTheRenderInFlight) {
  // A frame slow enough to be caught in flight: a wide drop shadow over small tiles.
  Preview preview({"--size", "960x540", "--dropshadow-on", "--dropshadow-blur", "24", "--tile-size", "30"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const auto whole = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = preview.post("/api/render", {{"downsample", 1}});
    EXPECT_TRUE(r && r->status == 200);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return std::tuple{std::stoll(r->get_header_value("X-Abort-Checks")),
                      std::stoll(r->get_header_value("X-Progress-Calls")), ms};
  };
  const auto [fullAborts, fullProgress, fullMs] = whole();
  // Asked first: reading the state waits for a render in flight.
  const int32_t tileSize = preview.indexOf("tile-size");
  ASSERT_GT(fullProgress, 100) << "the module reports progress row by row";

  auto slow = std::async(std::launch::async, [&] { return preview.post("/api/render", {{"downsample", 1}}); });
  // Once the render is under way (the module has stamped a part of the
  // frame), a change supersedes it.
  for (int i = 0; i < 4000; ++i) {
    const json p = json::parse(preview.client()->Get("/api/progress")->body);
    if (p["rendering"].get<bool>() && p["percent"].get<int>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto change = preview.post("/api/control", {{"index", tileSize}, {"value", "31"}});
  ASSERT_TRUE(change);
  EXPECT_EQ(change->status, 200) << change->body;
  auto superseded = slow.get();
  ASSERT_TRUE(superseded);
  ASSERT_EQ(superseded->status, 409) << superseded->body;
  const json account = json::parse(superseded->body);
  EXPECT_TRUE(account["superseded"].get<bool>());
  // It ended before the module had composited its rows: fewer checks than a whole frame.
  EXPECT_LT(account["abortChecks"].get<int64_t>() + account["progressCalls"].get<int64_t>(), fullAborts + fullProgress)
      << account.dump();
  // (How soon in time depends on how often the module asks while it stamps: the
  // figures are printed, not held to a number.)
  std::cout << "whole frame: " << fullMs << " ms, " << fullAborts << " abort checks, " << fullProgress
            << " progress calls; superseded: " << account.dump() << "\n";
  // And the server renders on.
  const auto [againAborts, againProgress, againMs] = whole();
  EXPECT_GT(againProgress, 100);
  (void)againAborts;
  (void)againMs;
}

// Every refusal answers in a line and leaves the server serving.
TEST_F(PreviewServer, RefusesWhatItMustAndServesOn) {
  std::ofstream(dir_ / "broken.png") << "\x89PNG\r\n\x1a\n not really";
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::string served = "127.0.0.1:" + std::to_string(preview.port());
  const std::string tileSize = std::to_string(preview.indexOf("tile-size"));

  // The command's own messages for the same mistakes.
  const Outcome outOfRange = quiltora({"render", "-o", "x.png", "--size", "64x36", "--tile-size", "99999"}, dir_);
  const Outcome brokenImage = quiltora({"render", "-o", "x.png", "-i", "broken.png"}, dir_);
  ASSERT_EQ(outOfRange.status, 2);
  ASSERT_EQ(brokenImage.status, 1);

  struct Case {
    std::string what, method, path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string message;  // the reply's error, or a part of it
  };
  const std::string big(preview::MAX_SMALL_BODY + 1, ' ');
  const std::vector<Case> cases = {
      {"a Host of another site (DNS rebinding)", "GET", "/api/state", {{"Host", "attacker.example:" + std::to_string(preview.port())}}, "", 403, "address it serves"},
      {"a Host naming another port", "GET", "/", {{"Host", "127.0.0.1:1"}}, "", 403, "address it serves"},
      {"a change from another site's page", "POST", "/api/control", {{"Origin", "http://attacker.example"}},
       R"({"index": )" + tileSize + R"(, "value": "20"})", 403, "own page"},
      {"a change from a page on another port", "POST", "/api/save", {{"Origin", "http://127.0.0.1:1"}}, "{}", 403, "own page"},
      {"a change from a page under another name of this address", "POST", "/api/control",
       {{"Origin", "http://localhost:" + std::to_string(preview.port())}}, R"({"index": )" + tileSize + R"(, "value": "20"})",
       403, "own page"},
      {"a cross-site fetch", "POST", "/api/render", {{"Sec-Fetch-Site", "cross-site"}}, "{}", 403, "own page"},
      {"a body larger than a change may be", "POST", "/api/control", {}, big, 413, "more than the 65536"},
      {"a value out of range", "POST", "/api/control", {}, R"({"index": )" + tileSize + R"(, "value": "99999"})", 400,
       "Tile Size must be between 2 and 2000"},
      {"a value that is no number", "POST", "/api/control", {}, R"({"index": )" + tileSize + R"(, "value": "big"})", 400,
       "Tile Size: \"big\" is not a number"},
      {"a control that does not exist", "POST", "/api/control", {}, R"({"index": 999, "value": "1"})", 400, "no control number 999"},
      {"a body that is no JSON", "POST", "/api/control", {}, "{not json", 400, "not a JSON object"},
      {"a broken upload", "POST", "/api/image?role=input&name=broken.png", {}, slurp(dir_ / "broken.png"), 422, errorLine(brokenImage)},
      {"an upload for no role", "POST", "/api/image?role=shadow&name=broken.png", {}, "x", 400, "the input or the layer"},
      {"a malformed preset", "POST", "/api/preset?name=bad.json", {}, "{\"Tile Size\": }", 400, "bad.json"},
      {"a preset with a value out of range", "POST", "/api/preset", {}, R"({"Tile Size": 99999})", 400, "Tile Size"},
      {"saving with no --save file", "POST", "/api/save", {}, "", 400, "no --save file"},
      {"a resolution the host has not", "POST", "/api/render", {}, R"({"downsample": 9})", 400, "full, half, third or quarter"},
      {"a path on the machine", "GET", "/../../etc/passwd", {}, "", 404, ""},
      {"a file beside the page", "GET", "/etc/passwd", {}, "", 404, "no such page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = preview.client();
    httplib::Headers headers = c.headers;
    if (!headers.count("Host")) headers.emplace("Host", served);
    httplib::Result r = c.method == "GET" ? client->Get(c.path.c_str(), headers)
                                          : client->Post(c.path.c_str(), headers, c.body, "application/json");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.message.empty()) {
      const json body = json::parse(r->body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << r->body;
      EXPECT_NE(body.value("error", "").find(c.message), std::string::npos) << body.dump() << "\nwants: " << c.message;
    }
    // Still serving, and nothing changed.
    const json s = preview.state();
    EXPECT_EQ(s["values"][tileSize], "50");
  }
  // A refused value leaves no file behind, and the page may write only --save (none here).
  EXPECT_FALSE(fs::exists(dir_ / "x.png"));
  EXPECT_EQ(preview.stop(SIGTERM), 128 + SIGTERM);
}

TEST_F(PreviewServer, SignalsStopItWithTheirStatusAndLeaveNothingBehind) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Preview preview({"--size", "64x36"}, dir_);
    ASSERT_GT(preview.port(), 0) << preview.stderrText();
    // An upload passes through the preview's private folder.
    auto r = preview.client()->Post("/api/image?role=input&name=x.png", "broken", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(preview.stop(signal), 128 + signal);
    EXPECT_NE(preview.stderrText().find("quiltora preview: stopped"), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_TRUE(e.path().filename().string().starts_with(".preview")) << "left behind: " << e.path();
  }
}

// The server reads uploads from many threads at once, and a file that makes
// the image library give up ends the request, not the server: its standard
// error still works after two uploads at once (the line it says when it
// stops), the damaged DPX file is refused with its reason and the server
// serves on, and with an EXR input (whose codec starts threads of its own)
// SIGTERM still stops it in order, its upload folder removed.
TEST_F(PreviewServer, UploadsAtOnceAndDamagedFilesLeaveTheServerWhole) {
  ASSERT_EQ(quiltora({"render", "-q", "-o", "input.png", "--size", "120x80"}, dir_).status, 0);
  ASSERT_EQ(quiltora({"render", "-q", "-o", "input.exr", "--size", "64x36", "--depth", "32"}, dir_).status, 0);
  Preview preview({"-i", "input.exr"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::string png = slurp(dir_ / "input.png");
  auto upload = [&](const std::string& name, const std::string& body) {
    auto r = preview.client()->Post(("/api/image?role=layer&name=" + name).c_str(), body, "application/octet-stream");
    return r ? std::pair(r->status, r->body) : std::pair(-1, std::string());
  };
  auto first = std::async(std::launch::async, upload, "a.png", png);
  auto second = std::async(std::launch::async, upload, "b.png", png);
  EXPECT_EQ(first.get().first, 200);
  EXPECT_EQ(second.get().first, 200);
  const auto [status, body] = upload("damaged.dpx", slurp(QUILTORA_TEST_DATA "/codec-abort.dpx"));
  EXPECT_EQ(status, 422) << body;
  EXPECT_NE(body.find("cannot read damaged.dpx: the file is cut short"), std::string::npos) << body;
  const std::string layer = preview.state().value("layer", "");
  EXPECT_TRUE(layer == "a.png" || layer == "b.png") << "still serving, a good layer kept: " << layer;
  int folders = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.is_directory()) {
      ++folders;
      EXPECT_TRUE(fs::is_empty(e.path())) << "an upload left behind in " << e.path();
    }
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(preview.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_NE(preview.stderrText().find("quiltora preview: stopped\n"), std::string::npos) << preview.stderrText();
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.is_directory()) << "left behind: " << e.path();
}

// Another local user reaches the port but not the printed address: every
// request, whatever it asks (a route added later too), needs the key.
TEST_F(PreviewServer, EveryRequestNeedsTheKeyOfThePrintedAddress) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::string prefix = "quiltora preview: serving http://127.0.0.1:" + std::to_string(preview.port()) + "/?key=";
  ASSERT_EQ(preview.firstLine().rfind(prefix, 0), 0u) << preview.firstLine();
  ASSERT_EQ(preview.key().size(), 32u) << preview.firstLine();
  EXPECT_EQ(preview.key().find_first_not_of("0123456789abcdef"), std::string::npos) << preview.key();
  const std::string host = "127.0.0.1:" + std::to_string(preview.port());
  struct Case {
    std::string what, method, path, cookie;
    int status;
    std::string message;
  };
  const std::string wrongKey(32, '0');
  const std::string otherPort = "quiltora-key-" + std::to_string(preview.port() + 1) + "=" + preview.key();
  const std::vector<Case> cases = {
      {"the page", "GET", "/", "", 403, "needs its key"},
      {"the page's script", "GET", "/preview.js", "", 403, "needs its key"},
      {"the state", "GET", "/api/state", "", 403, "needs its key"},
      {"a frame", "POST", "/api/render", "", 403, "needs its key"},
      {"a change", "POST", "/api/control", "", 403, "needs its key"},
      {"an upload", "POST", "/api/image?role=input&name=x.png", "", 403, "needs its key"},
      {"a route no one has added yet", "GET", "/api/frame-of-tomorrow", "", 403, "needs its key"},
      {"a guessed key", "GET", "/?key=" + wrongKey, "", 403, "not this preview's"},
      {"a guessed key beside a good cookie", "GET", "/api/state?key=" + wrongKey, preview.cookie(), 403, "not this preview's"},
      {"a guessed cookie", "GET", "/api/state", "quiltora-key-" + std::to_string(preview.port()) + "=" + wrongKey, 403,
       "needs its key"},
      {"the key in another preview's cookie", "GET", "/api/state", otherPort, 403, "needs its key"},
      {"the cookie", "GET", "/api/state", "theme=dark; " + preview.cookie(), 200, ""},
      {"the printed address", "GET", "/?key=" + preview.key(), "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = preview.stranger();
    httplib::Headers headers = {{"Host", host}};
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    httplib::Result r = c.method == "GET" ? client->Get(c.path.c_str(), headers)
                                          : client->Post(c.path.c_str(), headers, "{}", "application/json");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 403) {
      EXPECT_NE(json::parse(r->body).value("error", "").find(c.message), std::string::npos) << r->body;
      EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 0) << r->body;
      EXPECT_FALSE(r->has_header("Set-Cookie"));
    }
  }
  // The first visit sets the cookie every later request of the page carries,
  // out of the page's scripts' reach and never sent by another site.
  auto first = preview.stranger()->Get(("/?key=" + preview.key()).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_header_value("Set-Cookie"),
            "quiltora-key-" + std::to_string(preview.port()) + "=" + preview.key() + "; Path=/; HttpOnly; SameSite=Strict");
  // A second preview has a key of its own.
  Preview other({"--size", "64x36"}, dir_);
  ASSERT_GT(other.port(), 0) << other.stderrText();
  EXPECT_NE(other.key(), preview.key());
}

TEST_F(PreviewServer, WarnsWhenOtherMachinesCanReachIt) {
  struct Case {
    std::string address, warning;
  };
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"127.0.0.2", ""}, Case{"::1", ""}, Case{"localhost", ""},
                        Case{"0.0.0.0", "every address of this machine (0.0.0.0)"}, Case{"::", "every address"},
                        Case{"192.0.2.7", "listening on 192.0.2.7, not this machine alone"}}) {
    SCOPED_TRACE(c.address);
    const std::string line = preview::listenWarning(c.address);
    if (c.warning.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find(c.warning), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
  }
  // The address printed is the one listened on, whatever it is.
  preview::Served served{"0.0.0.0", 8642, {}, "k3y"};
  EXPECT_EQ(preview::pageAddress(served), "http://0.0.0.0:8642/?key=k3y");
  served.address = "::";
  EXPECT_EQ(preview::pageAddress(served), "http://[::]:8642/?key=k3y");
}

// Bytes that are no UTF-8, where text is read, are the request's mistake:
// a 4xx whose message shows them escaped.
TEST_F(PreviewServer, BytesThatAreNoTextAreRefusedWithTheirMessage) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  struct Case {
    std::string what, method, path, body, message;
  };
  const std::vector<Case> cases = {
      {"a frame number in the state's query", "GET", "/api/state?frame=%FF7", "", "frame \"\\xFF7\""},
      {"a frame number in the command's query", "GET", "/api/command?frame=1%C0%AF", "", "\\xC0\\xAF"},
      {"a preset's value", "POST", "/api/preset", "{\"Shape\": \"circle\xFF\"}", "\\xFF"},
      {"a preset's key", "POST", "/api/preset", "{\"Tile\xFE Size\": 20}", "\\xFE"},
      {"a value cut mid-character", "POST", "/api/preset", "{\"Shape\": \"\xE2\x82\"}", "\\xE2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.method == "GET" ? preview.client()->Get(c.path.c_str())
                               : preview.client()->Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 400) << r->body;
    EXPECT_LT(r->status, 500) << r->body;
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_NE(body.value("error", "").find(c.message), std::string::npos) << body.dump() << "\nwants: " << c.message;
  }
  EXPECT_EQ(preview.state()["input"]["width"], 64);
}

// Another user who can write the save file's folder plants links under every
// name Save may use: the partial names beside it, and the file's own.
TEST_F(PreviewServer, SaveNeverWritesThroughAPlantedLink) {
  struct Case {
    std::string what;
    bool named;                        // the partial file named from the start
    std::vector<std::string> planted;  // "partial", "own": the partial names (the process's own), "look": the file
    bool saved;
  };
  // A link the user made is the user's choice: Save writes the file it names.
  const fs::path kept = dir_ / "looks" / "kept.json", link = dir_ / "mine.json";
  fs::create_directories(kept.parent_path());
  fs::create_symlink(kept, link);
  {
  Preview preview({"--size", "64x36", "--save", link.string(), "--tile-size", "30"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  auto r = preview.post("/api/save", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(json::parse(slurp(kept)), json::parse(R"({"Tile Size": 30})"));
  }
  const std::vector<Case> cases = {
      {"a link at the partial name", true, {"partial"}, true},
      {"a link at the process's own partial name", true, {"own"}, true},
      {"links at both partial names", true, {"partial", "own"}, false},
      {"links at both, unnamed file", false, {"partial", "own"}, true},
      {"another user's link at the file's own name", false, {"look"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / ("case" + std::to_string(&c - cases.data()));
    fs::create_directories(folder);
    const fs::path look = folder / "look.json", victim = folder / "victim.txt";
    std::ofstream(victim) << "precious\n";
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.named) environment.emplace_back("QUILTORA_TEST_NAMED_PARTIAL_FILES", "1");
    Preview preview({"--size", "64x36", "--save", look.string(), "--tile-size", "20"}, folder, environment);
    ASSERT_GT(preview.port(), 0) << preview.stderrText();
    for (const std::string& p : c.planted) {
      const fs::path at = p == "look"    ? look
                          : p == "partial" ? folder / ".look.quiltora-partial.json"
                                           : folder / (".look.quiltora-partial-" + std::to_string(preview.pid()) + ".json");
      fs::create_symlink(victim, at);
      if (p == "look") {
        // As another user made it (root may make it so; others cannot test this).
        if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0) << std::strerror(errno);
      }
    }
    auto r = preview.post("/api/save", json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(slurp(victim), "precious\n") << "Save wrote through a planted link";
    if (c.saved) {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_FALSE(fs::is_symlink(look));
      EXPECT_EQ(json::parse(slurp(look)), json::parse(R"({"Tile Size": 20})"));
    } else {
      EXPECT_EQ(r->status, 422) << r->body;
      EXPECT_NE(json::parse(r->body).value("error", "").find("cannot write " + look.string()), std::string::npos) << r->body;
    }
  }
}

uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

void putBig(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// A real PNG whose header claims another size (its checksum made right).
std::string pngClaiming(const std::string& png, uint32_t width, uint32_t height) {
  std::string bytes = png;
  putBig(bytes, 16, width);
  putBig(bytes, 20, height);
  putBig(bytes, 29, crc32(bytes.substr(12, 17)));
  return bytes;
}

// An upload whose header claims more than the preview's budget is refused
// by that header, before a decoder sees it: the answer names the budget, and
// the image before it stays.
TEST_F(PreviewServer, UploadsBeyondThePixelBudgetAreRefusedByTheirHeader) {
  ASSERT_EQ(quiltora({"render", "-q", "-o", "small.png", "--size", "8x8"}, dir_).status, 0);
  const std::string png = slurp(dir_ / "small.png");
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  std::string gif = "GIF89a";
  gif += std::string("\x58\x1B\x58\x1B", 4);  // 7000x7000
  gif += std::string(40, '\0');
  struct Case {
    std::string what, name, body, message;
  };
  const std::vector<Case> cases = {
      {"a PNG claiming 30000x30000", "big.png", pngClaiming(png, 30000, 30000),
       "big.png is 30000x30000 pixels, more than the 40 megapixels allowed here"},
      {"a PNG just past the budget", "wide.png", pngClaiming(png, 8000, 5001), "wide.png is 8000x5001 pixels"},
      {"a GIF, whose reader makes its canvas as it opens", "canvas.gif", gif, "canvas.gif is 7000x7000 pixels"},
  };
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  EXPECT_EQ(preview.state()["maxPixels"], 40000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = preview.client()->Post(("/api/image?role=input&name=" + c.name).c_str(), c.body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    EXPECT_NE(json::parse(r->body).value("error", "").find(c.message), std::string::npos) << r->body;
    const json s = preview.state();
    EXPECT_EQ(s["input"]["width"], 64);
    EXPECT_EQ(s["input"]["name"], "");
  }
  // Within the budget, the same file is taken.
  auto r = preview.client()->Post("/api/image?role=input&name=small.png", png, "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(preview.state()["input"]["width"], 8);
}

// A socket to the server on 127.0.0.1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Twenty connections that send their headers (or, having sent them, their
// body) a byte a second, never idle long enough for a per-read time limit,
// neither lock the page out nor hold their workers past their deadline.
TEST_F(PreviewServer, SlowClientsNeitherLockOthersOutNorStay) {
  Preview preview({"--size", "64x36"}, dir_, {{"QUILTORA_TEST_REQUEST_DEADLINE_MS", "3000"}});
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(preview.port()) + "\r\nCookie: " + preview.cookie() + "\r\n";
  const std::string slowHeaders = "GET /api/state HTTP/1.1\r\n" + host + "X-Slow: ";
  const std::string slowBody = "POST /api/control HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n{";
  std::vector<pollfd> slow;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(preview.port());
    ASSERT_GE(fd, 0);
    const std::string& start = i % 4 == 0 ? slowBody : slowHeaders;
    ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    slow.push_back({fd, POLLIN | POLLRDHUP, 0});
  }
  // A page's request meanwhile is answered at once.
  auto page = preview.client();
  page->set_connection_timeout(5, 0);
  page->set_read_timeout(5, 0);
  const auto asked = std::chrono::steady_clock::now();
  auto r = page->Get("/api/state");
  ASSERT_TRUE(r) << "the page was locked out by slow connections";
  EXPECT_EQ(r->status, 200);
  // (Printed, not held to a number: the time limit above is the test.)
  std::cout << "the page's state among 20 slow connections: "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count() << " ms\n";
  // They keep sending; each is cut once its headers' deadline passes.
  size_t cut = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (cut < slow.size() && std::chrono::steady_clock::now() < until) {
    if (::poll(slow.data(), slow.size(), 1000) > 0) {
      for (auto& p : slow) {
        if (p.fd < 0 || p.revents == 0) continue;
        char buffer[512];
        if (::read(p.fd, buffer, sizeof buffer) <= 0) {
          ::close(p.fd);
          p.fd = -1;
          ++cut;
        }
      }
    }
    for (auto& p : slow)
      if (p.fd >= 0) (void)!::send(p.fd, "a", 1, MSG_NOSIGNAL);
  }
  for (auto& p : slow)
    if (p.fd >= 0) ::close(p.fd);
  EXPECT_EQ(cut, slow.size()) << "connections still sending after 40 seconds were not cut";
  EXPECT_EQ(preview.client()->Get("/api/state")->status, 200);
}

// The deadline is for asking, not for the answer: a render that takes longer
// than it is answered, and the connection serves the next request too.
// The watchdog looks every 250 ms, so a connection past a 100 ms deadline
// would be cut within 350 ms: a frame of over 500 ms shows the deadline does
// not reach the answer, on a fast idle machine as on a loaded one.
TEST_F(PreviewServer, ALongRenderOutlivesTheRequestDeadline) {
  Preview preview({"--size", "1920x1080", "--dropshadow-on", "--dropshadow-blur", "40", "--tile-size", "16"}, dir_,
                  {{"QUILTORA_TEST_REQUEST_DEADLINE_MS", "100"}});
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  auto client = preview.client();
  client->set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1) + " on the connection");
    auto r = client->Post("/api/render", json({{"downsample", 1}, {"frame", 1 + i}}).dump(), "application/json");
    ASSERT_TRUE(r) << "the render's connection was cut";
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_GT(std::stod(r->get_header_value("X-Render-Milliseconds")), 500)
        << "the frame came too soon to outlive the deadline: the test shows nothing";
  }
}

// A request sent by hand on a socket of its own, left open: the socket.
int sendRaw(const Preview& preview, const std::string& path, const std::string& body) {
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(preview.port()) +
                              "\r\nCookie: " + preview.cookie() +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = connectTo(preview.port());
  if (fd >= 0 && ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's progress once a render is seen under way (or after 20 seconds without).
json renderUnderWay(const Preview& preview) {
  json progress;
  for (int i = 0; i < 20000; ++i) {
    progress = json::parse(preview.client()->Get("/api/progress")->body);
    if (progress["rendering"].get<bool>() && progress["percent"].get<int>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return progress;
}

// A closed page's render ends (the connection that asked for it has gone),
// on either frame path, and the reloaded page's requests are answered.
TEST_F(PreviewServer, AClosedPagesRenderEnds) {
  Preview preview({"--size", "1920x1080", "--dropshadow-on", "--dropshadow-blur", "40", "--tile-size", "24"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  // The live view's frame asked while a control moves, which no newer request ends.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/api/render", R"({"downsample": 1})"},
      {"/api/live", R"({"page": "closed", "downsample": 1, "moving": true})"},
  };
  uint64_t abandoned = 0;
  for (const auto& [path, body] : requests) {
    SCOPED_TRACE(path);
    const int fd = sendRaw(preview, path, body);
    ASSERT_GE(fd, 0);
    json progress = renderUnderWay(preview);
    ASSERT_TRUE(progress["rendering"].get<bool>()) << "the render was not seen under way: " << progress.dump();
    ::close(fd);  // the tab is closed
    const auto closed = std::chrono::steady_clock::now();
    // The reloaded page's first request, the state, is answered; the render
    // nobody wants ends.
    auto client = preview.client();
    client->set_read_timeout(30, 0);
    auto state = client->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    while (progress["rendering"].get<bool>() && std::chrono::steady_clock::now() - closed < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      progress = json::parse(preview.client()->Get("/api/progress")->body);
    }
    std::cout << path << ": the closed page's render ended "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count()
              << " ms after the page closed\n";
    EXPECT_FALSE(progress["rendering"].get<bool>()) << progress.dump();
    EXPECT_EQ(progress["abandoned"], ++abandoned) << "the render ran to its end: " << progress.dump();
  }
}

// Reading the state never waits for a render: asked while a long frame
// renders (a second page, a reloaded one), it is answered at once, and tells
// the look that frame renders, animated values at their frame included.
TEST_F(PreviewServer, TheStateNeverWaitsForARender) {
  Preview preview({"--size", "1920x1080", "--preset", QUILTORA_PRESETS "/drift.json", "--dropshadow-on",
                   "--dropshadow-blur", "40", "--tile-size", "24"},
                  dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::string stateAt12 = preview.client()->Get("/api/state?frame=12")->body;
  const int fd = sendRaw(preview, "/api/render", R"({"downsample": 1, "frame": 12})");
  ASSERT_GE(fd, 0);
  const json progress = renderUnderWay(preview);
  ASSERT_TRUE(progress["rendering"].get<bool>()) << "the render was not seen under way: " << progress.dump();
  const auto asked = std::chrono::steady_clock::now();
  auto state = preview.client()->Get("/api/state?frame=12");
  const double stateMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->body, stateAt12);
  const json after = json::parse(preview.client()->Get("/api/progress")->body);
  EXPECT_TRUE(after["rendering"].get<bool>() && after["request"] == progress["request"])
      << "the render ended before the state was answered: " << after.dump();
  // The render's own answer, and how long it took.
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pollfd p{fd, POLLIN, 0}; std::chrono::steady_clock::now() < until && ::poll(&p, 1, 1000) >= 0;) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  const size_t at = reply.find("X-Render-Milliseconds: ");
  ASSERT_NE(at, std::string::npos);
  const double renderMs = std::stod(reply.substr(at + 23));
  std::cout << "the state in " << stateMs << " ms while a frame of " << renderMs << " ms rendered\n";
  EXPECT_LT(stateMs, renderMs / 10) << "the state waited for the render";
}

// An animated control edited at a frame gets a keyframe there: its other
// keyframes stay, Save writes them all, and render --preset renders the frame
// the page shows. Removing the animation is a request of its own.
TEST_F(PreviewServer, EditingAnAnimatedControlKeepsItsAnimation) {
  Preview preview({"--size", "320x180", "--save", "look.json", "--preset", QUILTORA_PRESETS "/drift.json"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const int32_t phase = preview.indexOf("phase"), tileSize = preview.indexOf("tile-size");
  const std::string key = std::to_string(phase);
  const auto at = [&](int32_t frame) {
    return json::parse(preview.client()->Get(("/api/state?frame=" + std::to_string(frame)).c_str())->body);
  };
  const json before1 = at(1), before24 = at(24);
  ASSERT_NE(std::find(before1["animated"].begin(), before1["animated"].end(), phase), before1["animated"].end());
  auto r = preview.post("/api/control", {{"index", phase}, {"value", "45"}, {"frame", 12}});
  ASSERT_EQ(r->status, 200) << r->body;
  const json edited = json::parse(r->body);
  EXPECT_EQ(edited["values"][key], "45");
  EXPECT_NE(std::find(edited["animated"].begin(), edited["animated"].end(), phase), edited["animated"].end());
  EXPECT_EQ(at(1)["values"][key], before1["values"][key]);
  EXPECT_EQ(at(24)["values"][key], before24["values"][key]);
  EXPECT_EQ(at(12)["values"][key], "45");
  // Edited again at a keyframe's frame: that keyframe changes.
  ASSERT_EQ(preview.post("/api/control", {{"index", phase}, {"value", "80"}, {"frame", 24}})->status, 200);
  const std::vector<uint8_t> view = rawFrame(preview, 18);
  ASSERT_EQ(preview.post("/api/save", json::object())->status, 200);
  const json saved = json::parse(slurp(dir_ / "look.json"));
  EXPECT_EQ(saved["Phase"], json::parse(R"([{"frame": 1, "value": 0}, {"frame": 12, "value": 45}, {"frame": 24, "value": 80}])"))
      << saved.dump();
  const Outcome rendered = quiltora(
      {"render", "-q", "-o", "f.png", "--size", "320x180", "--preset", "look.json", "--frames", "18"}, dir_);
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_TRUE(fileBytes(dir_ / "f.png") == view) << "the saved keyframes render another frame";
  // The command reads the saved preset; after a change it asks for a Save first.
  auto cmd = preview.client()->Get("/api/command?frame=18");
  ASSERT_EQ(cmd->status, 200) << cmd->body;
  EXPECT_NE(json::parse(cmd->body)["command"].get<std::string>().find("--preset look.json"), std::string::npos);
  ASSERT_EQ(preview.post("/api/control", {{"index", tileSize}, {"value", "41"}})->status, 200);
  cmd = preview.client()->Get("/api/command?frame=18");
  EXPECT_EQ(cmd->status, 422) << cmd->body;
  EXPECT_NE(json::parse(cmd->body).value("error", "").find("Save preset first"), std::string::npos) << cmd->body;
  // Removing the animation on purpose keeps the value at the frame asked.
  r = preview.post("/api/animation", {{"index", phase}, {"animated", false}, {"frame", 12}});
  ASSERT_EQ(r->status, 200) << r->body;
  const json flat = json::parse(r->body);
  EXPECT_EQ(std::find(flat["animated"].begin(), flat["animated"].end(), phase), flat["animated"].end());
  EXPECT_EQ(at(1)["values"][key], "45");
  EXPECT_EQ(at(24)["values"][key], "45");
  // And animating it again starts from one keyframe at the frame.
  r = preview.post("/api/animation", {{"index", phase}, {"animated", true}, {"frame", 5}});
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(preview.post("/api/control", {{"index", phase}, {"value", "10"}, {"frame", 10}})->status, 200);
  ASSERT_EQ(preview.post("/api/save", json::object())->status, 200);
  EXPECT_EQ(json::parse(slurp(dir_ / "look.json"))["Phase"],
            json::parse(R"([{"frame": 5, "value": 45}, {"frame": 10, "value": 10}])"));
  // A refused keyframe changes nothing.
  r = preview.post("/api/control", {{"index", tileSize}, {"value", "1"}, {"frame", 3}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body).value("error", ""), "Tile Size must be between 2 and 2000");
  // The look the state told at the start, loaded back (as a page undoes a
  // change of the whole look), gives every keyframe back.
  r = preview.client()->Post("/api/preset?name=undo", before1["look"].get<std::string>(), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  for (const auto& [frame, expected] : {std::pair{1, before1}, {24, before24}}) {
    const json now = at(frame);
    EXPECT_EQ(now["values"], expected["values"]) << "at frame " << frame;
    EXPECT_EQ(now["animated"], expected["animated"]);
    EXPECT_EQ(now["look"], before1["look"]);
  }
}

// A second page follows the first: the state's version changes with every
// change, and a request for the state since a version waits for the next.
TEST_F(PreviewServer, ASecondPageLearnsOfChanges) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const int32_t tileSize = preview.indexOf("tile-size");
  const uint64_t v0 = preview.state()["version"].get<uint64_t>();
  auto waiting = std::async(std::launch::async, [&] {
    return preview.client()->Get(("/api/state?since=" + std::to_string(v0)).c_str());
  });
  // Still waiting while nothing changes: a refused value is no change.
  EXPECT_EQ(preview.post("/api/control", {{"index", tileSize}, {"value", "1"}})->status, 400);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_EQ(preview.post("/api/control", {{"index", tileSize}, {"value", "33"}})->status, 200);
  auto r = waiting.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json s = json::parse(r->body);
  EXPECT_EQ(s["values"][std::to_string(tileSize)], "33");
  const uint64_t v1 = s["version"].get<uint64_t>();
  EXPECT_GT(v1, v0);
  // Asked with an older version, it answers at once.
  auto now = preview.client()->Get(("/api/state?since=" + std::to_string(v0)).c_str());
  EXPECT_EQ(json::parse(now->body)["version"], v1);
  // Every kind of change moves it.
  ASSERT_EQ(preview.client()->Post("/api/preset", R"({"Tile Size": 70})", "application/json")->status, 200);
  const uint64_t v2 = preview.state()["version"].get<uint64_t>();
  EXPECT_GT(v2, v1);
  ASSERT_EQ(preview.post("/api/animation", {{"index", tileSize}, {"animated", true}})->status, 200);
  EXPECT_GT(preview.state()["version"].get<uint64_t>(), v2);
  auto bad = preview.client()->Get("/api/state?since=soon");
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(json::parse(bad->body).value("error", "").find("since \"soon\""), std::string::npos) << bad->body;
}

// The shipped preset that names an image loads: its values are taken and the
// image asked for; until it is chosen, the frame says what it lacks.
TEST_F(PreviewServer, APresetNamingAnImageLoadsAndAsksForIt) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  EXPECT_TRUE(preview.state()["notice"].is_null());
  auto r = preview.client()->Post("/api/preset?name=layer.json", slurp(QUILTORA_PRESETS "/layer.json"), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const json loaded = json::parse(r->body);
  EXPECT_EQ(loaded["values"][std::to_string(preview.indexOf("tile-size"))], "60");
  EXPECT_EQ(loaded["values"][std::to_string(preview.indexOf("shape"))], "layer");
  EXPECT_EQ(loaded["asks"]["role"], "layer");
  EXPECT_EQ(loaded["asks"]["name"], "layer-tile.png");
  EXPECT_NE(loaded["asks"]["message"].get<std::string>().find("layer.json names the Layer image layer-tile.png"),
            std::string::npos) << loaded.dump();
  EXPECT_TRUE(loaded["layer"].is_null()) << "a page's preset reads no file of this machine";
  const std::string notice = "Shape is Layer, but no Layer image is chosen: choose one in the page";
  EXPECT_EQ(loaded["notice"], notice);
  auto frame = preview.post("/api/render", {{"downsample", 1}});
  ASSERT_EQ(frame->status, 200) << frame->body;
  EXPECT_EQ(frame->get_header_value("X-Notice"), notice);
  // Given the image, the notice goes.
  r = preview.client()->Post("/api/image?role=layer&name=layer-tile.png", slurp(QUILTORA_PRESETS "/layer-tile.png"),
                             "application/octet-stream");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(json::parse(r->body)["notice"].is_null());
  frame = preview.post("/api/render", {{"downsample", 1}});
  EXPECT_FALSE(frame->has_header("X-Notice"));
}

// A refused value is named by the control's own name, in its own words.
TEST_F(PreviewServer, RefusedValuesSpeakInTheControlsWords) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  struct Case {
    std::string option, value, message;
  };
  for (const Case& c : {Case{"tile-size", "1", "Tile Size must be between 2 and 2000"},
                        Case{"tile-size", "nan", "Tile Size"}, Case{"shape", "hexagon", "Shape: unknown choice \"hexagon\""},
                        Case{"color", "#12", "Color: \"#12\" is not a colour written #RRGGBB"},
                        Case{"angle", "steep", "Angle: \"steep\" is not an angle in degrees"},
                        Case{"layer", "x.png", "Layer: choose its image file in the page"}}) {
    SCOPED_TRACE(c.option + " " + c.value);
    auto r = preview.set(c.option, c.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    const std::string error = json::parse(r->body).value("error", "");
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(error.find("--"), std::string::npos) << "a command-line option in: " << error;
  }
}

TEST_F(PreviewServer, RefusesBadOptionsInOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--port", "70000"}, 2, "--port: 70000 is not a port"},
      {{"--size", "big"}, 2, "--size: \"big\" is not a size"},
      {{"--depth", "12"}, 2, "--depth: \"12\" is not a depth"},
      {{"--save", "no/such/folder/look.json"}, 1, "--save: the folder no/such/folder does not exist"},
      {{"--tile-size", "1"}, 2, "--tile-size"},
      {{"-i", "missing.png"}, 1, "missing.png"},
      {{"--listen", "192.0.2.1", "--port", "0"}, 1, "cannot listen on 192.0.2.1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"preview"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = quiltora(args, dir_);
    EXPECT_EQ(o.status, c.status) << c.message << ": " << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

// The preview runs in a module of its own, loaded only by quiltora preview:
// without it (a broken install), or with another file in its place, preview
// says so in one line and the other commands run as ever.
TEST_F(PreviewServer, WithoutItsModuleOnlyThePreviewFails) {
  const std::string missing = (dir_ / "none.so").string();
  const std::string other = (fs::path(QUILTORA_EXE).parent_path() / "quiltora-images-more.so").string();
  const struct {
    std::string module, message;
  } cases[] = {
      {missing, "the preview's module (" + missing + ") cannot be loaded: "},
      {other, "the preview's module (" + other + ") is not the one this quiltora was built with"},
  };
  for (const auto& c : cases) {
    const std::string with = "QUILTORA_PREVIEW_MODULE=" + quoted(c.module) + " " + quoted(QUILTORA_EXE);
    const Outcome o = shell(with + " preview --port 0", dir_);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(errorLine(o).rfind(c.message, 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(shell(with + " render --size 32x24 -q -o a.png", dir_).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "a.png"));
  }
}

// ---- the live view: changes and their frame in one request --------------------------------

struct LiveReply {
  int status = -1;
  json head;                  // the JSON before the pixels, or the whole JSON answer
  std::string pixels;
};

LiveReply live(const Preview& preview, const json& request) {
  auto r = preview.post("/api/live", request);
  LiveReply out;
  if (!r) {
    ADD_FAILURE() << "no answer to " << request.dump();
    return out;
  }
  out.status = r->status;
  if (r->status != 200) {
    out.head = json::parse(r->body, nullptr, false);
    return out;
  }
  const std::string& body = r->body;
  if (body.size() < 4) {
    ADD_FAILURE() << "a live frame of " << body.size() << " bytes";
    return out;
  }
  const uint32_t length = uint8_t(body[0]) | uint32_t(uint8_t(body[1])) << 8 | uint32_t(uint8_t(body[2])) << 16 |
                          uint32_t(uint8_t(body[3])) << 24;
  EXPECT_EQ((4 + length) % 4, 0u) << "the pixels start on a multiple of four bytes";
  EXPECT_LE(4 + size_t{length}, body.size());
  out.head = json::parse(body.substr(4, length));
  out.pixels = body.substr(4 + length);
  EXPECT_EQ(out.pixels.size(), size_t{4} * out.head["width"].get<size_t>() * out.head["height"].get<size_t>());
  return out;
}

// The page's frame (RGBA) as /api/render makes it at a downsample factor.
std::string pageFrame(const Preview& preview, int32_t downsample) {
  auto r = preview.post("/api/render", {{"downsample", downsample}});
  if (!r || r->status != 200) {
    ADD_FAILURE() << "no frame at 1/" << downsample;
    return "";
  }
  return r->body;
}

// A live frame is the module's render at its factor, the reduced input made
// once and kept: the same bytes as a render that reduces the input itself,
// also after the input is replaced; at full resolution, the command's frame.
TEST_F(PreviewServer, LiveFramesAreTheRendersAtTheirFactor) {
  ASSERT_EQ(quiltora({"render", "-q", "-o", "input.png", "--size", "203x101", "--shape", "polygon"}, dir_).status, 0);
  Preview preview({"--size", "161x90", "--dropshadow-on", "--stroke-size", "2"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const auto sameAtEveryFactor = [&](const std::string& when) {
    for (int32_t n : {1, 2, 3, 2, 4, 1}) {  // again at a factor seen: from the kept image
      SCOPED_TRACE(when + ", 1/" + std::to_string(n));
      const LiveReply r = live(preview, {{"downsample", n}});
      ASSERT_EQ(r.status, 200) << r.head.dump();
      const int32_t width = preview.state()["input"]["width"];
      EXPECT_EQ(r.head["width"], (width + n - 1) / n);
      EXPECT_TRUE(r.pixels == pageFrame(preview, n)) << "the live frame differs from the render at 1/" << n;
    }
  };
  sameAtEveryFactor("the built-in background");
  auto up = preview.client()->Post("/api/image?role=input&name=input.png", slurp(dir_ / "input.png"),
                                   "application/octet-stream");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  sameAtEveryFactor("an uploaded input");

  // The full frame is the command's, byte for byte (as 8-bit RGB with alpha).
  const LiveReply full = live(preview, {{"downsample", 1}});
  ASSERT_EQ(quiltora({"render", "-q", "-o", "out.png", "-i", "input.png", "--dropshadow-on", "--stroke-size", "2"},
                     dir_).status, 0);
  const Raster r = readImage(dir_ / "out.png");
  ASSERT_EQ(r.depth, DEPTH_8);
  std::string argb;
  for (size_t i = 0; i + 3 < full.pixels.size(); i += 4)
    argb += {full.pixels[i + 3], full.pixels[i], full.pixels[i + 1], full.pixels[i + 2]};
  EXPECT_TRUE(argb == std::string(r.bytes.begin(), r.bytes.end()));

  // Before: the input itself, reduced as the module receives it.
  const LiveReply before = live(preview, {{"downsample", 1}, {"before", true}});
  ASSERT_EQ(before.status, 200);
  const Raster in = readImage(dir_ / "input.png");
  std::string inArgb;
  for (size_t i = 0; i + 3 < before.pixels.size(); i += 4)
    inArgb += {before.pixels[i + 3], before.pixels[i], before.pixels[i + 1], before.pixels[i + 2]};
  EXPECT_TRUE(inArgb == std::string(in.bytes.begin(), in.bytes.end()));
}

// Changes ride with the frame: applied in the page's order, a request older
// than one applied changes nothing, a refused value says why and the others
// of its request still apply.
TEST_F(PreviewServer, LiveChangesApplyInThePagesOrder) {
  Preview preview({"--size", "96x54"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const int32_t tile = preview.indexOf("tile-size"), angle = preview.indexOf("angle");
  const std::string t = std::to_string(tile), a = std::to_string(angle);
  struct Step {
    std::string page;
    uint64_t sequence;
    json changes;
    std::string tile, angle;  // the values after it
    uint64_t applied;
    std::vector<int32_t> refused;
  };
  const std::vector<Step> steps = {
      {"one", 2, {{{"index", tile}, {"value", "50"}}, {{"index", angle}, {"value", "12.5"}}}, "50", "12.5", 2, {}},
      // Overtaken on its way: an older request of the same page changes nothing.
      {"one", 1, {{{"index", tile}, {"value", "30"}}}, "50", "12.5", 2, {}},
      {"one", 3, {{{"index", tile}, {"value", "99999"}}, {{"index", angle}, {"value", "20"}}}, "50", "20", 3, {tile}},
      // Another page counts its own changes.
      {"two", 1, {{{"index", tile}, {"value", "44"}}}, "44", "20", 1, {}},
      {"one", 4, json::array(), "44", "20", 4, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const LiveReply r = live(preview, {{"page", step.page}, {"sequence", step.sequence}, {"changes", step.changes},
                                       {"downsample", 2}, {"moving", true}});
    ASSERT_EQ(r.status, 200) << r.head.dump();
    EXPECT_EQ(r.head["applied"], step.applied);
    EXPECT_EQ(r.head["state"]["values"][t], step.tile);
    EXPECT_EQ(r.head["state"]["values"][a], step.angle);
    EXPECT_EQ(r.head["errors"].size(), step.refused.size()) << r.head["errors"].dump();
    for (int32_t index : step.refused) {
      // As a change alone is answered, in the control's own words.
      const std::string message = r.head["errors"].value(std::to_string(index), "");
      auto alone = preview.set("tile-size", "99999");
      ASSERT_TRUE(alone);
      EXPECT_EQ(alone->status, 400);
      EXPECT_EQ(message, json::parse(alone->body).value("error", "?"));
      EXPECT_EQ(message, "Tile Size must be between 2 and 2000");
    }
  }
  // The frame shows the values: the render of the same look.
  EXPECT_EQ(live(preview, {{"downsample", 1}}).pixels, pageFrame(preview, 1));
}

TEST_F(PreviewServer, LiveRefusesMalformedRequests) {
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "not a JSON object"},
      {{{"downsample", 9}}, "\"downsample\" is not a whole number from 1 to 8"},
      {{{"downsample", 0}}, "\"downsample\" is not a whole number from 1 to 8"},
      {{{"changes", {{{"index", 1}, {"value", "3"}}}}}, "changes come with their \"sequence\" number"},
      {{{"sequence", 1}, {"changes", {{{"index", 1}, {"value", 3}}}}}, "gives its \"value\" as text"},
      {{{"sequence", -1}}, "\"sequence\" is not a count"},
      {{{"moving", "yes"}}, "\"moving\" is true or false"},
      {{{"page", std::string(65, 'p')}}, "\"page\" is a name of at most 64 characters"},
      {{{"sequence", 1}, {"changes", {{{"index", 1}, {"value", "3"}, {"removeAnimation", 1}}}}}, "is true or false"},
  };
  for (const auto& [request, message] : cases) {
    const LiveReply r = live(preview, request);
    EXPECT_EQ(r.status, 400) << request.dump();
    EXPECT_NE(r.head.value("error", "").find(message), std::string::npos) << r.head.dump();
  }
  EXPECT_EQ(live(preview, {{"downsample", 8}}).status, 200) << "and it serves on";
}


// A frame asked at rest gives way to any newer request; one asked while a
// control moves is finished, and the newer one renders after it.
TEST_F(PreviewServer, LiveMovingFramesFinishAndRestingOnesGiveWay) {
  Preview preview({"--size", "960x540", "--dropshadow-on", "--dropshadow-blur", "24", "--tile-size", "30"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  const auto underWay = [&] {
    for (int i = 0; i < 4000; ++i) {
      const json p = json::parse(preview.client()->Get("/api/progress")->body);
      if (p["rendering"].get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  for (const bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "moving" : "at rest");
    auto first = std::async(std::launch::async, [&] { return live(preview, {{"downsample", 1}, {"moving", moving}}); });
    ASSERT_TRUE(underWay()) << "the first frame was never seen under way";
    const LiveReply second = live(preview, {{"downsample", 2}, {"moving", true}});
    const LiveReply r = first.get();
    EXPECT_EQ(r.status, moving ? 200 : 409) << r.head.dump();
    if (!moving) {
      EXPECT_TRUE(r.head["superseded"].get<bool>());
    }
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.head["downsample"], 2);
  }
}

// An image choice is undone by choosing the image before it again: images
// replaced are kept by their numbers, and the built-in background is number 0.
TEST_F(PreviewServer, ImagesReplacedAreChosenAgain) {
  ASSERT_EQ(quiltora({"render", "-q", "-o", "a.png", "--size", "40x30", "--shape", "polygon"}, dir_).status, 0);
  ASSERT_EQ(quiltora({"render", "-q", "-o", "b.png", "--size", "50x20"}, dir_).status, 0);
  Preview preview({"--size", "64x36"}, dir_);
  ASSERT_GT(preview.port(), 0) << preview.stderrText();
  EXPECT_EQ(preview.state()["images"]["input"], 0);
  std::map<uint64_t, std::pair<int, std::string>> seen = {{0, {64, pageFrame(preview, 1)}}};  // width, frame
  std::vector<uint64_t> numbers = {0};
  for (const std::string name : {"a.png", "b.png"}) {
    auto r = preview.client()->Post(("/api/image?role=input&name=" + name).c_str(), slurp(dir_ / name),
                                    "application/octet-stream");
    ASSERT_EQ(r->status, 200) << r->body;
    const json state = json::parse(r->body);
    const uint64_t number = state["images"]["input"].get<uint64_t>();
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), number), 0) << "each image has a number of its own";
    numbers.push_back(number);
    seen[number] = {state["input"]["width"].get<int>(), pageFrame(preview, 1)};
  }
  for (const uint64_t number : {numbers[1], numbers[0], numbers[2], numbers[1]}) {
    SCOPED_TRACE("image " + std::to_string(number));
    auto r = preview.post("/api/image/choose", {{"role", "input"}, {"number", number}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["images"]["input"], number);
    EXPECT_EQ(json::parse(r->body)["input"]["width"], seen[number].first);
    EXPECT_TRUE(pageFrame(preview, 1) == seen[number].second) << "the frame is not the one this image made";
  }
  const std::vector<std::tuple<json, int, std::string>> refused = {
      {{{"role", "input"}, {"number", 999}}, 422, "the input image asked for is no longer kept"},
      {{{"role", "output"}, {"number", 0}}, 400, "an image is the input or the layer, not \"output\""},
      {{{"role", "input"}, {"number", -1}}, 400, "\"number\" is an image's number"},
  };
  for (const auto& [request, status, message] : refused) {
    auto r = preview.post("/api/image/choose", request);
    EXPECT_EQ(r->status, status) << request.dump();
    EXPECT_NE(json::parse(r->body).value("error", "").find(message), std::string::npos) << r->body;
  }
  EXPECT_EQ(preview.state()["images"]["input"], numbers[1]) << "a refused choice changes nothing";
}

}  // namespace
}  // namespace quiltora::cli
