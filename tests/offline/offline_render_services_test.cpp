// OfflineRenderServices: the Layer image, fault injection on the n-th call,
// the record of calls, progress and messages, resource accounting, and the
// refusal of images that do not fit the pixel type asked for.
#include "offline/offline_render_services.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/owned_image.h"

namespace quiltora::offline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::OwnedImage;

// Acquiring the Layer counts as holding it even when no layer was set, so every acquireLayer here
// is paired with a releaseLayer; the three pairs account for the counts of 3 checked at the end.
TEST(OfflineRenderServices, LayerIsHandedOutAndItsReleaseCounted) {
  OfflineRenderServices services;
  // The optional starts out holding an empty Image, so the first check shows that acquireLayer
  // clears it to nullopt when no layer was set, not just that it leaves it alone.
  std::optional<Image> layer = Image{};
  ASSERT_EQ(services.acquireLayer(layer), ERR_NONE);
  EXPECT_FALSE(layer.has_value()) << "no layer chosen";
  EXPECT_EQ(services.heldLayerCount(), 1);  // held like a checked-out parameter, even when empty
  services.releaseLayer();
  EXPECT_EQ(services.heldLayerCount(), 0);

  OwnedImage pixels(4, 3, DEPTH_16);
  services.setLayer(pixels.image);
  ASSERT_EQ(services.acquireLayer(layer), ERR_NONE);
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->data, pixels.image.data);
  EXPECT_EQ(layer->width, 4);
  EXPECT_EQ(layer->depth, DEPTH_16);
  EXPECT_THAT(services.outstanding(), ElementsAre(HasSubstr("layer")));
  services.releaseLayer();
  EXPECT_THAT(services.outstanding(), IsEmpty());

  // A layer of zero width is handed out as no layer at all, even though its data pointer is real;
  // it still has to be released, or outstanding() would not be empty below.
  services.setLayer(Image{0, 3, 0, DEPTH_16, pixels.image.data});  // no pixels
  ASSERT_EQ(services.acquireLayer(layer), ERR_NONE);
  EXPECT_FALSE(layer.has_value());
  services.releaseLayer();
  EXPECT_EQ(services.callCount(Operation::AcquireLayer), 3);
  EXPECT_EQ(services.callCount(Operation::ReleaseLayer), 3);
  EXPECT_THAT(services.outstanding(), IsEmpty());
}

