#include "cli/image_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#include <OpenImageIO/imageio.h>

#include "cli/errors.h"
#include "cli/interrupt.h"
#include "cli/pixel_convert.h"

namespace quiltora::cli {

namespace OIIO = OIIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

std::string extensionOf(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext.empty() ? ext : ext.substr(1);
}

std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Copies the file's channels (RGBA order, `channels` of them) into the host's
// ARGB layout. Grey files fill red, green and blue alike.
template <class Src, class P, class Convert>
void fromFile(const std::vector<Src>& data, int channels, int alphaChannel, Raster& r, Convert convert, Src opaque) {
  const bool grey = channels < 3;
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      const Src* s = &data[(static_cast<size_t>(y) * r.width + x) * channels];
      P& p = r.at<P>(x, y);
      p.red = convert(s[0]);
      p.green = convert(grey ? s[0] : s[1]);
      p.blue = convert(grey ? s[0] : s[2]);
      p.alpha = convert(alphaChannel >= 0 ? s[alphaChannel] : opaque);
    }
}

}  // namespace

Raster readImage(const fs::path& file) {
  const std::string name = file.string();
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Failure("cannot read " + name + ": no such file");
  if (fs::is_directory(file, ec)) throw Failure("cannot read " + name + ": it is a folder");

  // Straight colour as stored: without the hint, files with straight alpha
  // would come back premultiplied.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(name, &config);
  if (!in) throw Failure("cannot read " + name + ": " + oneLine(OIIO::geterror()));
  const OIIO::ImageSpec& spec = in->spec();
  const int channels = spec.nchannels;
  if (channels < 1) throw Failure("cannot read " + name + ": it has no channels");
  const bool isFloat = spec.format.is_floating_point();
  const PixelDepth depth = isFloat ? DEPTH_FLOAT : spec.format == OIIO::TypeDesc::UINT8 ? DEPTH_8 : DEPTH_16;
  Raster r = Raster::make(spec.width, spec.height, depth, name);

  int alphaChannel = spec.alpha_channel;
  if (alphaChannel < 0 && channels == 2) alphaChannel = 1;
  if (alphaChannel >= channels) alphaChannel = -1;
  // Colour comes from the first channels; alpha may sit after other
  // channels (R, G, B, Z, A), so read up to it too.
  const int used = std::min(channels, std::max(4, alphaChannel + 1));
  // Files that store premultiplied colour (EXR, associated TIFF) are
  // un-premultiplied; the host holds straight colour.
  const bool premultiplied = alphaChannel >= 0 && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0 &&
                             (isFloat || std::strcmp(in->format_name(), "png") != 0);
  const size_t count = static_cast<size_t>(r.width) * r.height * used;
  bool ok = false;
  if (depth == DEPTH_8) {
    std::vector<uint8_t> data(count);
    ok = in->read_image(0, 0, 0, used, OIIO::TypeDesc::UINT8, data.data());
    if (ok) fromFile<uint8_t, Pixel8>(data, used, alphaChannel, r, [](uint8_t v) { return v; }, uint8_t{255});
  } else if (depth == DEPTH_16) {
    std::vector<uint16_t> data(count);
    ok = in->read_image(0, 0, 0, used, OIIO::TypeDesc::UINT16, data.data());
    if (ok) fromFile<uint16_t, Pixel16>(data, used, alphaChannel, r, file16ToHost16, uint16_t{65535});
  } else {
    std::vector<float> data(count);
    ok = in->read_image(0, 0, 0, used, OIIO::TypeDesc::FLOAT, data.data());
    if (ok) fromFile<float, PixelF>(data, used, alphaChannel, r, [](float v) { return v; }, 1.0f);
  }
  if (!ok) throw Failure("cannot read " + name + ": " + oneLine(in->geterror()));
  in->close();
  if (premultiplied) {
    if (depth == DEPTH_FLOAT) unpremultiplyFloat(r);
    else unpremultiplyInteger(r);
  }
  return r;
}

FileType fileTypeFor(const fs::path& file, PixelDepth depth) {
  const std::string ext = extensionOf(file);
  if (ext == "exr") return FileType::FLOAT;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "bmp" || ext == "gif") return FileType::U8;
  if (depth == DEPTH_8) return FileType::U8;
  if (depth == DEPTH_16) return FileType::U16;
  if (ext == "png" || ext == "ppm" || ext == "pgm" || ext == "pnm") return FileType::U16;
  return FileType::FLOAT;
}

void checkWritable(const fs::path& file) {
  const std::string name = file.string();
  if (file.filename().empty()) throw UsageError("output " + name + " names no file");
  if (extensionOf(file).empty())
    throw UsageError("output " + name + ": no extension to choose the format by (.png, .tif, .exr, .jpg ...)");
  if (!OIIO::ImageOutput::create(name))
    throw UsageError("output " + name + ": no image format for the extension ." + extensionOf(file));
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Failure("cannot write " + name + ": no folder " + folder.string());
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw Failure("cannot write " + name + ": the folder " + folder.string() + " is not writable");
  if (fs::is_directory(file, ec)) throw Failure("cannot write " + name + ": it is a folder");
}

