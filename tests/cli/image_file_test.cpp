#include "cli/image_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <iterator>

#include <OpenImageIO/imageio.h>

#include "cli/background.h"
#include "cli/errors.h"
#include "cli/interrupt.h"
#include "cli/pixel_convert.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

namespace fs = std::filesystem;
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
  for (const size_t length : {whole.size() - 2, whole.size() / 2, whole.size() * 3 / 4}) {
    SCOPED_TRACE(length);
    std::ofstream(dir_ / "cut.jpg", std::ios::binary) << whole.substr(0, length);
    EXPECT_EQ(messageOf<Failure>([&] { readImage(dir_ / "cut.jpg"); }),
              "cannot read " + (dir_ / "cut.jpg").string() + ": the file is cut short (it has no end-of-image marker)");
  }
}

TEST_F(ImageFile, ACodecsOwnComplaintIsNotPrinted) {
  writeImage(makeBackground(64, 48), dir_ / "whole.png");
  std::ifstream in(dir_ / "whole.png", std::ios::binary);
  const std::string whole(std::istreambuf_iterator<char>(in), {});
  std::ofstream(dir_ / "cut.png", std::ios::binary) << whole.substr(0, whole.size() / 2);
  ::testing::internal::CaptureStderr();
  const std::string message = messageOf<Failure>([&] { readImage(dir_ / "cut.png"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(message.rfind("cannot read " + (dir_ / "cut.png").string() + ": ", 0), 0u) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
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
