#include "images/image_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <iterator>

#include <OpenImageIO/imageio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "images/background.h"
#include "values/errors.h"
#include "runs/interrupt.h"
#include "images/pixel_convert.h"
#include "images/read_apart.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
using testing::PEAKS_MEASURED;
using testing::statusKiB;
namespace OIIO = OIIO_NAMESPACE;

class ImageFile : public ::testing::Test {
 protected:
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs `child` as a death test in a fresh run of this program (a fork of it
  // could inherit the image library's threads' locks), in this test's folder.
  template <class Child, class Predicate>
  void inFreshProcess(Child&& child, Predicate&& predicate) {
    ::setenv(SHARED_FOLDER, dir_.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), predicate, "");
    ::unsetenv(SHARED_FOLDER);
  }
  static constexpr const char* SHARED_FOLDER = "QUILTORA_TEST_SHARED_FOLDER";
  // In that fresh run, the folder of the test that started it (the run ends
  // without unwinding, so it makes none of its own).
  std::optional<quiltora::testing::TempFolder> folder_ =
      std::getenv(SHARED_FOLDER) ? std::nullopt : std::make_optional<quiltora::testing::TempFolder>("images");
  const fs::path dir_ = folder_ ? folder_->path() : fs::path(std::getenv(SHARED_FOLDER));
};

// A 4x3 image in each depth with opaque, half and fully transparent pixels
// (the last with a colour of its own, which straight files keep).
Raster sample(PixelDepth depth) {
  Raster r = Raster::make(4, 3, depth, "sample");
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      const int32_t i = y * 4 + x;
      const uint8_t a = x == 3 ? 0 : x == 2 ? 128 : 255;
      const Pixel8 p8{a, static_cast<uint8_t>(20 * i), static_cast<uint8_t>(255 - 20 * i), static_cast<uint8_t>(7 * i)};
      if (depth == DEPTH_8) r.at<Pixel8>(x, y) = p8;
      if (depth == DEPTH_16) r.at<Pixel16>(x, y) = {toPixel16(p8).alpha, static_cast<uint16_t>(2731 * i + 1), static_cast<uint16_t>(32768 - 2000 * i), 16384};
      if (depth == DEPTH_FLOAT) r.at<PixelF>(x, y) = {a / 255.0f, 0.25f * x, 1.0f - 0.1f * i, 0.75f};
    }
  return r;
}

// The file's own values, as stored (no alpha handling).
template <class T>
std::vector<T> rawPixels(const fs::path& file, OIIO::TypeDesc type, int& channels) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(file.string(), &config);
  EXPECT_TRUE(in) << OIIO::geterror();
  channels = in->spec().nchannels;
  std::vector<T> data(static_cast<size_t>(in->spec().width) * in->spec().height * channels);
  EXPECT_TRUE(in->read_image(0, 0, 0, channels, type, data.data()));
  EXPECT_EQ(in->spec().format, type) << file;
  return data;
}

TEST_F(ImageFile, IntegerFilesRoundTripExactlyWithStraightColour) {
  const std::tuple<PixelDepth, const char*> cases[] = {
      {DEPTH_8, "a.png"}, {DEPTH_16, "b.png"}, {DEPTH_8, "c.tif"}, {DEPTH_16, "d.tif"}};
  for (const auto& [depth, name] : cases) {
    const Raster image = sample(depth);
    writeImage(image, dir_ / name);
    const Raster back = readImage(dir_ / name);
    EXPECT_EQ(back.depth, depth) << name;
    EXPECT_EQ(back.width, 4);
    EXPECT_EQ(back.bytes, image.bytes) << name;
  }
  // In the file, 16-bit values are on the 0..65535 scale.
  int channels = 0;
  const auto raw = rawPixels<uint16_t>(dir_ / "b.png", OIIO::TypeDesc::UINT16, channels);
  ASSERT_EQ(channels, 4);
  const Pixel16 first = sample(DEPTH_16).at<Pixel16>(1, 0);
  EXPECT_EQ(raw[4 + 0], host16ToFile16(first.red));
  EXPECT_EQ(raw[4 + 1], host16ToFile16(first.green));
  EXPECT_EQ(raw[4 + 2], 32768);  // 16384 on the host's scale
  EXPECT_EQ(raw[4 + 3], 65535);
  EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.png", "c.tif", "d.tif"})) << "no temporary files left";
}

TEST_F(ImageFile, ExrHoldsPremultipliedFloatAndReadsBackStraight) {
  const Raster image = sample(DEPTH_FLOAT);
  writeImage(image, dir_ / "f.exr");
  int channels = 0;
  const auto raw = rawPixels<float>(dir_ / "f.exr", OIIO::TypeDesc::FLOAT, channels);
  ASSERT_EQ(channels, 4);
  const PixelF half = image.view().at<PixelF>(2, 1);
  const float* stored = &raw[(1 * 4 + 2) * 4];
  EXPECT_FLOAT_EQ(stored[0], half.red * half.alpha);
  EXPECT_FLOAT_EQ(stored[1], half.green * half.alpha);
  EXPECT_FLOAT_EQ(stored[3], half.alpha);
  EXPECT_EQ(raw[(0 * 4 + 3) * 4 + 1], 0.0f) << "transparent pixels hold no colour";

  const Raster back = readImage(dir_ / "f.exr");
  ASSERT_EQ(back.depth, DEPTH_FLOAT);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      const PixelF a = image.view().at<PixelF>(x, y), b = back.view().at<PixelF>(x, y);
      EXPECT_EQ(b.alpha, a.alpha);
      const float keep = a.alpha == 0.0f ? 0.0f : 1.0f;  // alpha 0 comes back with colour 0
      EXPECT_NEAR(b.red, a.red * keep, 1e-6);
      EXPECT_NEAR(b.green, a.green * keep, 1e-6);
      EXPECT_NEAR(b.blue, a.blue * keep, 1e-6);
    }

  // 16-bit renders go to EXR as float on the same scale.
  writeImage(sample(DEPTH_16), dir_ / "g.exr");
  const Raster g = readImage(dir_ / "g.exr");
  EXPECT_FLOAT_EQ(g.view().at<PixelF>(0, 0).blue, 0.5f);
}