namespace {

// The image in the file's channel order and type. Premultiplied when the
// format keeps premultiplied colour; over black when it keeps no alpha.
template <class T, class P, class Convert>
std::vector<T> toFile(const Raster& r, int channels, Convert convert) {
  std::vector<T> data(static_cast<size_t>(r.width) * r.height * channels);
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      const P& p = r.view().at<P>(x, y);
      T* d = &data[(static_cast<size_t>(y) * r.width + x) * channels];
      d[0] = convert(p.red);
      d[1] = convert(p.green);
      d[2] = convert(p.blue);
      if (channels == 4) d[3] = convert(p.alpha);
    }
  return data;
}

// Any depth to float, straight.
Raster asFloat(const Raster& r) {
  Raster f = Raster::make(r.width, r.height, DEPTH_FLOAT, "the output");
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x) {
      PixelF& d = f.at<PixelF>(x, y);
      if (r.depth == DEPTH_8) {
        const Pixel8 s = r.view().at<Pixel8>(x, y);
        d = {s.alpha / 255.0f, s.red / 255.0f, s.green / 255.0f, s.blue / 255.0f};
      } else if (r.depth == DEPTH_16) {
        const Pixel16 s = r.view().at<Pixel16>(x, y);
        d = {s.alpha / 32768.0f, s.red / 32768.0f, s.green / 32768.0f, s.blue / 32768.0f};
      } else {
        d = r.view().at<PixelF>(x, y);
      }
    }
  return f;
}

}  // namespace

void writeImage(const Raster& image, const fs::path& file, const std::function<bool()>& interrupted) {
  const std::string name = file.string();
  const fs::path folder = file.parent_path();
  // Same folder (so the rename stays on one file system), same extension (so
  // the format is chosen alike), a name no other writer uses.
  const fs::path temp = folder / ("." + file.stem().string() + ".quiltora-" + std::to_string(::getpid()) +
                                  file.extension().string());
  struct RemoveOnExit {
    fs::path path;
    bool keep = false;
    ~RemoveOnExit() {
      std::error_code ec;
      if (!keep) fs::remove(path, ec);
    }
  } guard{temp};
  const PendingFile pending(temp);

  auto out = OIIO::ImageOutput::create(temp.string());
  if (!out) throw Failure("cannot write " + name + ": " + oneLine(OIIO::geterror()));
  const FileType type = fileTypeFor(file, image.depth);
  const bool alpha = out->supports("alpha");
  const int channels = alpha ? 4 : 3;
  const bool exr = std::strcmp(out->format_name(), "openexr") == 0;
  const OIIO::TypeDesc format = type == FileType::U8 ? OIIO::TypeDesc::UINT8
                                : type == FileType::U16 ? OIIO::TypeDesc::UINT16
                                                        : OIIO::TypeDesc::FLOAT;
  OIIO::ImageSpec spec(image.width, image.height, channels, format);
  if (alpha) {
    spec.alpha_channel = 3;
    // Straight colour goes out as it is, except to formats that keep it
    // premultiplied.
    if (!exr) spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  if (exr) spec.attribute("compression", "zip");

  // Premultiply for EXR, and composite over black where the format has no
  // alpha; both are done in float or in the integer depth below.
  const bool premultiply = exr || !alpha;
  std::vector<uint8_t> bytes;
  auto keep = [&](auto&& data) {
    bytes.resize(data.size() * sizeof(data[0]));
    std::memcpy(bytes.data(), data.data(), bytes.size());
  };
  const bool direct8 = type == FileType::U8 && image.depth == DEPTH_8 && !premultiply;
  const bool direct16 = type == FileType::U16 && image.depth == DEPTH_16 && !premultiply;
  if (direct8) {
    keep(toFile<uint8_t, Pixel8>(image, channels, [](uint8_t v) { return v; }));
  } else if (direct16) {
    keep(toFile<uint16_t, Pixel16>(image, channels, host16ToFile16));
  } else if (type == FileType::U8 && image.depth == DEPTH_16 && !premultiply) {
    keep(toFile<uint8_t, Pixel16>(image, channels, host16To8));
  } else {
    Raster f = asFloat(image);
    if (premultiply) premultiplyFloat(f);
    if (type == FileType::FLOAT) keep(toFile<float, PixelF>(f, channels, [](float v) { return v; }));
    else if (type == FileType::U16) keep(toFile<uint16_t, PixelF>(f, channels, floatToFile16));
    else keep(toFile<uint8_t, PixelF>(f, channels, floatTo8));
  }

  if (!out->open(temp.string(), spec) || !out->write_image(format, bytes.data()) || !out->close())
    throw Failure("cannot write " + name + ": " + oneLine(out->geterror()));
  out.reset();
  if (interrupted && interrupted()) throw Interrupted();
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) throw Failure("cannot write " + name + ": " + ec.message());
  guard.keep = true;
}

}  // namespace quiltora::cli
