// The look as it leaves the preview: the preset Save writes, the command
// line Copy command gives, and the uploads kept for them. Both always
// describe the values now set, and name images by files that are there
// after the preview has stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "preview/session.h"
#include "images/whole_file.h"
#include "values/errors.h"
#include "values/frame_settings.h"
#include "values/shell_word.h"

namespace quiltora::preview {

namespace fs = std::filesystem;
using cli::Failure;
using cli::UsageError;
using nlohmann::json;

namespace {

// A value written so that the option reads back exactly it: numbers in their
// shortest exact form, the rest as the options write them.
std::string exactText(const ControlInfo& c, const ParamValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return json(*d).dump();
  if (const auto* p = std::get_if<offline::PointValue>(&value)) return json(p->x).dump() + "," + json(p->y).dump();
  return cli::formatValue(c, value);
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  char p[65536], q[65536];
  while (x && y) {
    x.read(p, sizeof p);
    y.read(q, sizeof q);
    if (x.gcount() != y.gcount() || std::memcmp(p, q, static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

// A symbolic link at the save file's name is written through (a look kept
// elsewhere) only when this user made it: one another user planted would
// have Save overwrite whatever it names.
void refuseOthersLinks(const fs::path& file) {
  fs::path at = file;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    if (st.st_uid != ::geteuid())
      throw Failure("cannot write " + file.string() + ": " + (at == file ? std::string("it") : at.string()) +
                    " is a link another user made");
    std::error_code ec;
    const fs::path link = fs::read_symlink(at, ec);
    if (ec) return;
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
}

}  // namespace

fs::path keepUpload(const fs::path& folder, const fs::path& file, const std::string& name) {
  const fs::path given(name);
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = given.stem().string();
    if (n > 0) {
      candidate += "-";
      candidate += std::to_string(n);
    }
    candidate += given.extension().string();
    const fs::path kept = fs::absolute(folder / candidate);
    std::error_code ec;
    // The same file uploaded again is the one kept before.
    if (fs::exists(kept, ec)) {
      if (fs::is_regular_file(kept, ec) && sameBytes(file, kept)) return kept;
      continue;
    }
    // Never over a file of that name: one made meanwhile is skipped too.
    if (fs::copy_file(file, kept, fs::copy_options::none, ec)) return kept;
    if (ec != std::errc::file_exists) throw Failure("cannot keep the upload " + name + " in " + folder.string() + ": " + ec.message());
  }
  throw Failure("cannot keep the upload " + name + " in " + folder.string() + ": too many files of that name");
}

std::string Session::imageFile(const NamedImage& image, const std::string& what) const {
  if (!image.path.empty()) return image.path.string();
  throw Failure("the uploaded " + what + " " + image.name +
                " is gone once the preview stops; to name it here, start the preview with a folder to keep uploads "
                "in (--uploads FOLDER) and choose the image again");
}

std::string Session::presetText() {
  std::lock_guard lock(hostMutex_);
  return presetTextHeld();
}

std::string Session::presetTextHeld(bool images) {
  nlohmann::ordered_json preset = nlohmann::ordered_json::object();
  for (const auto& c : effect_.controls) {
    if (!c.settable() || !touched_.count(c.index)) continue;
    if (c.type == PF_Param_LAYER) {
      if (!setup_.layer || !images) continue;
      // Relative names are read from the preset's folder.
      fs::path layer = imageFile(*setup_.layer, "Layer image");
      if (!setup_.saveFile.empty() && fs::exists(layer)) {
        std::error_code ec;
        const fs::path relative = fs::relative(fs::absolute(layer), fs::absolute(setup_.saveFile).parent_path(), ec);
        layer = ec || relative.empty() ? fs::absolute(layer) : relative;
      }
      preset[c.name] = layer.string();
    } else if (const auto it = keyframes_.find(c.index); it != keyframes_.end()) {
      nlohmann::ordered_json keys = nlohmann::ordered_json::array();
      for (const auto& [frame, value] : it->second) keys.push_back({{"frame", frame}, {"value", cli::presetValue(c, value)}});
      preset[c.name] = std::move(keys);
    } else {
      preset[c.name] = cli::presetValue(c, effect_.host->valueAt(c.index, 0));
    }
  }
  return preset.dump(2) + "\n";
}

std::string Session::savePreset() {
  if (setup_.saveFile.empty())
    throw UsageError("no --save file was given: the page downloads the preset instead");
  refuseOthersLinks(setup_.saveFile);
  std::string text;
  uint64_t version = 0;
  {
    std::lock_guard lock(hostMutex_);
    text = presetTextHeld();
    version = versionNow();
  }
  // Written whole or not at all, flushed to the disk, as outputs are.
  std::lock_guard saving(saveMutex_);
  cli::writeWhole(setup_.saveFile, text);
  savedVersion_ = version;
  return setup_.saveFile.string();
}

std::string Session::commandLine(int32_t frame) {
  std::lock_guard lock(hostMutex_);
  const PixelDepth depth = setup_.depth ? *setup_.depth : setup_.input ? setup_.input->image.depth() : DEPTH_8;
  std::vector<std::string> words = {"quiltora", "render", "-o", depth == DEPTH_FLOAT ? "frame.exr" : "frame.png"};
  if (setup_.input) words.insert(words.end(), {"-i", imageFile(*setup_.input, "input")});
  else if (!setup_.sizeText.empty()) words.insert(words.end(), {"--size", setup_.sizeText});
  if (!setup_.depthText.empty()) words.insert(words.end(), {"--depth", setup_.depthText});
  if (frame != 1) words.insert(words.end(), {"--frames", std::to_string(frame)});
  if (!keyframes_.empty()) {
    // Keyframes go in a preset: the command reads the saved one, so it says
    // the look only once the look now set is saved.
    std::string names;
    for (const auto& c : effect_.controls)
      if (animated(c.index)) names += (names.empty() ? "" : ", ") + c.name;
    if (setup_.saveFile.empty())
      throw Failure("the look is animated (" + names +
                    "): a command line carries keyframes only in a preset file; start the preview with a file to "
                    "save to (--save FILE), then Save preset and copy the command");
    if (savedVersion_ != versionNow())
      throw Failure("the look is animated (" + names + ") and changed since it was saved: Save preset first, " +
                    "then copy the command, which reads " + setup_.saveFile.string());
    words.insert(words.end(), {"--preset", setup_.saveFile.string()});
  }
  for (const auto& c : effect_.controls) {
    if (!c.settable() || !touched_.count(c.index) || animated(c.index)) continue;
    if (c.type == PF_Param_LAYER) {
      if (setup_.layer) words.insert(words.end(), {"--" + c.option, imageFile(*setup_.layer, "Layer image")});
      continue;
    }
    const ParamValue v = effect_.host->valueAt(c.index, frame * TIME_STEP);
    if (c.type == PF_Param_CHECKBOX) {
      words.push_back((std::get<int32_t>(v) ? "--" : "--no-") + c.option);
      continue;
    }
    words.insert(words.end(), {"--" + c.option, exactText(c, v)});
  }
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += cli::shellWord(w);
  }
  return line;
}

}  // namespace quiltora::preview