// A disposed block of one size and depth is handed back by the next newImage of the same size and
// depth, and must come back zeroed, not with the previous frame's pixels.
TEST(OfflineRenderServices, AnImageMadeAgainAfterOneOfItsSizeWasDisposedIsClear) {
  // Disposed blocks are kept for the next frame's images of the same size.
  OfflineRenderServices services;
  Image first, second, other;
  ASSERT_EQ(services.newImage(9, 5, DEPTH_FLOAT, first), ERR_NONE);
  void* const block = first.data;
  // Every byte is set to 0xC3 so that any byte surviving into the reused block makes the all-zero
  // check below fail.
  std::memset(first.data, 0xC3, size_t(first.rowBytes) * size_t(first.height));
  ASSERT_EQ(services.disposeImage(first), ERR_NONE);
  // Same width and height but another depth, requested between the dispose and the reuse: it must
  // not take the float block.
  ASSERT_EQ(services.newImage(9, 5, DEPTH_8, other), ERR_NONE);
  EXPECT_NE(other.data, block) << "another depth gets a block of its own";
  ASSERT_EQ(services.newImage(9, 5, DEPTH_FLOAT, second), ERR_NONE);
  EXPECT_EQ(second.data, block);
  const auto* bytes = static_cast<const uint8_t*>(second.data);
  EXPECT_TRUE(std::all_of(bytes, bytes + size_t(second.rowBytes) * size_t(second.height),
                          [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(services.disposeImage(second), ERR_NONE);
  ASSERT_EQ(services.disposeImage(other), ERR_NONE);
  EXPECT_THAT(services.outstanding(), IsEmpty());
}

// One call of each operation that can fail, with images that make it succeed.
struct Call {
  // The operation whose n-th call the fault injection targets, and the callCount checked against
  // it.
  Operation op;
  // Makes exactly one counted call of op and returns that call's code; any helper calls it makes
  // are of other operations.
  std::function<ErrorCode(OfflineRenderServices&)> run;
};

// The lambdas written with [&] hold references to image8 and imageF, so both images must outlive
// the returned vector; the kernel is static for the same reason.
std::vector<Call> failableCalls(OwnedImage& image8, OwnedImage& imageF) {
  static const int32_t kernel[] = {1, 2, 1};
  return {
      {Operation::NewImage,
       [](OfflineRenderServices& s) {
         Image made{};
         const ErrorCode e = s.newImage(2, 2, DEPTH_8, made);
         // The image is disposed only when it was made, so the NewImage case leaves nothing
         // outstanding whichever call failed.
         if (e == ERR_NONE) s.disposeImage(made);
         return e;
       }},
      {Operation::DisposeImage,
       [](OfflineRenderServices& s) {
         Image made{};
         // A failed newImage would make the dispose meaningless, so it is reported as some code
         // other than ERR_NONE, which fails the expectation for call 1 or 3.
         if (s.newImage(1, 1, DEPTH_8, made) != ERR_NONE) return ERR_NONE + 1;
         return s.disposeImage(made);
       }},
      {Operation::CopyImage, [&](OfflineRenderServices& s) { return s.copyImage(image8.image, image8.image); }},
      {Operation::FillImage, [&](OfflineRenderServices& s) { return s.fillImage(image8.image, {1, 2, 3, 4}); }},
      {Operation::AcquireLayer,
       [](OfflineRenderServices& s) {
         std::optional<Image> layer;
         const ErrorCode e = s.acquireLayer(layer);
         if (e == ERR_NONE) s.releaseLayer();
         return e;
       }},
      {Operation::CheckAbort, [](OfflineRenderServices& s) { return s.checkAbort(); }},
      {Operation::ReportProgress, [](OfflineRenderServices& s) { return s.reportProgress(1, 2); }},
      {Operation::AreaSample,
       [&](OfflineRenderServices& s) {
         Pixel8 p{};
         return s.areaSample(image8.image, 65536, 65536, 65536, 65536, p);
       }},
      {Operation::Unpremultiply, [&](OfflineRenderServices& s) { return s.unpremultiply(imageF.image); }},
      {Operation::SubpixelSample,
       [&](OfflineRenderServices& s) {
         PixelF p{};
         return s.subpixelSample(imageF.image, 32768, 32768, p);
       }},
      {Operation::ConvolveImage,
       [&](OfflineRenderServices& s) { return s.convolveImage(image8.image, kernel, 3, false); }},
  };
}

// failOn(op, 2, 1234) fails only the second call, with exactly that code; calls 1 and 3 succeed,
// and the failed call is still counted, giving 3.
TEST(OfflineRenderServices, FailOnMakesExactlyTheNthCallFail) {
  OwnedImage image8(3, 3, DEPTH_8), imageF(2, 2, DEPTH_FLOAT);
  for (const Call& call : failableCalls(image8, imageF)) {
    // A fresh services object for each operation, so neither counts nor armed faults carry over
    // from one case to the next.
    OfflineRenderServices services;
    ASSERT_TRUE(services.failOn(call.op, 2, 1234));
    EXPECT_EQ(call.run(services), ERR_NONE) << operationName(call.op) << " call 1";
    EXPECT_EQ(call.run(services), 1234) << operationName(call.op) << " call 2";
    EXPECT_EQ(call.run(services), ERR_NONE) << operationName(call.op) << " call 3";
    EXPECT_EQ(services.callCount(call.op), 3) << operationName(call.op);
    // A failed disposeImage leaves its image live (as AFailedCallDoesNothingElse shows), so the
    // DisposeImage case ends with one image still outstanding.
    if (call.op != Operation::DisposeImage) {
      EXPECT_THAT(services.outstanding(), IsEmpty()) << operationName(call.op);
    }
  }
}

// A call made to fail returns the injected code and has no other effect: no allocation, no pixels
// written, no sample written, no layer held, and an image it failed to dispose stays owned.
TEST(OfflineRenderServices, AFailedCallDoesNothingElse) {
  OfflineRenderServices services;
  services.failOn(Operation::NewImage, 1, ERR_OUT_OF_MEMORY);
  services.failOn(Operation::DisposeImage, 1, 7);
  services.failOn(Operation::AcquireLayer, 1, 9);
  services.failOn(Operation::FillImage, 1, 11);
  services.failOn(Operation::SubpixelSample, 1, 13);

  Image image{};
  EXPECT_EQ(services.newImage(2, 2, DEPTH_8, image), ERR_OUT_OF_MEMORY);
  // The failed newImage leaves the caller's Image untouched and registers nothing, so nothing
  // needs disposing.
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(services.liveImageCount(), 0u);

  ASSERT_EQ(services.newImage(2, 2, DEPTH_8, image), ERR_NONE);
  EXPECT_EQ(services.fillImage(image, {255, 255, 255, 255}), 11);
  // The fresh image is zeroed, so a zero pixel here proves the failed fill wrote nothing.
  EXPECT_EQ(image.at<Pixel8>(1, 1), Pixel8{});
  Pixel8 sample{5, 5, 5, 5};
  EXPECT_EQ(services.subpixelSample(image, 32768, 32768, sample), 13);
  EXPECT_EQ(sample, (Pixel8{5, 5, 5, 5}));
  EXPECT_EQ(services.disposeImage(image), 7);
  EXPECT_THAT(services.outstanding(), ElementsAre(HasSubstr("image 2x2")));  // still ours
  // The fault was armed for the first call only, so this second dispose succeeds and frees the
  // image.
  EXPECT_EQ(services.disposeImage(image), ERR_NONE);

  OwnedImage pixels(1, 1, DEPTH_8);
  services.setLayer(pixels.image);
  // The optional is pre-filled with a real image so the check below shows the failed acquire
  // clears it rather than leaving it set.
  std::optional<Image> layer = pixels.image;
  EXPECT_EQ(services.acquireLayer(layer), 9);
  EXPECT_FALSE(layer.has_value());
  // A failed acquire holds nothing, so no releaseLayer is owed and outstanding() stays empty.
  EXPECT_EQ(services.heldLayerCount(), 0);
  EXPECT_THAT(services.outstanding(), IsEmpty());
}

// A kernel request fails by returning nullptr, so its injected code may be 0, which CheckAbort
// refuses in FailOnRefusesWhatCannotFail.
TEST(OfflineRenderServices, KernelFailsByReturningNullAndInterruptionsByTheirCode) {
  OfflineRenderServices services;
  ASSERT_TRUE(services.failOn(Operation::NewKernel, 1, 0));
  ASSERT_TRUE(services.failOn(Operation::CheckAbort, 3, 5));
  ASSERT_TRUE(services.failOn(Operation::ReportProgress, 2, 6));
  EXPECT_EQ(services.newKernel(3), nullptr);
  int32_t* kernel = services.newKernel(3);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(services.liveKernelCount(), 1u);
  services.disposeKernel(kernel);
  EXPECT_EQ(services.liveKernelCount(), 0u);

  const ErrorCode aborts[] = {services.checkAbort(), services.checkAbort(), services.checkAbort(),
                              services.checkAbort()};
  // Only the third checkAbort returns the injected 5; the fourth is back to 0, so a fault fires
  // once and is gone.
  EXPECT_THAT(aborts, ElementsAre(0, 0, 5, 0));
  const ErrorCode progress[] = {services.reportProgress(1, 3), services.reportProgress(2, 3),
                                services.reportProgress(3, 3)};
  EXPECT_THAT(progress, ElementsAre(0, 6, 0));
  // Every report is recorded in order, the interrupted one included.
  EXPECT_THAT(services.progressReports(),
              ElementsAre(ProgressReport{1, 3}, ProgressReport{2, 3}, ProgressReport{3, 3}));
}

// Operations that have no failure to report, a call number of 0 and an injected code equal to
// ERR_NONE are all refused with false.
TEST(OfflineRenderServices, FailOnRefusesWhatCannotFail) {
  OfflineRenderServices services;
  EXPECT_FALSE(services.failOn(Operation::DisposeKernel, 1, 4));
  EXPECT_FALSE(services.failOn(Operation::ReleaseLayer, 1, 4));
  EXPECT_FALSE(services.failOn(Operation::ShowErrorMessage, 1, 4));
  EXPECT_FALSE(services.failOn(Operation::CheckAbort, 0, 4));
  EXPECT_FALSE(services.failOn(Operation::CheckAbort, 1, ERR_NONE));
  // A refused failOn arms nothing: the first checkAbort still succeeds.
  EXPECT_EQ(services.checkAbort(), ERR_NONE);
}

TEST(OfflineRenderServices, RecordsCallsAndMessages) {
  OfflineRenderServices services;
  services.showErrorMessage("Memory Error!");
  // A null message is recorded as an empty string and still counted as a call.
  services.showErrorMessage(nullptr);
  services.showErrorMessage("second");
  EXPECT_THAT(services.errorMessages(), ElementsAre("Memory Error!", "", "second"));
  EXPECT_EQ(services.callCount(Operation::ShowErrorMessage), 3);
  EXPECT_EQ(services.callCount(Operation::CheckAbort), 0);
  EXPECT_THAT(services.progressReports(), IsEmpty());
}

TEST(OfflineRenderServices, AccountsForEveryImageAndKernel) {
  OfflineRenderServices services;
  Image a{}, b{};
  ASSERT_EQ(services.newImage(3, 2, DEPTH_FLOAT, a), ERR_NONE);
  ASSERT_EQ(services.newImage(5, 5, DEPTH_8, b), ERR_NONE);
  int32_t* kernel = services.newKernel(7);
  ASSERT_NE(kernel, nullptr);
  // newKernel hands out its entries zeroed.
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(kernel[i], 0);
  EXPECT_EQ(services.liveImageCount(), 2u);
  // Three entries: the two live images and the kernel.
  EXPECT_THAT(services.outstanding(), SizeIs(3));

  EXPECT_EQ(services.disposeImage(a), ERR_NONE);
  // disposeImage clears the caller's data pointer, so a second dispose of the same Image value
  // would find no data.
  EXPECT_EQ(a.data, nullptr);
  EXPECT_THAT(services.outstanding(),
              ElementsAre(HasSubstr("image 5x5"), HasSubstr("kernel of 7 entries")));
  services.disposeKernel(kernel);
  EXPECT_EQ(services.disposeImage(b), ERR_NONE);
  EXPECT_THAT(services.outstanding(), IsEmpty());
  // What is left at destruction is freed by the services (the sanitizer build
  // would report a leak otherwise).
  Image leaked{};
  // These two allocations are left on purpose; the services free them when destroyed, and the
  // sanitizer build checks that.
  ASSERT_EQ(services.newImage(4, 4, DEPTH_16, leaked), ERR_NONE);
  ASSERT_NE(services.newKernel(2), nullptr);
}

// Each misuse returns ERR_INTERNAL_STRUCT_DAMAGED or is simply recorded, and is also listed in
// outstanding(): a foreign image, an empty one, a double dispose, a kernel it did not make, a null
// kernel and a release with no acquire.
TEST(OfflineRenderServices, DisposingWhatItDidNotMakeIsAnErrorNotACrash) {
  OfflineRenderServices services;
  OwnedImage foreign(2, 2, DEPTH_8);
  Image copy = foreign.image;
  EXPECT_EQ(services.disposeImage(copy), ERR_INTERNAL_STRUCT_DAMAGED);
  Image empty{};
  EXPECT_EQ(services.disposeImage(empty), ERR_INTERNAL_STRUCT_DAMAGED);

  Image made{};
  ASSERT_EQ(services.newImage(1, 1, DEPTH_8, made), ERR_NONE);
  const Image alias = made;
  ASSERT_EQ(services.disposeImage(made), ERR_NONE);
  Image again = alias;
  // alias kept the data pointer that disposeImage cleared in made, so this is a genuine second
  // dispose of the same block.
  EXPECT_EQ(services.disposeImage(again), ERR_INTERNAL_STRUCT_DAMAGED);  // twice

  int32_t local[3] = {};
  services.disposeKernel(local);
  services.disposeKernel(nullptr);
  services.releaseLayer();
  // Six misuses: three image disposals, two kernel disposals and the unpaired release, which is
  // recorded last.
  EXPECT_THAT(services.misuses(), SizeIs(6));
  EXPECT_THAT(services.outstanding(), SizeIs(6));
  EXPECT_THAT(services.outstanding().back(), HasSubstr("releaseLayer"));
}

TEST(OfflineRenderServices, AllocationLimitRefusesLargeRequests) {
  OfflineRenderServices services;
  services.setAllocationLimit(1000);
  Image image{};
  // 16 x 16 pixels at 4 bytes each is 1024, over the limit of 1000.
  EXPECT_EQ(services.newImage(16, 16, DEPTH_8, image), ERR_OUT_OF_MEMORY);  // 1024 bytes
  EXPECT_EQ(services.newKernel(251), nullptr);                                // 1004 bytes
  // A negative width is refused with the same out-of-memory code as an oversized request.
  EXPECT_EQ(services.newImage(-1, 4, DEPTH_8, image), ERR_OUT_OF_MEMORY);
  // 10 x 25 x 4 is exactly 1000 bytes: the limit itself is allowed.
  ASSERT_EQ(services.newImage(10, 25, DEPTH_8, image), ERR_NONE);  // 1000 bytes
  EXPECT_EQ(services.liveImageCount(), 1u);
  EXPECT_EQ(services.liveKernelCount(), 0u);
  EXPECT_EQ(services.disposeImage(image), ERR_NONE);
}

// Each sampler must be given the pixel type matching the image's depth, and every operation
// refuses null data; each such mismatch returns ERR_INTERNAL_STRUCT_DAMAGED without reading the
// pixels.
TEST(OfflineRenderServices, SamplingAndConvolutionRefuseImagesThatDoNotFit) {
  OfflineRenderServices services;
  OwnedImage image8(2, 2, DEPTH_8), image16(2, 2, DEPTH_16), imageF(2, 2, DEPTH_FLOAT);
  Image missing = image8.image;
  missing.data = nullptr;
  const int32_t kernel[] = {1};
  Pixel8 p8{};
  Pixel16 p16{};
  PixelF pF{};
  const ErrorCode results[] = {
      services.subpixelSample(image16.image, 0, 0, p8),
      services.subpixelSample(imageF.image, 0, 0, p16),
      services.subpixelSample(image8.image, 0, 0, pF),
      services.subpixelSample(missing, 0, 0, p8),
      services.areaSample(image16.image, 0, 0, 65536, 65536, p8),
      services.areaSample(image8.image, 0, 0, 65536, 65536, p16),
      services.areaSample(image16.image, 0, 0, 65536, 65536, pF),
      services.areaSample(missing, 0, 0, 65536, 65536, p8),
      services.convolveImage(missing, kernel, 1, false),
      services.unpremultiply(missing),
  };
  for (const ErrorCode e : results) EXPECT_EQ(e, ERR_INTERNAL_STRUCT_DAMAGED);
}

TEST(OfflineRenderServices, OperationsActOnTheImages) {
  OfflineRenderServices services;
  Image image{};
  ASSERT_EQ(services.newImage(3, 1, DEPTH_8, image), ERR_NONE);
  // A new image starts with every channel zero.
  EXPECT_EQ(image.at<Pixel8>(2, 0), Pixel8{});
  ASSERT_EQ(services.fillImage(image, {200, 100, 50, 0}), ERR_NONE);
  image.at<Pixel8>(1, 0) = {100, 100, 50, 0};
  // The whole image is blurred in place along the row: (0 + 200 + 100 + 1) / 3
  // = 100, (200 + 100 + 200 + 1) / 3 = 167, then the red and green channels.
  const int32_t kernel[] = {1, 1, 1};
  ASSERT_EQ(services.convolveImage(image, kernel, 3, false), ERR_NONE);
  // Red and green of the end pixels: (0 + 100 + 100 + 1) / 3 = 67 and (0 + 50 + 50 + 1) / 3 = 33,
  // the zero past the edge counting as one tap.
  EXPECT_EQ(image.at<Pixel8>(0, 0), (Pixel8{100, 67, 33, 0}));
  EXPECT_EQ(image.at<Pixel8>(1, 0), (Pixel8{167, 100, 50, 0}));
  EXPECT_EQ(image.at<Pixel8>(2, 0), (Pixel8{100, 67, 33, 0}));
  Pixel8 sample{};
  ASSERT_EQ(services.subpixelSample(image, 65536 + 32768, 32768, sample), ERR_NONE);
  // The sample lands on pixel 1 and returns its blurred values unchanged.
  EXPECT_EQ(sample, (Pixel8{167, 100, 50, 0}));
  ASSERT_EQ(services.areaSample(image, 65536 + 32768, 32768, 32768, 32768, sample), ERR_NONE);
  EXPECT_EQ(sample, (Pixel8{167, 65, 33, 0}));  // 100 x 167 / 255 = 65.49, 50 x 167 / 255 = 32.75
  ASSERT_EQ(services.unpremultiply(image), ERR_NONE);
  EXPECT_EQ(image.at<Pixel8>(1, 0), (Pixel8{167, 153, 76, 0}));  // 152.69 + 0.5 and 76.35 + 0.5, truncated
  EXPECT_EQ(services.disposeImage(image), ERR_NONE);
  EXPECT_THAT(services.outstanding(), IsEmpty());
}

}  // namespace
}  // namespace quiltora::offline
