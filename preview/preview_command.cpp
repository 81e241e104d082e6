// quiltora preview: reads the command line's images and values as render
// does, then serves the page until a signal stops it.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "preview/preview_command.h"
#include "values/errors.h"
#include "values/frame_settings.h"
#include "runs/interrupt.h"
#include "images/image_file.h"
#include "values/preset_apply.h"
#include "images/read_apart.h"
#include "preview/routes.h"
#include "preview/session.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

preview::NamedImage namedImage(ImageReader& reader, const std::string& file, const std::optional<PixelDepth>& depth) {
  return {inRenderDepth(reader.read(file), depth), file, file};
}

void checkSaveFile(const fs::path& file) {
  std::error_code ec;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) throw Failure("--save: the folder " + folder.string() + " does not exist");
  if (fs::exists(file, ec) && !fs::is_regular_file(file, ec))
    throw Failure("--save: " + file.string() + " is not a file");
  if (::access(folder.c_str(), W_OK) != 0) throw Failure("--save: the folder " + folder.string() + " takes no new files");
}

// The upload folder goes when the preview ends, however it ends.
struct UploadFolder {
  fs::path path;
  UploadFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quiltora-preview-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Failure("cannot make a folder for uploads: " + std::string(std::strerror(errno)));
    path = pattern;
  }
  ~UploadFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;
};

std::string urlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int runPreview(LoadedEffect& effect, const PreviewOptions& o, const ControlOptions& controls) {
  preview::SessionSetup setup;
  setup.size = parseSize(o.size);
  if (o.size != PreviewOptions{}.size) setup.sizeText = o.size;
  if (!o.depth.empty()) {
    setup.depth = parseDepth(o.depth);
    setup.depthText = o.depth;
  }
  if (o.port < 0 || o.port > 65535) throw UsageError("--port: " + std::to_string(o.port) + " is not a port (0 to 65535)");
  if (o.listen.empty()) throw UsageError("--listen: give an address, such as 127.0.0.1");
  if (!o.save.empty()) {
    checkSaveFile(o.save);
    setup.saveFile = o.save;
  }
  if (!o.uploads.empty()) {
    std::error_code ec;
    fs::create_directories(o.uploads, ec);
    if (ec || !fs::is_directory(o.uploads)) throw Failure("--uploads: cannot make the folder " + o.uploads + ": " + ec.message());
    if (::access(o.uploads.c_str(), W_OK) != 0) throw Failure("--uploads: the folder " + o.uploads + " takes no new files");
    setup.uploads = fs::absolute(o.uploads);
  }

  // A preset first, then the options over it, as render takes them.
  std::vector<PresetSetting> presetSettings;
  fs::path layerFile;
  if (!controls.preset.empty()) {
    presetSettings = applyPreset(*effect.host, effect.controls, readPreset(controls.preset), 1);
    for (const auto& s : presetSettings)
      if (!s.layerFile.empty()) layerFile = s.layerFile;
  }
  ControlOptions options = controls;
  options.preset.clear();
  if (const AppliedControls applied = applyControls(effect, options, o.layer, 1); !applied.layerFile.empty())
    layerFile = applied.layerFile;
  {
    ImageReader reader;
    if (!o.input.empty()) setup.input = namedImage(reader, o.input, setup.depth);
    if (!layerFile.empty()) setup.layer = namedImage(reader, layerFile.string(), setup.depth);
  }

  preview::Session session(effect, std::move(setup));
  session.noteSettings(presetSettings, controls.preset);
  for (const auto& c : effect.controls) {
    const bool given = options.text.count(c.index) || (options.flagOn.count(c.index) && options.flagOn.at(c.index)) ||
                       (options.flagOff.count(c.index) && options.flagOff.at(c.index)) ||
                       (c.type == PF_Param_LAYER && !o.layer.empty());
    if (given) session.noteTouched(c.index);
  }

  // The signals are taken by a thread of their own (sigwait); main() blocked
  // them before anything could start a thread. Those the command started
  // with ignored stay ignored (nohup); SIGUSR1 wakes the thread when the
  // server ends by itself.
  sigset_t stopping = stopSignalsHeeded();
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  sigaddset(&stopping, SIGUSR1);
  ::signal(SIGPIPE, SIG_IGN);

  UploadFolder uploads;
  preview::Served served{o.listen, o.port, uploads.path, preview::newKey()};
  // QUILTORA_TEST_REQUEST_DEADLINE_MS shortens the headers' deadline, so
  // the tests can reach it (and a render outlive it) in a moment.
  preview::GuardTimes times;
  if (const char* ms = std::getenv("QUILTORA_TEST_REQUEST_DEADLINE_MS"); ms && std::atoi(ms) > 0)
    times.headers = std::chrono::milliseconds(std::atoi(ms));
  preview::GuardedServer server(times);
  // Enough threads that a render, its progress requests and the page's own
  // requests never wait for each other, and that connections which are slow
  // to ask (each cut at its deadline) leave workers to the page.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_payload_max_length(static_cast<size_t>(MAX_IMAGE_BYTES));
  const int port = o.port == 0 ? server.bind_to_any_port(o.listen) : server.bind_to_port(o.listen, o.port) ? o.port : -1;
  if (port <= 0)
    throw Failure("cannot listen on " + urlHost(o.listen) + ":" + std::to_string(o.port) + ": " +
                  (errno ? std::strerror(errno) : "the address is not this machine's"));
  served.port = port;
  server.guardPort(port);
  preview::addRoutes(server, session, served);

  std::atomic<int> signal{0};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    int s = 0;
    while (sigwait(&stopping, &s) == 0 && s == SIGUSR1 && !ended) {
    }
    if (ended) return;
    signal = s;
    session.stop();
    // stop() only ends a server that has started listening.
    while (!ended) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  if (const std::string warning = preview::listenWarning(o.listen); !warning.empty()) std::cerr << warning << std::endl;
  std::cout << "quiltora preview: serving " << preview::pageAddress(served) << " (Ctrl-C stops it)" << std::endl;
  server.listen_after_bind();
  ended = true;
  if (!signal) pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  session.stop();
  try {
    effect.host->finish();
  } catch (const offline::HostError&) {
    // Stopping anyway.
  }
  if (!signal) throw Failure("the server stopped serving");
  std::cerr << "quiltora preview: stopped\n";
  return 128 + signal;
}

}  // namespace quiltora::cli
