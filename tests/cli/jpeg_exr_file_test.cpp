// JPEG and EXR files read and written through their formats' own libraries
// in the command's process: every kind they take read exactly as the module
// of more formats reads it (pixels, frame, origin and warnings), the kinds
// they leave to it handed on, the writer's files the same as the general
// image library wrote, and damaged, lying and turned files as before.
#include "images/exr_file.h"
#include "images/jpeg_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "images/background.h"
#include "images/file_rows.h"
#include "images/image_file.h"
#include "images/more_formats.h"
#include "images/partial_file.h"
#include "images/read_warnings.h"
#include "images/whole_file.h"
#include "values/errors.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
using testing::PEAKS_MEASURED;
using testing::statusKiB;
namespace OIIO = OIIO_NAMESPACE;

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

template <class E>
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// A busy pattern: every channel differs from pixel to pixel, so the
// transform and the chroma's upsampling have work everywhere.
uint8_t sampleAt(int x, int y, int c) { return static_cast<uint8_t>((x * (7 + c) + y * (13 - c) + (x * y) % 17 * 9) & 0xFF); }

// A JPEG made by the format's library from `components` channels a pixel
// (grey, RGB or CMYK as `in` says), stored as `stored`, with the sampling
// of the first component, progressive or with restart markers when asked.
struct JpegKind {
  int components;
  J_COLOR_SPACE in, stored;
  int hSampling = 2, vSampling = 2, quality = 90;
  bool progressive = false;
  int restartRows = 0;
};

void writeTestJpeg(const fs::path& file, int width, int height, const JpegKind& k) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = k.components;
  info.in_color_space = k.in;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, k.stored);
  jpeg_set_quality(&info, k.quality, TRUE);
  info.comp_info[0].h_samp_factor = k.hSampling;
  info.comp_info[0].v_samp_factor = k.vSampling;
  info.restart_in_rows = k.restartRows;
  if (k.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width * k.components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < k.components; ++c) row[static_cast<size_t>(x * k.components + c)] = sampleAt(x, y, c);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

// An EXR made by the general image library: `names` channels of `type`,
// the data window at (x, y) of `width` x `height`, the display window as
// given, in tiles of `tile` when above 0, `parts` parts alike.
struct ExrKind {
  std::vector<std::string> names;
  OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT;
  int x = 0, y = 0, width = 13, height = 9;
  int fullX = 0, fullY = 0, fullWidth = 13, fullHeight = 9;
  int tile = 0, parts = 1;
};

void writeTestExr(const fs::path& file, const ExrKind& k) {
  const int channels = static_cast<int>(k.names.size());
  OIIO::ImageSpec spec(k.width, k.height, channels, k.type);
  spec.channelnames = k.names;
  spec.alpha_channel = -1;
  for (int c = 0; c < channels; ++c)
    if (k.names[static_cast<size_t>(c)] == "A") spec.alpha_channel = c;
  spec.x = k.x;
  spec.y = k.y;
  spec.full_x = k.fullX;
  spec.full_y = k.fullY;
  spec.full_width = k.fullWidth;
  spec.full_height = k.fullHeight;
  if (k.tile > 0) spec.tile_width = spec.tile_height = k.tile;
  std::vector<OIIO::ImageSpec> specs(static_cast<size_t>(k.parts), spec);
  for (int p = 0; p < k.parts; ++p) specs[static_cast<size_t>(p)].attribute("name", "part" + std::to_string(p));
  // Alpha from 0 (with colour left over, as a file may hold) to above 1.
  std::vector<float> pixels;
  for (int y = 0; y < k.height; ++y)
    for (int x = 0; x < k.width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels.push_back(spec.alpha_channel == c ? static_cast<float>((x + y) % 6) * 0.25f
                                                 : static_cast<float>(sampleAt(x, y, c)) / 200.0f - 0.1f);
  auto out = OIIO::ImageOutput::create(file.string());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->open(file.string(), k.parts, specs.data())) << out->geterror();
  for (int p = 0; p < k.parts; ++p) {
    if (p > 0) {
      ASSERT_TRUE(out->open(file.string(), specs[static_cast<size_t>(p)], OIIO::ImageOutput::AppendSubimage));
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close());
}

// An EXIF segment of one entry, the orientation, in either byte order, put
// after the start of image.
std::string withOrientation(const std::string& jpeg, int orientation, bool little) {
  auto two = [&](int v) {
    return little ? std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}
                  : std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  };
  auto four = [&](int v) { return little ? two(v) + two(0) : two(0) + two(v); };
  std::string tiff = little ? "II" : "MM";
  tiff += two(42) + four(8) + two(1) + two(0x0112) + two(3) + four(1) + two(orientation) + two(0) + four(0);
  const std::string segment = std::string("Exif\0\0", 6) + tiff;
  const size_t length = segment.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + segment +
         jpeg.substr(2);
}