// IFF files are kept in tiles and hold premultiplied colour, as their
// readers take it: the half-covered pixel is stored premultiplied and reads
// back straight, to within the file's 16-bit steps.
TEST_F(ImageFile, IffIsWrittenInTilesWithPremultipliedColour) {
  const Raster image = sample(DEPTH_16);
  writeImage(image, dir_ / "f.iff");
  int channels = 0;
  const auto raw = rawPixels<uint16_t>(dir_ / "f.iff", OIIO::TypeDesc::UINT16, channels);
  ASSERT_EQ(channels, 4);
  const Pixel16 half = image.view().at<Pixel16>(2, 1);
  const uint16_t* stored = &raw[(1 * 4 + 2) * 4];
  const double alpha = half.alpha / 32768.0;
  EXPECT_NEAR(stored[0], host16ToFile16(half.red) * alpha, 1.0);
  EXPECT_NEAR(stored[1], host16ToFile16(half.green) * alpha, 1.0);
  EXPECT_EQ(stored[3], host16ToFile16(half.alpha));
  const Raster back = readImage(dir_ / "f.iff");
  ASSERT_EQ(back.depth, DEPTH_16);
  const Pixel16 opaque = image.view().at<Pixel16>(0, 2), backOpaque = back.view().at<Pixel16>(0, 2);
  EXPECT_EQ(backOpaque, opaque) << "opaque pixels come back exactly";
  EXPECT_NEAR(back.view().at<Pixel16>(2, 1).red, half.red, 2.0);
  EXPECT_EQ(files(), std::vector<std::string>{"f.iff"});
}

TEST_F(ImageFile, FileTypeFollowsDepthAndFormat) {
  const std::tuple<const char*, PixelDepth, FileType> cases[] = {
      {"x.png", DEPTH_8, FileType::U8},     {"x.png", DEPTH_16, FileType::U16},
      {"x.PNG", DEPTH_FLOAT, FileType::U16}, {"x.tif", DEPTH_FLOAT, FileType::FLOAT},
      {"x.tiff", DEPTH_16, FileType::U16},  {"x.exr", DEPTH_8, FileType::FLOAT},
      {"x.jpg", DEPTH_16, FileType::U8},    {"x.jpeg", DEPTH_FLOAT, FileType::U8},
  };
  for (const auto& [name, depth, type] : cases) EXPECT_EQ(fileTypeFor(name, depth), type) << name << " " << depth;

  // Float to PNG is written at 16 bits; JPEG has no alpha and gets the image over black.
  Raster f = Raster::make(1, 1, DEPTH_FLOAT, "f");
  f.at<PixelF>(0, 0) = {0.5f, 1.0f, 0.5f, 0.0f};
  writeImage(f, dir_ / "f.png");
  int channels = 0;
  auto raw16 = rawPixels<uint16_t>(dir_ / "f.png", OIIO::TypeDesc::UINT16, channels);
  EXPECT_EQ(raw16, (std::vector<uint16_t>{65535, 32768, 0, 32768}));
  writeImage(f, dir_ / "f.jpg");
  auto raw8 = rawPixels<uint8_t>(dir_ / "f.jpg", OIIO::TypeDesc::UINT8, channels);
  ASSERT_EQ(channels, 3);
  EXPECT_NEAR(raw8[0], 128, 2);  // lossy
}

TEST_F(ImageFile, GreyFilesFillAllThreeColoursAndAreOpaque) {
  const uint16_t grey[2] = {0, 65535};
  auto out = OIIO::ImageOutput::create((dir_ / "g.png").string());
  ASSERT_TRUE(out->open((dir_ / "g.png").string(), OIIO::ImageSpec(2, 1, 1, OIIO::TypeDesc::UINT16)));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, grey));
  out->close();
  const Raster r = readImage(dir_ / "g.png");
  ASSERT_EQ(r.depth, DEPTH_16);
  EXPECT_EQ(r.view().at<Pixel16>(0, 0), (Pixel16{32768, 0, 0, 0}));
  EXPECT_EQ(r.view().at<Pixel16>(1, 0), (Pixel16{32768, 32768, 32768, 32768}));
}

TEST_F(ImageFile, AlphaAfterOtherChannelsIsReadFromItsOwnPixel) {
  // R, G, B, Z, A: alpha is the fifth channel, not the next pixel's red.
  const uint8_t pixels[2 * 5] = {10, 20, 30, 40, 255, 60, 70, 80, 90, 255};
  OIIO::ImageSpec spec(2, 1, 5, OIIO::TypeDesc::UINT8);
  spec.channelnames = {"R", "G", "B", "Z", "A"};
  spec.alpha_channel = 4;
  const std::string file = (dir_ / "rgbza.tif").string();
  auto out = OIIO::ImageOutput::create(file);
  ASSERT_TRUE(out->open(file, spec));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels));
  out->close();
  const Raster r = readImage(file);
  EXPECT_EQ(r.view().at<Pixel8>(0, 0), (Pixel8{255, 10, 20, 30}));
  EXPECT_EQ(r.view().at<Pixel8>(1, 0), (Pixel8{255, 60, 70, 80}));
}

template <class E>
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(ImageFile, UnreadableAndUnwritableFilesAreNamed) {
  std::ofstream(dir_ / "broken.png") << "not a picture at all";
  const std::string missing = (dir_ / "missing.png").string();
  EXPECT_EQ(messageOf<Failure>([&] { readImage(missing); }), "cannot read " + missing + ": no such file");
  const std::string broken = messageOf<Failure>([&] { readImage(dir_ / "broken.png"); });
  EXPECT_EQ(broken.rfind("cannot read " + (dir_ / "broken.png").string() + ": ", 0), 0u) << broken;
  EXPECT_EQ(broken.find('\n'), std::string::npos);

  EXPECT_NE(messageOf<UsageError>([&] { checkWritable(dir_ / "out.nothing"); }).find("no image format for the extension .nothing"), std::string::npos);
  EXPECT_NE(messageOf<UsageError>([&] { checkWritable(dir_ / "out"); }).find("no extension"), std::string::npos);
  EXPECT_NE(messageOf<Failure>([&] { checkWritable(dir_ / "no" / "out.png"); }).find("no folder"), std::string::npos);
  EXPECT_NO_THROW(checkWritable(dir_ / "out.png"));
}

