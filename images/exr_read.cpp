// EXR files read through the format's own library, in the module of TIFF and
// EXR: the usual inputs of float renders, read without the general image
// library.
#include "images/exr_file.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfPartType.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <vector>

#include "values/errors.h"
#include "images/file_text.h"
#include "images/pixel_convert.h"
#include "images/read_warnings.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// Rows read at once: a few MiB (for tiled files, whole rows of tiles), so a
// file whose header claims more than it holds fails on its first rows, long
// before the whole image is made, and no second copy of the image is held.
constexpr int64_t STRIP_BYTES = int64_t{4} << 20;

// The channel sets read here, in the order their values are kept: colour
// with or without alpha, grey with or without alpha. Any other set (layers,
// depth, chroma), subsampled or integer channels go to the module of more
// formats, which keeps its own rules for them.
struct ChannelSet {
  std::vector<const char*> names;
  int alpha;  // index of alpha among them, -1 for none
};

std::optional<ChannelSet> channelSetOf(const Imf::ChannelList& channels) {
  std::vector<std::string> names;
  for (auto c = channels.begin(); c != channels.end(); ++c) {
    const Imf::Channel& channel = c.channel();
    if (channel.xSampling != 1 || channel.ySampling != 1) return std::nullopt;
    if (channel.type != Imf::HALF && channel.type != Imf::FLOAT) return std::nullopt;
    names.emplace_back(c.name());
  }
  // The library lists channels by name.
  std::sort(names.begin(), names.end());
  using Names = std::vector<std::string>;
  if (names == Names{"B", "G", "R"}) return ChannelSet{{"R", "G", "B"}, -1};
  if (names == Names{"A", "B", "G", "R"}) return ChannelSet{{"R", "G", "B", "A"}, 3};
  if (names == Names{"Y"}) return ChannelSet{{"Y"}, -1};
  if (names == Names{"A", "Y"}) return ChannelSet{{"Y", "A"}, 1};
  return std::nullopt;
}

// The library's complaint, its first line, without the file's name, which
// the command gives already.
std::string complaintOf(const std::exception& e, const std::string& name) {
  std::string text = firstLine(e.what());
  for (const std::string& quoted : {" \"" + name + "\"", "\"" + name + "\""})
    if (const size_t at = text.find(quoted); at != std::string::npos) text.erase(at, quoted.size());
  return text;
}

// Strip rows [0, rows) of `count` channels, `width` pixels a row, into the
// frame with the strip's first pixel at (x0, y0); what falls outside the
// frame is cropped. Grey fills red, green and blue alike.
void toFrame(const float* strip, int32_t width, const ChannelSet& set, Raster& r, int64_t x0, int64_t y0,
             int32_t rows) {
  const size_t count = set.names.size();
  const bool grey = count < 3;
  const int64_t xBegin = std::max<int64_t>(0, -x0), xEnd = std::min<int64_t>(width, r.width - x0);
  for (int64_t y = std::max<int64_t>(0, -y0); y < rows && y0 + y < r.height; ++y)
    for (int64_t x = xBegin; x < xEnd; ++x) {
      const float* s = &strip[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * count];
      PixelF& p = r.at<PixelF>(static_cast<int32_t>(x0 + x), static_cast<int32_t>(y0 + y));
      p.red = s[0];
      p.green = grey ? s[0] : s[1];
      p.blue = grey ? s[0] : s[2];
      p.alpha = set.alpha >= 0 ? s[set.alpha] : 1.0f;
    }
}