PixelF floatAt(const Raster& r, int32_t x, int32_t y) {
  if (r.depth == DEPTH_8) return floatOf(r.view().at<Pixel8>(x, y));
  if (r.depth == DEPTH_16) return floatOf(r.view().at<Pixel16>(x, y));
  return r.view().at<PixelF>(x, y);
}

class JpegExrFile : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return folder_.path() / name; }

  // Read here and through the module of more formats: the same image to the
  // bit, the same frame and origin, the same warnings.
  void expectAsTheModuleReads(const fs::path& f, const ReadOptions& options = {}) {
    const ImageRead here = readImageQuietly(f, options);
    const ImageRead there = readMoreFormats(f, options, 0);
    EXPECT_EQ(here.image.width, there.image.width);
    EXPECT_EQ(here.image.height, there.image.height);
    EXPECT_EQ(here.image.depth, there.image.depth);
    EXPECT_EQ(here.image.originX, there.image.originX);
    EXPECT_EQ(here.image.originY, there.image.originY);
    EXPECT_TRUE(here.image.bytes == there.image.bytes) << "the pixels differ";
    ASSERT_EQ(here.warnings.size(), there.warnings.size());
    for (size_t i = 0; i < here.warnings.size(); ++i) {
      EXPECT_EQ(here.warnings[i].kind, there.warnings[i].kind);
      EXPECT_EQ(here.warnings[i].text, there.warnings[i].text);
    }
  }

  quiltora::testing::TempFolder folder_{"jpeg-exr"};
};