TEST_F(ImageFile, AnInterruptedWriteLeavesNothingBehind) {
  writeImage(sample(DEPTH_8), dir_ / "old.png");
  const auto before = fs::file_size(dir_ / "old.png");
  EXPECT_THROW(writeImage(makeBackground(64, 64), dir_ / "old.png", [] { return true; }), Interrupted);
  EXPECT_EQ(files(), std::vector<std::string>{"old.png"});
  EXPECT_EQ(fs::file_size(dir_ / "old.png"), before) << "the earlier file is untouched";
  EXPECT_EQ(readImage(dir_ / "old.png").bytes, sample(DEPTH_8).bytes);
}

TEST_F(ImageFile, ASecondCtrlCWhileWritingTakesTheTemporaryFileWithIt) {
  // In a child, as the second Ctrl-C ends the process. Both arrive once the
  // temporary file is complete and before it is renamed.
  inFreshProcess(
      [&] {
        installInterruptHandler(false);
        writeImage(makeBackground(64, 64), dir_ / "x.png", [] {
          ::raise(SIGINT);
          ::raise(SIGINT);
          return true;
        });
        ::_exit(3);  // not reached: the second Ctrl-C ends the process
      },
      ::testing::KilledBySignal(SIGINT));
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ImageFile, ASymbolicLinkIsWrittenThrough) {
  fs::create_directories(dir_ / "real");
  writeImage(sample(DEPTH_8), dir_ / "real" / "t.png");
  fs::create_symlink(fs::path("real") / "t.png", dir_ / "link.png");
  writeImage(makeBackground(8, 6), dir_ / "link.png");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
  EXPECT_EQ(readImage(dir_ / "real" / "t.png").bytes, makeBackground(8, 6).bytes);
  EXPECT_EQ(files(), (std::vector<std::string>{"link.png", "real"}));
}