std::optional<ImageRead> readOpened(Imf::MultiPartInputFile& file, const std::string& name,
                                    const ReadOptions& options) {
  const Imf::Header& header = file.header(0);
  if (header.hasType() && Imf::isDeepData(header.type())) return std::nullopt;
  const std::optional<ChannelSet> set = channelSetOf(header.channels());
  if (!set) return std::nullopt;
  // The frame is the display window; the pixels stored (the data window) may
  // lie anywhere in it or beyond it, and what it does not cover is
  // transparent.
  const Imath::Box2i display = header.displayWindow(), data = header.dataWindow();
  const int64_t frameWidth = int64_t{display.max.x} - display.min.x + 1;
  const int64_t frameHeight = int64_t{display.max.y} - display.min.y + 1;
  const int64_t width = int64_t{data.max.x} - data.min.x + 1, height = int64_t{data.max.y} - data.min.y + 1;
  // Checked before anything is made: the header alone may claim any size.
  checkImageSize(frameWidth, frameHeight, DEPTH_FLOAT, name);
  checkImageSize(width, height, DEPTH_FLOAT, name);
  checkPixelBudget(frameWidth, frameHeight, options.maxPixels, name);
  checkPixelBudget(width, height, options.maxPixels, name);
  const int64_t dx = int64_t{data.min.x} - display.min.x, dy = int64_t{data.min.y} - display.min.y;

  Imf::InputPart part(file, 0);
  const size_t channels = set->names.size();
  const size_t pixelBytes = channels * sizeof(float);
  const int64_t rowBytes = width * static_cast<int64_t>(pixelBytes);
  // Scanline files are read a strip at a time; tiled ones whole rows of tiles.
  const int64_t unit = header.hasTileDescription() ? std::max(1u, header.tileDescription().ySize) : 1;
  const auto stripRows =
      static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(STRIP_BYTES / (rowBytes * unit), 1) * unit, height));
  std::vector<float> strip(static_cast<size_t>(width) * static_cast<size_t>(stripRows) * channels);
  std::optional<Raster> r;
  for (int32_t y0 = 0; y0 < height; y0 += stripRows) {
    const int32_t rows = static_cast<int32_t>(std::min<int64_t>(stripRows, height - y0));
    // Rows wholly above or below the frame are not read.
    if (dy + y0 + rows <= 0 || dy + y0 >= frameHeight) continue;
    // The library finds pixel (x, y) of the data window at base + x * pixel
    // + y * row: the base is where (0, 0) would be.
    const int y = data.min.y + y0;
    const intptr_t base = reinterpret_cast<intptr_t>(strip.data()) -
                          static_cast<intptr_t>(data.min.x) * static_cast<intptr_t>(pixelBytes) -
                          static_cast<intptr_t>(y) * static_cast<intptr_t>(rowBytes);
    Imf::FrameBuffer frame;
    for (size_t c = 0; c < channels; ++c)
      frame.insert(set->names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(base + static_cast<intptr_t>(c * sizeof(float))),
                                             pixelBytes, static_cast<size_t>(rowBytes)));
    part.setFrameBuffer(frame);
    part.readPixels(y, y + rows - 1);
    // Made once the first rows have come: a header that lies fails first.
    if (!r) r = Raster::make(frameWidth, frameHeight, DEPTH_FLOAT, name);
    toFrame(strip.data(), static_cast<int32_t>(width), *set, *r, dx, dy + y0, rows);
  }
  if (!r) r = Raster::make(frameWidth, frameHeight, DEPTH_FLOAT, name);  // nothing stored inside the frame
  // The file keeps premultiplied colour; the host holds straight colour.
  if (set->alpha >= 0) unpremultiplyFloat(*r);
  r->originX = display.min.x;
  r->originY = display.min.y;
  ImageRead read{std::move(*r), {}};
  if (file.parts() > 1) read.warnings.push_back(partsWarning(name, file.parts()));
  return read;
}

}  // namespace

std::optional<ImageRead> readExr(const fs::path& file, const std::string& name, const ReadOptions& options) {
  try {
    // No threads of the library's own: a render's workers share the cores.
    Imf::MultiPartInputFile in(file.c_str(), 0);
    return readOpened(in, name, options);
  } catch (const Failure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Failure("cannot read " + name + ": out of memory");
  } catch (const std::exception& e) {
    throw Failure("cannot read " + name + ": the file is damaged or cut short (" + complaintOf(e, name) + ")");
  }
}

}  // namespace quiltora::cli