TEST_F(JpegExrFile, EveryKindIsReadAsTheModuleReadsItAndTheRestIsLeftToIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool readHere;
  };
  auto jpeg = [](JpegKind k, int w = 37, int h = 23) { return [=](const fs::path& f) { writeTestJpeg(f, w, h, k); }; };
  auto exr = [](ExrKind k) { return [=](const fs::path& f) { writeTestExr(f, k); }; };
  const std::vector<std::string> rgba{"R", "G", "B", "A"};
  const Case cases[] = {
      {"colour-420.jpg", jpeg({3, JCS_RGB, JCS_YCbCr}), true},
      {"colour-422.jpg", jpeg({3, JCS_RGB, JCS_YCbCr, 2, 1}), true},
      {"colour-444-restarts.jpg", jpeg({3, JCS_RGB, JCS_YCbCr, 1, 1, 75, false, 1}), true},
      {"progressive.jpg", jpeg({3, JCS_RGB, JCS_YCbCr, 2, 2, 60, true}, 70, 41), true},
      {"stored-rgb.jpg", jpeg({3, JCS_RGB, JCS_RGB, 1, 1}), true},
      {"grey.jpg", jpeg({1, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1}), true},
      {"cmyk.jpg", jpeg({4, JCS_CMYK, JCS_CMYK, 1, 1}), false},
      {"rgba-float.exr", exr({rgba}), true},
      {"rgb-half-tiled.exr", exr({{"R", "G", "B"}, OIIO::TypeDesc::HALF, 0, 0, 40, 30, 0, 0, 40, 30, 16}), true},
      {"grey.exr", exr({{"Y"}}), true},
      {"grey-alpha-half.exr", exr({{"Y", "A"}, OIIO::TypeDesc::HALF}), true},
      // The data window reaches out of the frame on the left and below.
      {"windows.exr", exr({rgba, OIIO::TypeDesc::HALF, -3, 4, 13, 9, 0, 0, 12, 10}), true},
      {"origin.exr", exr({rgba, OIIO::TypeDesc::FLOAT, 7, -5, 13, 9, 7, -5, 13, 9}), true},
      {"tiled-windows.exr", exr({rgba, OIIO::TypeDesc::FLOAT, 5, -2, 30, 20, 0, 0, 24, 16, 8}), true},
      {"parts.exr", exr({rgba, OIIO::TypeDesc::FLOAT, 0, 0, 13, 9, 0, 0, 13, 9, 0, 3}), true},
      {"depth.exr", exr({{"R", "G", "B", "A", "Z"}}), false},
      {"layers.exr", exr({{"diffuse.R", "diffuse.G", "diffuse.B"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = file(c.name);
    c.make(f);
    const bool isJpeg = fs::path(c.name).extension() == ".jpg";
    const std::optional<ImageRead> here = isJpeg ? readJpeg(f, f.string(), {}) : readExr(f, f.string(), {});
    EXPECT_EQ(here.has_value(), c.readHere);
    expectAsTheModuleReads(f);
  }
  const ImageRead parts = readImageQuietly(file("parts.exr"));
  ASSERT_EQ(parts.warnings.size(), 1u);
  EXPECT_EQ(parts.warnings[0].kind, ImageWarning::PARTS);
  EXPECT_EQ(parts.warnings[0].text, file("parts.exr").string() + " holds 3 parts; only the first is read");
  const Raster windows = readImageQuietly(file("windows.exr")).image;
  EXPECT_EQ(windows.width, 12);
  EXPECT_EQ(windows.view().at<PixelF>(0, 3).alpha, 0.0f) << "above the data window: transparent";
  EXPECT_EQ(windows.view().at<PixelF>(0, 4).alpha, 0.75f) << "its fourth column, (3, 4) in the file";
}

// An orientation in an EXIF segment, in either byte order: said once and
// read as stored, or turned upright, as the module does.
TEST_F(JpegExrFile, AnExifOrientationIsSaidOrTurnedUpright) {
  writeTestJpeg(file("plain.jpg"), 19, 11, {3, JCS_RGB, JCS_YCbCr});
  const std::string plain = bytesOf(file("plain.jpg"));
  const Raster stored = readImage(file("plain.jpg"));
  for (const int orientation : {1, 2, 3, 6, 8})
    for (const bool little : {true, false}) {
      SCOPED_TRACE(std::to_string(orientation) + (little ? " II" : " MM"));
      const fs::path turned = file("turned.jpg");
      put(turned, withOrientation(plain, orientation, little));
      expectAsTheModuleReads(turned);
      expectAsTheModuleReads(turned, ReadOptions{true});
      const ImageRead asStored = readImageQuietly(turned);
      EXPECT_TRUE(asStored.image.bytes == stored.bytes);
      if (orientation == 1) {
        EXPECT_TRUE(asStored.warnings.empty());
        continue;
      }
      ASSERT_EQ(asStored.warnings.size(), 1u);
      EXPECT_EQ(asStored.warnings[0].text, orientationWarning(turned.string(), orientation).text);
      EXPECT_TRUE(readImageQuietly(turned, ReadOptions{true}).image.bytes == upright(stored, orientation, "x").bytes);
    }
}

// The writer's files are what the general image library wrote, byte for
// byte, less the empty EXIF segment it added: the same quality, sampling,
// tables and header.
TEST_F(JpegExrFile, JpegIsWrittenAsTheGeneralLibraryWroteIt) {
  for (const PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT}) {
    SCOPED_TRACE(depth);
    Raster image = Raster::make(45, 29, depth, "image");
    for (int32_t y = 0; y < image.height; ++y)
      for (int32_t x = 0; x < image.width; ++x) {
        const Pixel8 p{static_cast<uint8_t>(x < 5 ? 0 : 255 - 3 * y), sampleAt(x, y, 0), sampleAt(x, y, 1), sampleAt(x, y, 2)};
        if (depth == DEPTH_8) image.at<Pixel8>(x, y) = p;
        if (depth == DEPTH_16) image.at<Pixel16>(x, y) = toPixel16(p);
        if (depth == DEPTH_FLOAT) image.at<PixelF>(x, y) = toPixelF(p);
      }
    writeImage(image, file("here.jpg"));
    const fs::path there = file("there.jpg");
    {
      PartialFile partial(there, true);
      PartialWriter out(partial, there, there.string());
      writeMoreFormats(image.view(), 0, 0, {there, "there.jpg", {}, FileType::U8, {}, 0}, &out, there.string());
      out.finish();
      partial.publish(there);
    }
    std::string theirs = bytesOf(there);
    const size_t exif = theirs.find("\xFF\xE1");
    ASSERT_NE(exif, std::string::npos);
    const size_t length = static_cast<unsigned char>(theirs[exif + 2]) << 8 | static_cast<unsigned char>(theirs[exif + 3]);
    EXPECT_EQ(theirs.substr(exif + 4, 6), std::string("Exif\0\0", 6));
    theirs.erase(exif, 2 + length);
    EXPECT_TRUE(bytesOf(file("here.jpg")) == theirs) << "the encoded files differ";
  }
}

// Our writer's files read back by our reader: EXR as written (premultiplied
// in the file, straight again on reading), JPEG within its loss, the image
// over black.
TEST_F(JpegExrFile, FilesRoundTripThroughTheirOwnLibraries) {
  for (const PixelDepth depth : {DEPTH_8, DEPTH_16, DEPTH_FLOAT})
    for (const char* ext : {"jpg", "exr"}) {
      SCOPED_TRACE(std::string(ext) + " " + std::to_string(depth));
      // A smooth image, partly transparent: JPEG's loss stays small.
      Raster image = Raster::make(33, 20, depth, "image");
      for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
          const Pixel8 p{static_cast<uint8_t>(255 - 3 * y - 2 * x), static_cast<uint8_t>(6 * x), 128,
                         static_cast<uint8_t>(255 - 4 * x)};
          if (depth == DEPTH_8) image.at<Pixel8>(x, y) = p;
          if (depth == DEPTH_16) image.at<Pixel16>(x, y) = toPixel16(p);
          if (depth == DEPTH_FLOAT) image.at<PixelF>(x, y) = toPixelF(p);
        }
      const fs::path f = file(std::string("round.") + ext);
      writeImage(image, f);
      const bool jpeg = std::string(ext) == "jpg";
      ASSERT_TRUE(jpeg ? isJpegFile(f) : isExrFile(f));
      const Raster back = readImage(f);
      ASSERT_EQ(back.depth, jpeg ? DEPTH_8 : DEPTH_FLOAT);
      ASSERT_EQ(back.width, image.width);
      ASSERT_EQ(back.height, image.height);
      for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
          const PixelF want = floatAt(image, x, y), got = floatAt(back, x, y);
          if (jpeg) {
            EXPECT_EQ(got.alpha, 1.0f);
            EXPECT_NEAR(got.red, want.red * want.alpha, 5 / 255.0) << x << "," << y;
            EXPECT_NEAR(got.blue, want.blue * want.alpha, 5 / 255.0) << x << "," << y;
          } else {
            EXPECT_EQ(got.alpha, want.alpha);
            EXPECT_NEAR(got.red, want.red, 1e-6) << x << "," << y;
            EXPECT_NEAR(got.green, want.green, 1e-6) << x << "," << y;
          }
        }
    }
}