TEST_F(ImageFile, AnOutputTheUserMayNotWriteIsNotReplaced) {
  // In a child that is not root (root may write anything), as a user who may
  // create files in the folder but not write the existing one.
  writeImage(sample(DEPTH_8), dir_ / "kept.png");
  const std::string before = [&] {
    std::ifstream in(dir_ / "kept.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / "kept.png", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  inFreshProcess(
      [&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
        const std::string expected = "cannot write " + (dir_ / "kept.png").string() +
                                     ": the existing file may not be written (Permission denied)";
        try {
          checkWritable(dir_ / "kept.png");
          ::_exit(2);
        } catch (const Failure& e) {
          if (e.what() != expected) ::_exit(3);
        }
        try {
          writeImage(makeBackground(8, 6), dir_ / "kept.png");
          ::_exit(2);
        } catch (const Failure& e) {
          ::_exit(e.what() == expected ? 0 : 3);
        }
      },
      ::testing::ExitedWithCode(0));
  std::ifstream in(dir_ / "kept.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_EQ(files(), std::vector<std::string>{"kept.png"});
}

TEST_F(ImageFile, ALongOutputNameStillHasATemporaryNameThatFits) {
  const std::string name = std::string(251, 'n') + ".png";  // 255 bytes, the most a name may have
  writeImage(makeBackground(8, 6), dir_ / name);
  EXPECT_EQ(readImage(dir_ / name).bytes, makeBackground(8, 6).bytes);
  EXPECT_EQ(files(), std::vector<std::string>{name});
}

TEST_F(ImageFile, AJpegCutShortIsAnError) {
  writeImage(makeBackground(400, 300), dir_ / "whole.jpg");
  std::ifstream in(dir_ / "whole.jpg", std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(in), {});
  const Raster expected = readImage(dir_ / "whole.jpg");
  // Data after the end-of-image marker (as some cameras append) is no cut.
  std::ofstream(dir_ / "trailer.jpg", std::ios::binary) << whole << std::string(100, '\xFF') << "trailer";
  EXPECT_EQ(readImage(dir_ / "trailer.jpg").bytes, expected.bytes);
  // The decoder's own warning about the missing data says so.
  for (const size_t length : {whole.size() - 2, whole.size() / 2, whole.size() * 3 / 4}) {
    SCOPED_TRACE(length);
    std::ofstream(dir_ / "cut.jpg", std::ios::binary) << whole.substr(0, length);
    EXPECT_EQ(messageOf<Failure>([&] { readImage(dir_ / "cut.jpg"); }),
              "cannot read " + (dir_ / "cut.jpg").string() + ": the file is damaged or cut short (Premature end of JPEG file)");
  }
}

// Read apart, a codec's own complaint (libpng prints its own on stderr) is
// kept as text in the reading process, and the error is one line of ours.
TEST_F(ImageFile, ACodecsOwnComplaintIsNotPrinted) {
  writeImage(makeBackground(64, 48), dir_ / "whole.png");
  std::ifstream in(dir_ / "whole.png", std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(in), {});
  std::ofstream(dir_ / "cut.png", std::ios::binary) << whole.substr(0, whole.size() / 2);
  ::testing::internal::CaptureStderr();
  ImageReader reader;
  const std::string message = messageOf<Failure>([&] { reader.read(dir_ / "cut.png"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(message.rfind("cannot read " + (dir_ / "cut.png").string() + ": ", 0), 0u) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// The children of this process whose command line holds `word`.
std::vector<pid_t> childrenRunning(const std::string& word) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != ::getpid()) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(word) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Read apart, a file is read exactly as in this process, its warnings are
// said here; a reader that dies (as a codec's abort() ends it) is this
// side's one-line error, and a stop kills it: nothing is left running.
TEST_F(ImageFile, AReaderApartGivesTheSameImageAndItsDeathIsAnError) {
  ImageReader reader;
  const Raster drawn = sample(DEPTH_16);
  writeImage(drawn, dir_ / "sample.tif");
  for (int twice = 0; twice < 2; ++twice) {  // the second served by the same reader
    const Raster apart = reader.read(dir_ / "sample.tif");
    const Raster here = readImage(dir_ / "sample.tif");
    EXPECT_EQ(std::tuple(apart.width, apart.height, apart.depth), std::tuple(here.width, here.height, here.depth));
    EXPECT_TRUE(apart.bytes == here.bytes);
  }
  EXPECT_EQ(childrenRunning("--read-image-apart").size(), 1u);
  EXPECT_EQ(messageOf<Failure>([&] { reader.read(dir_ / "none.png"); }),
            "cannot read " + (dir_ / "none.png").string() + ": no such file");

  writeImage(makeBackground(1000, 1000), dir_ / "big.png");
  // Asked first while the reader reads: it is ended by a signal, as a
  // codec's abort() or a crash ends it.
  bool asked = false;
  const std::string died = messageOf<Failure>([&] {
    reader.read(dir_ / "big.png", {}, [&] {
      if (!std::exchange(asked, true))
        for (const pid_t r : childrenRunning("--read-image-apart")) ::kill(r, SIGKILL);
      return false;
    });
  });
  EXPECT_EQ(died, "cannot read " + (dir_ / "big.png").string() +
                      ": the image library gave up on it (the file is damaged)");
  EXPECT_EQ(childrenRunning("--read-image-apart"), std::vector<pid_t>{}) << "the dead reader is reaped";
  // The next read starts a reader again; a stop kills it.
  EXPECT_TRUE(reader.read(dir_ / "sample.tif").bytes == readImage(dir_ / "sample.tif").bytes);
  EXPECT_THROW(reader.read(dir_ / "big.png", {}, [] { return true; }), Interrupted);
  EXPECT_EQ(childrenRunning("--read-image-apart"), std::vector<pid_t>{});
}

// ---- damaged, lying and real-world inputs ---------------------------------------

// A little-endian TIFF made by hand: `data` at byte 8, then the directory.
// Each tag holds SHORT (3) or LONG (4) values; the image's size, samples,
// bits, photometric interpretation and compression (none) are given unless
// the caller gives them.
struct Tag {
  uint16_t tag, type;
  std::vector<uint32_t> values;
};
std::string tiffFile(uint32_t width, uint32_t height, std::vector<Tag> tags, const std::string& data) {
  auto put = [](std::string& s, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  };
  const std::pair<uint16_t, std::vector<uint32_t>> defaults[] = {
      {256, {width}}, {257, {height}}, {258, {8}}, {259, {1}}, {262, {1}}, {277, {1}}};
  for (const auto& [tag, values] : defaults)
    if (std::none_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.tag == tag; }))
      tags.push_back({tag, 4, values});
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  std::string f = "II*";
  f += '\0';
  const uint32_t ifd = static_cast<uint32_t>((8 + data.size() + 1) & ~size_t{1});
  put(f, ifd, 4);
  f += data;
  f.resize(ifd, '\0');
  std::string entries, values;
  uint32_t valuesAt = ifd + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  for (const Tag& t : tags) {
    std::string v;
    for (uint32_t x : t.values) put(v, x, t.type == 3 ? 2 : 4);
    put(entries, t.tag, 2);
    put(entries, t.type, 2);
    put(entries, static_cast<uint32_t>(t.values.size()), 4);
    if (v.size() <= 4) {
      v.resize(4, '\0');
      entries += v;
    } else {
      put(entries, valuesAt + static_cast<uint32_t>(values.size()), 4);
      values += v;
    }
  }
  put(f, static_cast<uint32_t>(tags.size()), 2);
  return f + entries + std::string(4, '\0') + values;
}

// Tags of a float RGBA image: 4 samples of 32 bits, floating point.
std::vector<Tag> floatRgba(std::vector<Tag> more) {
  more.push_back({258, 3, {32, 32, 32, 32}});
  more.push_back({262, 3, {2}});
  more.push_back({277, 3, {4}});
  more.push_back({338, 3, {2}});
  more.push_back({339, 3, {3, 3, 3, 3}});
  return more;
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// What readImage does with the file: the message it throws ("" when none)
// and how far this process's resident memory rose above where it stood, in
// MiB. Measured in this process (the peak is reset first), not in a fork: a
// fork of a process that has used the image library may inherit its threads'
// locks held.
struct MeasuredRead {
  std::string message;
  long peakMiB = 0;
};
MeasuredRead readMeasured(const fs::path& file) {
  MeasuredRead r;
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the present size
  }
  const long before = statusKiB("VmRSS:");
  try {
    readImage(file);
  } catch (const std::exception& e) {
    r.message = e.what();
  }
  r.peakMiB = (statusKiB("VmHWM:") - before) / 1024;
  return r;
}


TEST_F(ImageFile, DamagedAndLyingFilesAreRefusedBeforeTheyCostMemory) {
  // 8192x8192 float RGBA is 1 GiB decoded; each file below is a few KiB and
  // must be refused with a fraction of that.
  constexpr uint32_t SIDE = 8192, TILE = 256, TILES = (SIDE / TILE) * (SIDE / TILE);
  std::ofstream(dir_ / "strips-missing.tif", std::ios::binary)
      << tiffFile(SIDE, SIDE,
                  floatRgba({{273, 4, std::vector<uint32_t>(SIDE / 64, 1u << 30)},
                             {278, 4, {64}},
                             {279, 4, std::vector<uint32_t>(SIDE / 64, SIDE * 64 * 16)}}),
                  "");
  std::ofstream(dir_ / "tiles-missing.tif", std::ios::binary)
      << tiffFile(SIDE, SIDE,
                  floatRgba({{322, 4, {TILE}}, {323, 4, {TILE}}, {324, 4, std::vector<uint32_t>(TILES, 1u << 30)},
                             {325, 4, std::vector<uint32_t>(TILES, TILE * TILE * 16)}}),
                  "");
  // A TIFF written whole, then cut short: its last strips are missing.
  {
    std::vector<uint16_t> pixels(512 * 512 * 4, 40000);
    OIIO::ImageSpec spec(512, 512, 4, OIIO::TypeDesc::UINT16);
    spec.attribute("compression", "none");
    spec.attribute("tiff:RowsPerStrip", 32);
    auto out = OIIO::ImageOutput::create((dir_ / "whole.tif").string());
    ASSERT_TRUE(out->open((dir_ / "whole.tif").string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, pixels.data()));
    ASSERT_TRUE(out->close());
    const std::string whole = bytesOf(dir_ / "whole.tif");
    std::ofstream(dir_ / "cut.tif", std::ios::binary) << whole.substr(0, whole.size() * 6 / 10);
  }
  // A JPEG whose header claims 8000x8000, cut to its first kilobyte: far too
  // small for the blocks it claims (the decoder would fill them with grey).
  {
    writeImage(makeBackground(64, 48), dir_ / "small.jpg");
    std::string jpeg = bytesOf(dir_ / "small.jpg");
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (const size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
      jpeg[at] = static_cast<char>(8000 >> 8);
      jpeg[at + 1] = static_cast<char>(8000 & 0xFF);
    }
    std::ofstream(dir_ / "claims.jpg", std::ios::binary) << jpeg.substr(0, 1000);
  }
  // EXRs whose windows claim 60000x60000 (beyond the limits) and 64 by 2^30
  // rows (a table of where each block lies far larger than the file).
  {
    writeImage(makeBackground(64, 48), dir_ / "small.exr");
    const std::string exr = bytesOf(dir_ / "small.exr");
    auto claiming = [&](int32_t xMax, int32_t yMax) {
      std::string claims = exr;
      for (const std::string window : {"dataWindow", "displayWindow"}) {
        const size_t at = claims.find(window + std::string("\0box2i\0", 7));
        EXPECT_NE(at, std::string::npos) << window;
        if (at == std::string::npos) continue;
        const size_t box = at + window.size() + 7 + 4;  // past the name, the type and the size
        for (const auto& [offset, v] : {std::pair<size_t, int32_t>{8, xMax}, {12, yMax}})
          for (size_t b = 0; b < 4; ++b) claims[box + offset + b] = static_cast<char>(v >> (8 * b));
      }
      return claims;
    };
    std::ofstream(dir_ / "claims.exr", std::ios::binary) << claiming(59999, 59999);
    std::ofstream(dir_ / "rows.exr", std::ios::binary) << claiming(63, (1 << 30) - 1);
  }
  // A palette image whose colour map is missing: the library would read the
  // indices as grey.
  std::ofstream(dir_ / "no-palette.tif", std::ios::binary)
      << tiffFile(4, 1, {{262, 3, {3}}, {273, 4, {8}}, {278, 4, {1}}, {279, 4, {4}}}, std::string(4, '\1'));
  // Compressed data the codec cannot decode: its own reason, not the file's name again.
  std::ofstream(dir_ / "bad-deflate.tif", std::ios::binary)
      << tiffFile(4, 1, {{259, 3, {8}}, {273, 4, {8}}, {278, 4, {1}}, {279, 4, {4}}}, std::string(4, '\xFF'));

  const std::pair<const char*, std::string> cases[] = {
      {"strips-missing.tif", "the file is cut short (its image data runs to byte "},
      {"tiles-missing.tif", "the file is cut short (its image data runs to byte "},
      {"cut.tif", "the file is cut short (its image data runs to byte "},
      {"claims.jpg", "the file is cut short (its header claims 8000x8000, which takes at least "},
      {"no-palette.tif", "it is a palette image without a readable colour map (the file is damaged)"},
      {"bad-deflate.tif", "Decoding error at scanline 0"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const MeasuredRead r = readMeasured(dir_ / name);
    EXPECT_EQ(r.message.rfind("cannot read " + (dir_ / name).string() + ": " + reason, 0), 0u) << r.message;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
    if (PEAKS_MEASURED) {
      EXPECT_LT(r.peakMiB, 100) << "refused before the image it claims is made";
    }
  }
  // Beyond the limits: the size check's own line, which names the file first.
  for (const auto& [name, size] : {std::pair{"claims.exr", "60000x60000"}, std::pair{"rows.exr", "64x1073741824"}}) {
    SCOPED_TRACE(name);
    const MeasuredRead r = readMeasured(dir_ / name);
    EXPECT_EQ(r.message.rfind((dir_ / name).string() + " is too large to render: " + size + " at 32 bits", 0), 0u)
        << r.message;
    if (PEAKS_MEASURED) {
      EXPECT_LT(r.peakMiB, 100) << "refused before the image it claims is made";
    }
  }
}

TEST_F(ImageFile, ATiledFileIsReadWithoutASecondCopyOfTheImage) {
  // 4096x4096 float RGBA in 256-pixel tiles that all share one compressed
  // block: 256 MiB decoded from a file of a few KiB.
  constexpr uint32_t SIDE = 4096, TILE = 256, TILES = (SIDE / TILE) * (SIDE / TILE);
  const std::string zeros(TILE * TILE * 16, '\0');
  std::string block;  // a zlib stream of stored blocks, the simplest valid deflate data
  block += "\x78\x01";
  for (size_t at = 0; at < zeros.size(); at += 65535) {
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(65535, zeros.size() - at));
    block += static_cast<char>(at + n == zeros.size());
    block += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
              static_cast<char>((~n >> 8) & 0xFF)};
    block.append(n, '\0');
  }
  // Adler-32 of zeros: a = 1, b = count mod 65521.
  const uint32_t adler = static_cast<uint32_t>((zeros.size() % 65521) << 16 | 1);
  for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>(adler >> shift);
  std::ofstream(dir_ / "shared.tif", std::ios::binary)
      << tiffFile(SIDE, SIDE,
                  floatRgba({{259, 3, {8}}, {322, 4, {TILE}}, {323, 4, {TILE}}, {324, 4, std::vector<uint32_t>(TILES, 8)},
                             {325, 4, std::vector<uint32_t>(TILES, static_cast<uint32_t>(block.size()))}}),
                  block);
  const MeasuredRead r = readMeasured(dir_ / "shared.tif");
  EXPECT_EQ(r.message, "");
  if (PEAKS_MEASURED) {
    EXPECT_LT(r.peakMiB, 256 * 5 / 4) << "near one decoded image (256 MiB)";
    EXPECT_GT(r.peakMiB, 200) << "the image itself was made";
  }
}

TEST_F(ImageFile, AFileOfOneStripIsReadWithoutASecondCopyOfTheImage) {
  // 4096x4096 float RGBA of zeros in a single deflate strip: 256 MiB decoded
  // from a file of a few hundred KiB, read a few rows at a time.
  constexpr uint32_t SIDE = 4096;
  {
    TIFF* tif = TIFFOpen((dir_ / "one-strip.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, SIDE);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, SIDE);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, alpha);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, SIDE);
    std::vector<float> row(SIDE * 4, 0.0f);
    for (uint32_t y = 0; y < SIDE; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    TIFFClose(tif);
  }
  const MeasuredRead r = readMeasured(dir_ / "one-strip.tif");
  EXPECT_EQ(r.message, "");
  if (PEAKS_MEASURED) {
    EXPECT_LT(r.peakMiB, 256 * 5 / 4) << "near one decoded image (256 MiB)";
    EXPECT_GT(r.peakMiB, 200) << "the image itself was made";
  }
}

TEST_F(ImageFile, RealWorldFilesReadAsTheirFormatMeans) {
  // A single-frame GIF.
  {
    const std::vector<uint8_t> pixels(6 * 4 * 3, 200);
    auto out = OIIO::ImageOutput::create((dir_ / "one.gif").string());
    ASSERT_TRUE(out->open((dir_ / "one.gif").string(), OIIO::ImageSpec(6, 4, 3, OIIO::TypeDesc::UINT8)));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
    ASSERT_TRUE(out->close());
    const Raster gif = readImage(dir_ / "one.gif");
    EXPECT_EQ(gif.width, 6);
    EXPECT_EQ(gif.height, 4);
    EXPECT_EQ(gif.view().at<Pixel8>(5, 3).alpha, 255);
  }
  // A JPEG with stray bytes between two segments: the decoder reads it whole.
  {
    writeImage(makeBackground(40, 30), dir_ / "plain.jpg");
    const std::string plain = bytesOf(dir_ / "plain.jpg");
    const size_t tables = plain.find("\xFF\xDB");
    ASSERT_NE(tables, std::string::npos);
    std::ofstream(dir_ / "stray.jpg", std::ios::binary) << plain.substr(0, tables) << "\x01\x02\x03" << plain.substr(tables);
    EXPECT_EQ(readImage(dir_ / "stray.jpg").bytes, readImage(dir_ / "plain.jpg").bytes);
  }
  // A palette TIFF: each 16-bit colour-map entry's high byte, as libtiff's
  // tiff2rgba and other readers take it: exact for maps scaled by 256 (the
  // fourth and fifth entries, 129 and 255 times 256) and by 257 alike (the
  // image library's own division by 257 reads the first one step low).
  {
    std::vector<uint32_t> map(3 * 256, 0);
    const uint32_t entries[5][3] = {
        {33024, 65280, 256}, {65535, 0, 25829}, {1000, 384, 32896}, {60000, 255, 65280}, {129 * 257, 1, 2 * 257}};
    for (uint32_t i = 0; i < 5; ++i)
      for (uint32_t c = 0; c < 3; ++c) map[c * 256 + i] = entries[i][c];
    std::ofstream(dir_ / "palette.tif", std::ios::binary)
        << tiffFile(5, 1, {{262, 3, {3}}, {273, 4, {8}}, {278, 4, {1}}, {279, 4, {5}}, {320, 3, map}},
                    std::string{0, 1, 2, 3, 4});
    const Raster p = readImage(dir_ / "palette.tif");
    EXPECT_EQ(p.view().at<Pixel8>(0, 0), (Pixel8{255, 129, 255, 1}));
    EXPECT_EQ(p.view().at<Pixel8>(1, 0), (Pixel8{255, 255, 0, 100}));
    EXPECT_EQ(p.view().at<Pixel8>(2, 0), (Pixel8{255, 3, 1, 128}));
    EXPECT_EQ(p.view().at<Pixel8>(3, 0), (Pixel8{255, 234, 0, 255}));
    EXPECT_EQ(p.view().at<Pixel8>(4, 0), (Pixel8{255, 129, 0, 2}));
  }
  // An EXR whose data window is not its display window: the frame is the
  // display window, data outside it is cropped, the rest is transparent.
  {
    OIIO::ImageSpec spec(4, 3, 4, OIIO::TypeDesc::FLOAT);
    spec.x = -1;  // one column left of the frame
    spec.y = 2;
    spec.full_x = 0;
    spec.full_y = 0;
    spec.full_width = 6;
    spec.full_height = 4;
    const std::vector<float> pixels(4 * 3 * 4, 1.0f);
    auto out = OIIO::ImageOutput::create((dir_ / "window.exr").string());
    ASSERT_TRUE(out->open((dir_ / "window.exr").string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
    ASSERT_TRUE(out->close());
    const Raster w = readImage(dir_ / "window.exr");
    ASSERT_EQ(w.width, 6);
    ASSERT_EQ(w.height, 4);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x)
        EXPECT_EQ(w.view().at<PixelF>(x, y).alpha, x < 3 && y >= 2 ? 1.0f : 0.0f) << x << "," << y;
  }
  // An EXR whose display window starts elsewhere than 0,0: the frame keeps
  // its origin, and the file written from it has its window where it was.
  {
    OIIO::ImageSpec spec(3, 2, 4, OIIO::TypeDesc::FLOAT);
    spec.x = spec.full_x = 7;
    spec.y = spec.full_y = -5;
    const std::vector<float> pixels(3 * 2 * 4, 0.5f);
    auto out = OIIO::ImageOutput::create((dir_ / "origin.exr").string());
    ASSERT_TRUE(out->open((dir_ / "origin.exr").string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
    ASSERT_TRUE(out->close());
    const Raster o = readImage(dir_ / "origin.exr");
    EXPECT_EQ(std::pair(o.originX, o.originY), std::pair(7, -5));
    EXPECT_EQ(o.view().at<PixelF>(2, 1), (PixelF{0.5f, 1.0f, 1.0f, 1.0f}));
    writeImage(o, dir_ / "kept.exr");
    auto in = OIIO::ImageInput::open((dir_ / "kept.exr").string());
    ASSERT_TRUE(in);
    EXPECT_EQ(std::vector<int>({in->spec().full_x, in->spec().full_y, in->spec().full_width, in->spec().full_height,
                                in->spec().x, in->spec().y, in->spec().width, in->spec().height}),
              std::vector<int>({7, -5, 3, 2, 7, -5, 3, 2}));
  }
}

// A GIF of two pixels made by hand: a two-colour table (red, blue), index 0
// marked transparent by its graphic control extension.
std::string transparentGif() {
  const unsigned char bytes[] = {
      'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,  // 2x1, a global table of 2
      255, 0, 0, 0, 0, 255,                                   // red, blue
      0x21, 0xF9, 4, 0x01, 0, 0, 0, 0,                        // index 0 transparent
      0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                        // the image: 2x1 at 0,0
      2, 2, 0x44, 0x0A, 0,                                    // LZW: clear, 0, 1, end
      0x3B};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A BMP with a BITMAPV5HEADER: 32 bits a pixel in bit fields with an alpha
// mask, one row of `pixels` given as blue, green, red, alpha.
std::string bitmapV5(const std::vector<std::array<uint8_t, 4>>& pixels) {
  std::string f;
  auto put = [&f](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f += static_cast<char>(v >> (8 * i));
  };
  const uint32_t data = static_cast<uint32_t>(pixels.size() * 4);
  f += "BM";
  put(14 + 124 + data, 4);
  put(0, 4);
  put(14 + 124, 4);
  put(124, 4);                                             // BITMAPV5HEADER
  put(static_cast<uint32_t>(pixels.size()), 4);
  put(1, 4);                                               // one row, bottom up
  put(1, 2);
  put(32, 2);
  put(3, 4);                                               // BI_BITFIELDS
  put(data, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  put(0x00FF0000, 4);                                      // red, green, blue, alpha masks
  put(0x0000FF00, 4);
  put(0x000000FF, 4);
  put(0xFF000000, 4);
  put(0x73524742, 4);                                      // 'sRGB'
  f.append(36 + 12 + 16, '\0');                           // end points, gamma, intent, profile
  for (const auto& p : pixels) f.append(reinterpret_cast<const char*>(p.data()), 4);
  return f;
}

// Files other programs write, each read as its format means and exactly as
// the format's own decoder gives it.
TEST_F(ImageFile, WebpGifAndBmpAlphaReadAsTheirFormatsMean) {
  // WebP, lossless and lossy, with alpha, made by the format's own library:
  // exactly what its decoder gives, and lossless ones exactly as drawn
  // (colour under alpha 0 is the encoder's to drop). Looking for a second
  // part before reading the first left the image library's WebP reader
  // unable to decode any.
  std::vector<uint8_t> rgba;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x)
      rgba.insert(rgba.end(), {static_cast<uint8_t>(16 * x), static_cast<uint8_t>(20 * y),
                               static_cast<uint8_t>(x * y), static_cast<uint8_t>(x < 4 ? 0 : 255 - 9 * y)});
  for (const bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    uint8_t* encoded = nullptr;
    const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), 16, 12, 16 * 4, &encoded)
                                 : WebPEncodeRGBA(rgba.data(), 16, 12, 16 * 4, 80.0f, &encoded);
    ASSERT_GT(size, 0u);
    const std::string bytes(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    const fs::path file = dir_ / (lossless ? "lossless.webp" : "lossy.webp");
    std::ofstream(file, std::ios::binary) << bytes;
    int width = 0, height = 0;
    uint8_t* decoded = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height);
    ASSERT_TRUE(decoded);
    const std::vector<uint8_t> expected(decoded, decoded + 16 * 12 * 4);
    WebPFree(decoded);
    const Raster read = readImage(file);
    ASSERT_EQ(std::pair(read.width, read.height), std::pair(16, 12));
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        const uint8_t* e = &expected[(static_cast<size_t>(y) * 16 + x) * 4];
        const uint8_t* drawn = &rgba[(static_cast<size_t>(y) * 16 + x) * 4];
        const Pixel8 p = read.view().at<Pixel8>(x, y);
        EXPECT_EQ(p, (Pixel8{e[3], e[0], e[1], e[2]})) << x << "," << y;
        if (lossless && drawn[3] > 0) {
          EXPECT_EQ(p, (Pixel8{drawn[3], drawn[0], drawn[1], drawn[2]})) << x << "," << y;
        }
      }
  }
  // GIF: the transparent index is transparent, the other colour opaque.
  {
    std::ofstream(dir_ / "clear.gif", std::ios::binary) << transparentGif();
    const Raster gif = readImage(dir_ / "clear.gif");
    ASSERT_EQ(std::pair(gif.width, gif.height), std::pair(2, 1));
    EXPECT_EQ(gif.view().at<Pixel8>(0, 0).alpha, 0);
    EXPECT_EQ(gif.view().at<Pixel8>(1, 0), (Pixel8{255, 0, 0, 255}));
  }
  // BMP with an alpha mask: straight colour, as the format keeps it.
  {
    std::ofstream(dir_ / "alpha.bmp", std::ios::binary)
        << bitmapV5({{200, 100, 50, 128}, {30, 20, 10, 255}, {7, 8, 9, 1}, {90, 80, 70, 0}});
    const Raster bmp = readImage(dir_ / "alpha.bmp");
    ASSERT_EQ(std::pair(bmp.width, bmp.height), std::pair(4, 1));
    EXPECT_EQ(bmp.view().at<Pixel8>(0, 0), (Pixel8{128, 50, 100, 200}));
    EXPECT_EQ(bmp.view().at<Pixel8>(1, 0), (Pixel8{255, 10, 20, 30}));
    EXPECT_EQ(bmp.view().at<Pixel8>(2, 0), (Pixel8{1, 9, 8, 7}));
    EXPECT_EQ(bmp.view().at<Pixel8>(3, 0).alpha, 0);
  }
}

// Shared code a server's threads call: reading changes nothing of the
// process (its standard error stays where it was, whichever threads read at
// once), a FIFO is refused without waiting for a writer, and a header that
// claims more than its file holds is refused before a decoder sees it.
TEST_F(ImageFile, ReadingLeavesTheProcessAsItWasAndRefusesWhatWouldHoldIt) {
  writeImage(makeBackground(64, 48), dir_ / "whole.png");
  const std::string whole = bytesOf(dir_ / "whole.png");
  std::ofstream(dir_ / "cut.png", std::ios::binary) << whole.substr(0, whole.size() / 2);
  struct stat before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
  struct sigaction abortBefore {};
  ASSERT_EQ(::sigaction(SIGABRT, nullptr, &abortBefore), 0);
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        try {
          readImage(dir_ / (t % 2 ? "cut.png" : "whole.png"));
        } catch (const Failure&) {
          ++failures;
        }
        struct stat now {};
        if (::fstat(STDERR_FILENO, &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev)
          ADD_FAILURE() << "stderr was pointed elsewhere while reading";
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 10);
  struct sigaction abortAfter {};
  ASSERT_EQ(::sigaction(SIGABRT, nullptr, &abortAfter), 0);
  EXPECT_EQ(abortAfter.sa_handler, abortBefore.sa_handler);

  ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0644), 0);
  EXPECT_EQ(messageOf<Failure>([&] { readImage(dir_ / "fifo.png"); }),
            "cannot read " + (dir_ / "fifo.png").string() +
                ": it is a FIFO, not a regular file (images are read from regular files only)");

  // The damaged DPX file the image fuzzer found: its header claims 3.6 GB of
  // user data, which the library's reader would make as it opens the file.
  const std::string dpx = QUILTORA_TEST_DATA "/codec-abort.dpx";
  EXPECT_EQ(messageOf<Failure>([&] { readImage(dpx); }),
            "cannot read " + dpx + ": the file is cut short (its header claims 3638089944 bytes of user data; the "
                                   "file has 4414 bytes)");
}

TEST_F(ImageFile, OrientationAndSignedValuesAreSaidOnceOrTurnedUpright) {
  // 3x2, stored turned: orientation 6 means the stored pixels are shown
  // turned right, so upright the image is 2x3.
  Raster stored = Raster::make(3, 2, DEPTH_8, "stored");
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) stored.at<Pixel8>(x, y) = {255, static_cast<uint8_t>(10 * x + y), 0, 0};
  writeImage(stored, dir_ / "plain.png");
  {
    const std::string file = (dir_ / "turned.tif").string();
    auto in = OIIO::ImageInput::open((dir_ / "plain.png").string());
    OIIO::ImageSpec spec = in->spec();
    std::vector<uint8_t> pixels(spec.image_bytes());
    ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, pixels.data()));
    spec.attribute("Orientation", 6);
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out->open(file, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
    ASSERT_TRUE(out->close());
  }
  {
    const std::string file = (dir_ / "signed.tif").string();
    const int16_t pixels[2] = {-1000, 1000};
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out->open(file, OIIO::ImageSpec(2, 1, 1, OIIO::TypeDesc::INT16)));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::INT16, pixels));
    ASSERT_TRUE(out->close());
  }
  ::testing::internal::CaptureStderr();
  const Raster asStored = readImage(dir_ / "turned.tif");
  readImage(dir_ / "turned.tif");
  const Raster negative = readImage(dir_ / "signed.tif");
  readImage(dir_ / "signed.tif");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "quiltora: warning: " + (dir_ / "turned.tif").string() +
                      " is stored turned or mirrored (orientation 6); it is read as stored (--auto-orient turns it "
                      "upright)\nquiltora: warning: " +
                      (dir_ / "signed.tif").string() + " holds signed values; the negative ones are read as 0\n");
  EXPECT_EQ(asStored.bytes, stored.bytes);
  EXPECT_EQ(negative.view().at<Pixel16>(0, 0).red, 0);
  EXPECT_GT(negative.view().at<Pixel16>(1, 0).red, 0);

  const Raster upright = readImage(dir_ / "turned.tif", ReadOptions{true});
  ASSERT_EQ(upright.width, 2);
  ASSERT_EQ(upright.height, 3);
  // Turned right: the stored bottom-left pixel is the upright top-left one.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 2; ++x)
      EXPECT_EQ(upright.view().at<Pixel8>(x, y), stored.view().at<Pixel8>(y, 1 - x)) << x << "," << y;
}