// Damaged and cut-short files are refused in one line naming the file,
// whatever warned first; an image over the reader's budget is refused by its
// header, before it is decoded.
TEST_F(JpegExrFile, DamagedCutShortAndOverBudgetFilesAreRefusedInOneLine) {
  writeTestJpeg(file("whole.jpg"), 160, 120, {3, JCS_RGB, JCS_YCbCr});
  const std::string jpeg = bytesOf(file("whole.jpg"));
  const size_t scan = jpeg.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  std::string marker = jpeg;
  marker.replace((scan + jpeg.size()) / 2, 2, "\xFF\xD3");  // a marker amid the data
  put(file("marker.jpg"), marker);
  // Stray bytes (harmless) before the tables, then the end cut off.
  const size_t tables = jpeg.find("\xFF\xDB");
  put(file("stray-cut.jpg"), jpeg.substr(0, tables) + "\x01\x02" + jpeg.substr(tables, (jpeg.size() - tables) * 2 / 3));
  put(file("header-cut.jpg"), jpeg.substr(0, 100));
  // An 8x8 frame of three components whose header gives the wrong length.
  put(file("bad-header.jpg"), std::string("\xFF\xD8\xFF\xC0\x00\x0C\x08\x00\x08\x00\x08\x03", 12) + std::string(64, '\0'));
  writeTestExr(file("whole.exr"), {{"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 0, 0, 200, 150, 0, 0, 200, 150});
  const std::string exr = bytesOf(file("whole.exr"));
  put(file("cut.exr"), exr.substr(0, exr.size() * 2 / 3));
  std::string garbled = exr;
  for (size_t at = exr.size() / 2; at < exr.size() / 2 + 64; ++at) garbled[at] = '\x5A';
  put(file("garbled.exr"), garbled);
  put(file("header-only.exr"), exr.substr(0, 200));
  const std::pair<const char*, std::string> cases[] = {
      {"marker.jpg", "the file is damaged or cut short (Corrupt JPEG data: premature end of data segment)"},
      {"stray-cut.jpg", "the file is damaged or cut short (Premature end of JPEG file)"},
      {"header-cut.jpg", "the file is damaged or cut short (Premature end of JPEG file)"},
      {"bad-header.jpg", "the JPEG decoder cannot read its header (Bogus marker length)"},
      {"cut.exr", "the file is damaged or cut short ("},
      {"garbled.exr", "the file is damaged or cut short ("},
      {"header-only.exr", "the file is damaged or cut short ("},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const std::string message = messageOf<Failure>([&] { readImage(file(name)); });
    EXPECT_EQ(message.rfind("cannot read " + file(name).string() + ": " + reason, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    const size_t named = message.find(file(name).string());
    EXPECT_EQ(message.find(file(name).string(), named + 1), std::string::npos) << "the file named once: " << message;
  }
  for (const char* name : {"whole.jpg", "whole.exr"}) {
    SCOPED_TRACE(name);
    const ReadOptions budget{false, 100 * 100};
    const std::string size = std::string(name) == "whole.jpg" ? "160x120" : "200x150";
    EXPECT_EQ(messageOf<Failure>([&] { readImage(file(name), budget); }),
              file(name).string() + " is " + size + " pixels, more than the 0 megapixels allowed here");
    EXPECT_EQ(readImage(file(name), ReadOptions{false, 200 * 150}).width, std::stoi(size));
  }
}



// Scanlines and tiles alike are read a strip (or a row of tiles) at a time
// into the frame: reading costs about one decoded image (64 MiB here), never
// a second copy of it.
TEST_F(JpegExrFile, AnExrIsReadWithoutASecondCopyOfTheImage) {
  if (!PEAKS_MEASURED) GTEST_SKIP() << "peaks are not measured under the address checker";
  writeImage(makeBackground(2048, 2048), file("scanlines.exr"));
  writeTestExr(file("tiles.exr"), {{"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 0, 0, 2048, 2048, 0, 0, 2048, 2048, 64});
  for (const char* name : {"scanlines.exr", "tiles.exr"}) {
    SCOPED_TRACE(name);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present size
    const long before = statusKiB("VmRSS:");
    const Raster r = readImage(file(name));
    const long peakMiB = (statusKiB("VmHWM:") - before) / 1024;
    EXPECT_EQ(r.width, 2048);
    EXPECT_LT(peakMiB, 64 * 5 / 4) << "near one decoded image";
    EXPECT_GT(peakMiB, 48) << "the image itself was made";
  }
}

}  // namespace
}  // namespace quiltora::cli