TEST_F(ImageFile, AnOutputThatIsNoRegularFileIsRefused) {
  const fs::path fifo = dir_ / "out.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string expected = "cannot write " + fifo.string() + ": it is a FIFO, not a regular file (images are written to regular files only)";
  EXPECT_EQ(messageOf<Failure>([&] { checkWritable(fifo); }), expected);
  EXPECT_EQ(messageOf<Failure>([&] { writeImage(sample(DEPTH_8), fifo); }), expected);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(files(), std::vector<std::string>{"out.png"});
}

TEST(Raster, SizeIsCheckedAgainstTheHostsLimitBeforeAnythingIsMade) {
  struct Case {
    int64_t width, height;
    PixelDepth depth;
    const char* message;  // empty: within the limits
  };
  const Case cases[] = {
      {65536, 16384, DEPTH_8, ""},  // exactly 4 GiB
      {65536, 16385, DEPTH_8, "x is too large to render: 65536x16385 at 8 bits is 4.0 GiB (at most 65536 pixels a side and 4 GiB an image)"},
      {40000, 40000, DEPTH_8, "x is too large to render: 40000x40000 at 8 bits is 6.0 GiB (at most 65536 pixels a side and 4 GiB an image)"},
      {20000, 20000, DEPTH_FLOAT, "x is too large to render: 20000x20000 at 32 bits is 6.0 GiB (at most 65536 pixels a side and 4 GiB an image)"},
      {65537, 1, DEPTH_8, "x is too large to render: 65537x1 at 8 bits is 0.0 GiB (at most 65536 pixels a side and 4 GiB an image)"},
      {INT32_MAX, INT32_MAX, DEPTH_FLOAT, "x is too large to render: 2147483647x2147483647 at 32 bits is"},
      {0, 5, DEPTH_8, "x has no pixels (0x5)"},
  };
  EXPECT_EQ(MAX_IMAGE_BYTES, static_cast<int64_t>(offline::DEFAULT_ALLOCATION_LIMIT));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string what = messageOf<Failure>([&] { checkImageSize(c.width, c.height, c.depth, "x"); });
    if (*c.message == '\0') EXPECT_EQ(what, "(no error)");
    else EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
  }
}

TEST(Background, IsAnOpaqueDiagonalGradientWithExactCorners) {
  const Raster r = makeBackground(9, 5);
  EXPECT_EQ(r.view().at<Pixel8>(0, 0), backgroundPixel(0, 0, 9, 5));
  EXPECT_EQ(r.view().at<Pixel8>(0, 0), (Pixel8{255, 38, 52, 77}));
  EXPECT_EQ(r.view().at<Pixel8>(8, 4), (Pixel8{255, 196, 210, 222}));
  // Halfway along the diagonal, and the same on the anti-diagonal.
  EXPECT_EQ(r.view().at<Pixel8>(4, 2), (Pixel8{255, 117, 131, 150}));
  EXPECT_EQ(r.view().at<Pixel8>(8, 0), r.view().at<Pixel8>(0, 4));
  EXPECT_EQ(makeBackground(9, 5).bytes, r.bytes);
  EXPECT_THROW(makeBackground(1 << 17, 2), Failure);
}

}  // namespace
}  // namespace quiltora::cli
