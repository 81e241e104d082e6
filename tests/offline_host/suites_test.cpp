// The basic suite and the host suites as the effect reaches them: acquisition
// by exact name and version, release accounting, handles, worlds, the pixel
// format, convolution flags, samplers, the string functions, fault injection
// and misuse reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "offline/image_ops.h"
#include "scripted_effect.h"

namespace quiltora::offline {
namespace {

using testing::acquire;
using testing::inCommand;
using testing::scriptedEntry;

// Every test in this fixture records host calls, so the log and the call counts are available to
// it.
class Suites : public ::testing::Test {
 protected:
  Suites() { host.recordCalls(true); }
  OfflineHost host{scriptedEntry};
};

TEST_F(Suites, AcquiresByExactNameAndVersionOnly) {
  struct Case {
    const char* name;
    int32_t version;
    bool found;
  };
  // A name must match in case and spacing, and the version must be one the host offers. A lower
  // version than the one offered, as with the stream suite, is refused too.
  const Case cases[] = {
      {"PF Handle Suite", 1, true},      {"PF World Suite", 1, true},  {"PF World Suite", 2, true},
      {"PF Sampling16 Suite", 1, true},  {"AEGP Stream Suite", 7, true},
      {"PF Handle Suite", 2, false},     {"AEGP Stream Suite", 6, false},
      {"PF handle suite", 1, false},     {"PF World Suite ", 1, false}, {"No Such Suite", 1, false},
  };
  for (const Case& c : cases) {
    // A sentinel address shows whether a refused acquisition left the out-pointer untouched.
    const void* suite = reinterpret_cast<const void*>(0x1);
    SPErr result = -1;
    inCommand(host, [&](PF_InData* in, PF_OutData*) {
      result = in->pica_basicP->AcquireSuite(c.name, c.version, &suite);
      if (!result) in->pica_basicP->ReleaseSuite(c.name, c.version);
      return PF_Err_NONE;
    });
    if (c.found) {
      EXPECT_EQ(result, PF_Err_NONE) << c.name << " " << c.version;
      EXPECT_NE(suite, reinterpret_cast<const void*>(0x1));
    } else {
      EXPECT_EQ(result, SP_Err_SUITE_NOT_FOUND) << c.name << " " << c.version;
      EXPECT_EQ(suite, reinterpret_cast<const void*>(0x1)) << "left untouched";
    }
  }
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Suites, CountsAcquisitionsAgainstReleases) {
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    acquire<PF_HandleSuite1>(in, PF_HANDLE_SUITE, 1);
    acquire<PF_HandleSuite1>(in, PF_HANDLE_SUITE, 1);
    acquire<PF_WorldSuite2>(in, PF_WORLD_SUITE, 2);
    in->pica_basicP->ReleaseSuite(PF_HANDLE_SUITE, 1);
    // A release under a version that was never acquired is a misuse and does not release version
    // 2. One of the two handle-suite acquisitions also stays unreleased, which gives the two
    // entries below.
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 1);  // never acquired under version 1
    return PF_Err_NONE;
  });
  const Holdings h = host.outstanding();
  EXPECT_EQ(h.suites, (std::vector<std::string>{"PF Handle Suite 1", "PF World Suite 2"}));
  ASSERT_EQ(h.misuses.size(), 1u);
  EXPECT_NE(h.misuses[0].find("ReleaseSuite PF World Suite 1"), std::string::npos);
  // The log holds the misused release as well, in call order.
  EXPECT_EQ(host.callLog(), (std::vector<std::string>{"AcquireSuite PF Handle Suite 1", "AcquireSuite PF Handle Suite 1",
                                                      "AcquireSuite PF World Suite 2", "ReleaseSuite PF Handle Suite 1",
                                                      "ReleaseSuite PF World Suite 1"}));
}

TEST_F(Suites, UnavailableSuitesAndInjectedFailuresAreRefused) {
  // From now on this exact name and version answer SP_Err_SUITE_NOT_FOUND.
  host.makeSuiteUnavailable(AEGP_STREAM_SUITE, 7);
  // The second AcquireSuite call fails. Counting starts at 1 and includes the refused stream-suite
  // call, so the first handle-suite acquisition is the one that fails.
  host.failCall(HostOperation::AcquireSuite, 2, PF_Err_OUT_OF_MEMORY);
  std::vector<SPErr> results;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    const void* s = nullptr;
    results.push_back(in->pica_basicP->AcquireSuite(AEGP_STREAM_SUITE, 7, &s));
    results.push_back(in->pica_basicP->AcquireSuite(PF_HANDLE_SUITE, 1, &s));
    results.push_back(in->pica_basicP->AcquireSuite(PF_HANDLE_SUITE, 1, &s));
    // Only the third acquisition succeeded, so a single release balances the count.
    in->pica_basicP->ReleaseSuite(PF_HANDLE_SUITE, 1);
    return PF_Err_NONE;
  });
  EXPECT_EQ(results, (std::vector<SPErr>{SP_Err_SUITE_NOT_FOUND, PF_Err_OUT_OF_MEMORY, PF_Err_NONE}));
  EXPECT_EQ(host.callCount(HostOperation::AcquireSuite), 3);
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Suites, HandlesAreTrackedAndMisusesReported) {
  PF_Handle kept = nullptr;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* handles = acquire<PF_HandleSuite1>(in, PF_HANDLE_SUITE, 1);
    PF_Handle a = handles->host_new_handle(16);
    kept = in->utils->host_new_handle(3);
    auto* bytes = static_cast<uint8_t*>(handles->host_lock_handle(a));
    std::memset(bytes, 7, 16);
    EXPECT_EQ(handles->host_get_handle_size(a), 16u);
    // The size of a null handle is reported as 0, not as an error.
    EXPECT_EQ(handles->host_get_handle_size(nullptr), 0u);
    handles->host_unlock_handle(a);
    handles->host_dispose_handle(a);
    // A second dispose is recorded as a misuse ("already disposed") instead of failing.
    handles->host_dispose_handle(a);  // twice
    // Locking a disposed handle returns null and becomes the second misuse, after the double
    // dispose.
    EXPECT_EQ(handles->host_lock_handle(a), nullptr);
    in->pica_basicP->ReleaseSuite(PF_HANDLE_SUITE, 1);
    return PF_Err_NONE;
  });
  // Only kept is still live, and outstanding() lists it as the single leaked handle.
  EXPECT_EQ(host.liveHandleCount(), 1);
  EXPECT_EQ(host.handleBytes(kept), std::vector<uint8_t>(3, 0));
  const Holdings h = host.outstanding();
  EXPECT_EQ(h.handles, std::vector<std::string>{"handle of 3 bytes"});
  ASSERT_EQ(h.misuses.size(), 2u) << h.describe();
  EXPECT_NE(h.misuses[0].find("already disposed"), std::string::npos);
  EXPECT_NE(h.misuses[1].find("host_lock_handle of a disposed handle"), std::string::npos);
}

// A handle larger than the allocation limit is refused on every build; on a
// 32-bit one so is a handle the limit allows but the address space cannot
// hold (2^32 bytes would wrap to an empty block recorded as 4 GiB).
TEST_F(Suites, HandlesBeyondTheLimitOrTheAddressSpaceAreRefused) {
  std::vector<uint64_t> refused = {DEFAULT_ALLOCATION_LIMIT + 1, ~uint64_t{0}};
  if constexpr (sizeof(size_t) == 4) {
    refused.insert(refused.end(), {DEFAULT_ALLOCATION_LIMIT, (uint64_t{1} << 32) - 1, uint64_t{3} << 30});
  }
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* handles = acquire<PF_HandleSuite1>(in, PF_HANDLE_SUITE, 1);
    for (const uint64_t size : refused) {
      // The utils path and the handle suite must both refuse and return null.
      EXPECT_EQ(in->utils->host_new_handle(size), nullptr) << size;
      EXPECT_EQ(handles->host_new_handle(size), nullptr) << size;
    }
    if constexpr (sizeof(size_t) == 4) {
      // A world of 2^32 bytes likewise.
      auto* worlds = acquire<PF_WorldSuite1>(in, PF_WORLD_SUITE, 1);
      PF_EffectWorld world{};
      // 65536 x 16384 pixels at 4 bytes each for an 8-bit world is 2^16 x 2^14 x 2^2 = 2^32 bytes,
      // one more than a 32-bit size_t can express.
      EXPECT_EQ(worlds->new_world(in->effect_ref, 65536, 16384, PF_NewWorldFlag_CLEAR_PIXELS, &world),
                PF_Err_OUT_OF_MEMORY);
      // A refused world leaves its data pointer null.
      EXPECT_EQ(world.data, nullptr);
      in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 1);
    }
    in->pica_basicP->ReleaseSuite(PF_HANDLE_SUITE, 1);
    return PF_Err_NONE;
  });
  // Refused allocations leave nothing behind: no live handles and no holdings.
  EXPECT_EQ(host.liveHandleCount(), 0);
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Suites, HandleAllocationFailsOnTheChosenCall) {
  // Only the second handle allocation returns null; the first and third succeed.
  host.failHandleAllocation(2);
  std::vector<bool> made;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    for (int i = 0; i < 3; ++i) {
      PF_Handle h = in->utils->host_new_handle(8);
      made.push_back(h != nullptr);
      // Disposing the null handle from the failed call is not reported as a misuse, since
      // outstanding() stays empty.
      in->utils->host_dispose_handle(h);
    }
    return PF_Err_NONE;
  });
  EXPECT_EQ(made, (std::vector<bool>{true, false, true}));
  // The failed allocation still counts as a NewHandle call.
  EXPECT_EQ(host.callCount(HostOperation::NewHandle), 3);
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Suites, WorldsHaveTheirFormatLayoutAndAccounting) {
  // World allocations are counted across both suites, so the fourth one, d, fails even though it
  // is only the second made through PF_WorldSuite2.
  host.failWorldAllocation(4);
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* w1 = acquire<PF_WorldSuite1>(in, PF_WORLD_SUITE, 1);
    auto* w2 = acquire<PF_WorldSuite2>(in, PF_WORLD_SUITE, 2);
    PF_EffectWorld a{}, b{}, c{}, d{};
    EXPECT_EQ(w1->new_world(in->effect_ref, 5, 3, PF_NewWorldFlag_CLEAR_PIXELS, &a), PF_Err_NONE);
    EXPECT_EQ(w1->new_world(in->effect_ref, 5, 3, PF_NewWorldFlag_CLEAR_PIXELS | PF_NewWorldFlag_DEEP_PIXELS, &b), PF_Err_NONE);
    EXPECT_EQ(w2->PF_NewWorld(in->effect_ref, 7, 2, 1, PF_PixelFormat_ARGB128, &c), PF_Err_NONE);
    EXPECT_EQ(w2->PF_NewWorld(in->effect_ref, 7, 2, 1, PF_PixelFormat_ARGB32, &d), PF_Err_OUT_OF_MEMORY);
    struct Expect {
      PF_EffectWorld* w;
      int32_t rowbytes, flags;
      PF_PixelFormat format;
    };
    // Cleared worlds hold only zero bytes (under the address sanitizer fresh
    // memory is not zero, so this would show a missing clear).
    for (const PF_EffectWorld* w : {&a, &b, &c}) {
      const auto* bytes = static_cast<const uint8_t*>(w->data);
      // Every byte across rowbytes x height rows must be zero.
      EXPECT_TRUE(std::all_of(bytes, bytes + size_t(w->rowbytes) * w->height, [](uint8_t v) { return v == 0; }));
    }
    // No padding is added at these widths: 5 x 4 = 20 bytes for 8-bit, 5 x 8 = 40 bytes for 16-bit
    // and 7 x 16 = 112 bytes for float.
    for (const Expect& e : {Expect{&a, 20, 0, PF_PixelFormat_ARGB32}, Expect{&b, 40, PF_WorldFlag_DEEP, PF_PixelFormat_ARGB64},
                            Expect{&c, 112, PF_WorldFlag_FLOAT, PF_PixelFormat_ARGB128}}) {
      EXPECT_EQ(e.w->rowbytes, e.rowbytes);
      EXPECT_EQ(e.w->world_flags, e.flags);
      EXPECT_EQ(e.w->extent_hint.right, e.w->width);
      EXPECT_EQ(e.w->extent_hint.bottom, e.w->height);
      // Pixel data must start on a 16-byte boundary.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(e.w->data) % 16, 0u);
      PF_PixelFormat format = PF_PixelFormat_INVALID;
      EXPECT_EQ(w2->PF_GetPixelFormat(e.w, &format), PF_Err_NONE);
      EXPECT_EQ(format, e.format);
    }
    PF_EffectWorld stranger{};
    int32_t pixel = 0;
    stranger.data = &pixel;
    PF_PixelFormat format = PF_PixelFormat_ARGB32;
    // A world the host did not make is refused, and its format is set to INVALID rather than left
    // as it was.
    EXPECT_EQ(w2->PF_GetPixelFormat(&stranger, &format), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(format, PF_PixelFormat_INVALID);
    // Any depth goes back through either suite.
    EXPECT_EQ(w1->dispose_world(in->effect_ref, &c), PF_Err_NONE);
    EXPECT_EQ(w2->PF_DisposeWorld(in->effect_ref, &a), PF_Err_NONE);
    EXPECT_EQ(w1->dispose_world(in->effect_ref, &stranger), PF_Err_BAD_CALLBACK_PARAM);
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 1);
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 2);
    return PF_Err_NONE;
  });
  const Holdings h = host.outstanding();
  EXPECT_EQ(h.worlds, std::vector<std::string>{"world 16-bit 5x3"});
  EXPECT_EQ(h.misuses, std::vector<std::string>{"dispose_world of an unknown world"});
  const auto& log = host.callLog();
  // Log entries name the suite's function, the depth and the size of each world.
  EXPECT_NE(std::find(log.begin(), log.end(), "new_world 16-bit 5x3"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "PF_NewWorld float 7x2"), log.end());
}

// Every world's pixels start at a multiple of the alignment the host promises,
// whatever the size and depth, through either suite, fresh or made again from
// a disposed world's block. All are held at once, so the allocator hands out
// many blocks side by side (a heap that aligns to 8 puts some at 8 mod 16).
TEST_F(Suites, WorldsStartAlignedWhateverTheSize) {
  // Logging is off because this test makes well over a hundred calls and reads no log.
  host.recordCalls(false);
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* w1 = acquire<PF_WorldSuite1>(in, PF_WORLD_SUITE, 1);
    auto* w2 = acquire<PF_WorldSuite2>(in, PF_WORLD_SUITE, 2);
    std::vector<PF_EffectWorld> worlds;
    // Widths 1 to 24 with heights cycling through 1 to 3. Each width gets a cleared 8-bit, an
    // uncleared deep and a float world, 72 held together.
    for (int32_t width = 1; width <= 24; ++width) {
      const int32_t height = 1 + width % 3;
      for (int32_t flags : {PF_NewWorldFlag_CLEAR_PIXELS, PF_NewWorldFlag_DEEP_PIXELS}) {
        PF_EffectWorld w{};
        EXPECT_EQ(w1->new_world(in->effect_ref, width, height, flags, &w), PF_Err_NONE);
        worlds.push_back(w);
      }
      PF_EffectWorld w{};
      EXPECT_EQ(w2->PF_NewWorld(in->effect_ref, width, height, 1, PF_PixelFormat_ARGB128, &w), PF_Err_NONE);
      worlds.push_back(w);
    }
    // A few given back and made again: the host hands out the kept blocks.
    for (size_t i = 0; i < 6; ++i) {
      PF_EffectWorld& w = worlds[i * 5];
      const int32_t width = w.width, height = w.height;
      const bool deep = (w.world_flags & PF_WorldFlag_DEEP) != 0;
      EXPECT_EQ(w1->dispose_world(in->effect_ref, &w), PF_Err_NONE);
      EXPECT_EQ(w1->new_world(in->effect_ref, width, height, deep ? PF_NewWorldFlag_DEEP_PIXELS : 0, &w), PF_Err_NONE);
    }
    for (const PF_EffectWorld& w : worlds) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(w.data) % 16, 0u)
          << w.width << "x" << w.height << " world, flags " << w.world_flags;
    }
    // Every world is disposed, including those made again, so the final holdings check passes.
    for (PF_EffectWorld& w : worlds) EXPECT_EQ(w1->dispose_world(in->effect_ref, &w), PF_Err_NONE);
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 1);
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 2);
    return PF_Err_NONE;
  });
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Suites, AWorldMadeAgainAfterOneOfItsSizeWasDisposedStartsAfresh) {
  // The host keeps the pixels of disposed worlds for the next world of the
  // same size; nothing of the old pixels may show through.
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* w1 = acquire<PF_WorldSuite1>(in, PF_WORLD_SUITE, 1);
    auto scribble = [](const PF_EffectWorld& w) {
      std::memset(w.data, 0xC3, size_t(w.rowbytes) * size_t(w.height));
    };
    auto holdsOnly = [](const PF_EffectWorld& w, uint8_t value) {
      const auto* bytes = static_cast<const uint8_t*>(w.data);
      return std::all_of(bytes, bytes + size_t(w.rowbytes) * w.height, [&](uint8_t v) { return v == value; });
    };
    PF_EffectWorld first{}, second{}, third{};
    EXPECT_EQ(w1->new_world(in->effect_ref, 6, 4, PF_NewWorldFlag_CLEAR_PIXELS, &first), PF_Err_NONE);
    // The block address is kept to check that the next world of the same size reuses it.
    void* const block = first.data;
    scribble(first);
    EXPECT_EQ(w1->dispose_world(in->effect_ref, &first), PF_Err_NONE);
    EXPECT_EQ(w1->new_world(in->effect_ref, 6, 4, PF_NewWorldFlag_CLEAR_PIXELS, &second), PF_Err_NONE);
    EXPECT_EQ(second.data, block) << "the block is used again";
    // The reused block was scribbled with 0xC3 but must read as zeros once the world is cleared.
    EXPECT_TRUE(holdsOnly(second, 0));
    scribble(second);
    EXPECT_EQ(w1->dispose_world(in->effect_ref, &second), PF_Err_NONE);
    EXPECT_EQ(w1->new_world(in->effect_ref, 6, 4, 0, &third), PF_Err_NONE);
    // A world made without the clear flag holds the host's 0x5A fill in every byte, never the 0xC3
    // left by the earlier world.
    EXPECT_TRUE(holdsOnly(third, 0x5A)) << "an uncleared world shows the host's fill, not old pixels";
    EXPECT_EQ(w1->dispose_world(in->effect_ref, &third), PF_Err_NONE);
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 1);
    return PF_Err_NONE;
  });
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Suites, ConvolveAcceptsOnlyNormalisedOneDimensionalKernels) {
  std::vector<PF_Err> results;
  std::vector<uint8_t> blurred;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* w1 = acquire<PF_WorldSuite1>(in, PF_WORLD_SUITE, 1);
    auto* t = acquire<PF_WorldTransformSuite1>(in, PF_WORLD_TRANSFORM_SUITE, 1);
    PF_EffectWorld w{};
    w1->new_world(in->effect_ref, 3, 3, PF_NewWorldFlag_CLEAR_PIXELS, &w);
    // Index 4 is row 1, column 1 of the 3x3 world. PF_Pixel is ordered alpha, red, green, blue, so
    // red is 90.
    static_cast<PF_Pixel*>(w.data)[4] = PF_Pixel{255, 90, 0, 0};  // centre pixel
    int32_t k[3] = {1, 1, 1}, other[3] = {1, 2, 1};
    const PF_LRect area{0, 0, 3, 3};
    for (int32_t flags : {0x3, 0x23, 0x1, 0x2, 0x7, 0x43}) {
      results.push_back(t->convolve(in->effect_ref, &w, &area, flags, 3, k, k, k, k, &w));
    }
    results.push_back(t->convolve(in->effect_ref, &w, nullptr, 0x3, 3, k, k, k, k, &w));
    results.push_back(t->convolve(in->effect_ref, &w, &area, 0x3, 3, k, other, k, k, &w));
    for (int i = 0; i < 9; ++i) blurred.push_back(static_cast<PF_Pixel*>(w.data)[i].red);
    w1->dispose_world(in->effect_ref, &w);
    in->pica_basicP->ReleaseSuite(PF_WORLD_SUITE, 1);
    in->pica_basicP->ReleaseSuite(PF_WORLD_TRANSFORM_SUITE, 1);
    return PF_Err_NONE;
  });
  const PF_Err bad = PF_Err_BAD_CALLBACK_PARAM;
  EXPECT_EQ(results, (std::vector<PF_Err>{0, 0, bad, bad, bad, bad, bad, bad}));
  // Rows then columns of a 3-tap box: 90 / 3 = 30, then 30 / 3 = 10 everywhere.
  EXPECT_EQ(blurred, std::vector<uint8_t>(9, 10));
  // All eight calls are counted, refused ones included.
  EXPECT_EQ(host.callCount(HostOperation::Convolve), 8);
}

TEST_F(Suites, SamplersAnswerAsTheOfflineOperations) {
  HostImage image(4, 3, DEPTH_16);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      image.view().at<Pixel16>(x, y) = Pixel16{uint16_t(8000 * y + 1000 * x), uint16_t(300 * x), 5000, uint16_t(77 * y)};
  struct Pos {
    Fixed x, y, rx, ry;
  };
  // Positions and radii are 16.16 fixed point: (1.5, 0.5) with no radius, (1.75, 1.25) with radii
  // (1, 0.5), and (-0.25, 2.625) with radii (2, 1.5), which reaches past the left edge.
  for (const Pos& p : {Pos{0x18000, 0x8000, 0, 0}, Pos{0x1C000, 0x14000, 0x10000, 0x8000}, Pos{-0x4000, 0x2A000, 0x20000, 0x18000}}) {
    Pixel16 sub{}, area{}, expectSub{}, expectArea{};
    // The expected answers come from the offline image operations on the same pixels.
    ASSERT_EQ(subpixelSample(image.view(), p.x, p.y, expectSub), 0);
    ASSERT_EQ(areaSample(image.view(), p.x, p.y, p.rx, p.ry, expectArea), 0);
    inCommand(host, [&](PF_InData* in, PF_OutData*) {
      auto* s = acquire<PF_Sampling16Suite1>(in, PF_SAMPLING16_SUITE, 1);
      // The world wraps the image's own pixels without copying; the deep flag marks them as
      // 16-bit.
      PF_EffectWorld world{image.width(), image.height(), image.rowBytes(), PF_WorldFlag_DEEP, image.view().data, {}, nullptr};
      PF_SampPB pb{p.rx, p.ry, 0, &world, 0};
      EXPECT_EQ(s->subpixel_sample16(in->effect_ref, p.x, p.y, &pb, reinterpret_cast<PF_Pixel16*>(&sub)), 0);
      EXPECT_EQ(s->area_sample16(in->effect_ref, p.x, p.y, &pb, reinterpret_cast<PF_Pixel16*>(&area)), 0);
      PF_Pixel wrongDepth{};
      auto* s8 = acquire<PF_Sampling8Suite1>(in, PF_SAMPLING8_SUITE, 1);
      // The 8-bit sampler refuses a world marked deep.
      EXPECT_EQ(s8->subpixel_sample(in->effect_ref, p.x, p.y, &pb, &wrongDepth), PF_Err_BAD_CALLBACK_PARAM);
      in->pica_basicP->ReleaseSuite(PF_SAMPLING16_SUITE, 1);
      in->pica_basicP->ReleaseSuite(PF_SAMPLING8_SUITE, 1);
      return PF_Err_NONE;
    });
    EXPECT_EQ(sub, expectSub);
    EXPECT_EQ(area, expectArea);
  }
  // The loop above made three area samples, so the fourth, the next call, is the one that fails.
  host.failCall(HostOperation::AreaSample, 4, PF_Err_OUT_OF_MEMORY);
  PF_Err failed = 0;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* s = acquire<PF_Sampling16Suite1>(in, PF_SAMPLING16_SUITE, 1);
    PF_EffectWorld world{image.width(), image.height(), image.rowBytes(), PF_WorldFlag_DEEP, image.view().data, {}, nullptr};
    PF_SampPB pb{0x10000, 0x10000, 0, &world, 0};
    PF_Pixel16 out{};
    failed = s->area_sample16(in->effect_ref, 0, 0, &pb, &out);
    in->pica_basicP->ReleaseSuite(PF_SAMPLING16_SUITE, 1);
    return PF_Err_NONE;
  });
  EXPECT_EQ(failed, PF_Err_OUT_OF_MEMORY);
}

// The subpixel sampler serves a world it served before without checking it
// again, until anything about it changes: every answer equals the offline
// operation's, a changed world is checked anew, a failure planned midway
// fails its call, and every sample is counted as it is served.
TEST_F(Suites, RepeatedSubpixelSamplesAnswerAsTheFirst) {
  HostImage image(5, 4, DEPTH_8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) image.view().at<Pixel8>(x, y) = Pixel8{uint8_t(200 + x), uint8_t(40 * y), uint8_t(7 * x * y), 9};
  const std::vector<std::pair<Fixed, Fixed>> positions = {
      {0x18000, 0x18000}, {0x23456, 0x1ABCD}, {0x8000, 0x8000}, {0x48000, 0x38000}, {-0x4000, 0x10000}, {0x3FFFF, 0x2FFFF}};
  std::vector<int64_t> notices;
  // A sample handler is installed only to show it is never called, because these samples are taken
  // outside a frame.
  host.setSampleHandler(4, [&](int64_t served) { notices.push_back(served); });
  std::vector<PF_Err> results;
  std::vector<Pixel8> got, expected;
  const int64_t before = host.callCount(HostOperation::SubpixelSample);
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* s = acquire<PF_Sampling8Suite1>(in, PF_SAMPLING8_SUITE, 1);
    PF_EffectWorld world{image.width(), image.height(), image.rowBytes(), 0, image.view().data, {}, nullptr};
    PF_SampPB pb{0, 0, 0, &world, 0};
    auto sample = [&](Fixed x, Fixed y) {
      // The output is preset to non-zero values so a call that wrote nothing would not match the
      // expected pixel.
      Pixel8 out{1, 2, 3, 4};
      results.push_back(s->subpixel_sample(in->effect_ref, x, y, &pb, reinterpret_cast<PF_Pixel*>(&out)));
      return out;
    };
    // The second round serves the world its first round already checked, and must give the same
    // twelve answers.
    for (int round = 0; round < 2; ++round)
      for (const auto& [x, y] : positions) {
        got.push_back(sample(x, y));
        Pixel8 e{};
        subpixelSample(image.view(), x, y, e);
        expected.push_back(e);
      }
    // The same world grown past its rows, then marked deep: each checked anew.
    world.width = 6;
    sample(0x18000, 0x18000);
    world.width = image.width();
    world.world_flags = PF_WorldFlag_DEEP;
    sample(0x18000, 0x18000);
    world.world_flags = 0;
    got.push_back(sample(0x18000, 0x18000));
    subpixelSample(image.view(), 0x18000, 0x18000, expected.emplace_back());
    // A failure planned two calls on fails that call alone.
    host.failCall(HostOperation::SubpixelSample, host.callCount(HostOperation::SubpixelSample) + 2, PF_Err_OUT_OF_MEMORY);
    for (int i = 0; i < 3; ++i) sample(0x18000, 0x18000);
    in->pica_basicP->ReleaseSuite(PF_SAMPLING8_SUITE, 1);
    return PF_Err_NONE;
  });
  EXPECT_EQ(got, expected);
  const PF_Err bad = PF_Err_INTERNAL_STRUCT_DAMAGED, deep = PF_Err_BAD_CALLBACK_PARAM;
  std::vector<PF_Err> want(12, PF_Err_NONE);
  // Twelve successes, then the damaged world, the deep world, the restored world and the three
  // calls around the planned failure: 18 calls in all.
  want.insert(want.end(), {bad, deep, PF_Err_NONE, PF_Err_NONE, PF_Err_OUT_OF_MEMORY, PF_Err_NONE});
  EXPECT_EQ(results, want);
  EXPECT_EQ(host.callCount(HostOperation::SubpixelSample) - before, 18);
  EXPECT_TRUE(notices.empty()) << "samples outside a frame are not reported (within one, FrameWork's tests count them)";
}

TEST_F(Suites, StringFunctionsAreBoundedAndTerminated) {
  char small[6];
  char big[32];
  int32_t written = 0;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    // "abcdef-42" is cut to the five characters that fit before the terminator. The returned 5 is
    // the count actually written, unlike std::snprintf, which would return 9.
    written = in->utils->ansi.sprintf(small, sizeof small, "%s-%d", "abcdef", 42);
    auto* ansi = acquire<PF_ANSISuite1>(in, PF_ANSI_SUITE, 1);
    ansi->sprintf(big, sizeof big, "%s, v%d.%d", "Name", 1, 0);
    in->pica_basicP->ReleaseSuite(PF_ANSI_SUITE, 1);
    return PF_Err_NONE;
  });
  EXPECT_STREQ(small, "abcde");
  EXPECT_EQ(written, 5);
  EXPECT_STREQ(big, "Name, v1.0");
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    // The bounded copy keeps the first five characters of "long text" plus the terminator.
    in->utils->ansi.strcpy(small, sizeof small, "long text");
    return PF_Err_NONE;
  });
  EXPECT_STREQ(small, "long ");
}

TEST_F(Suites, UtilityCopyFillAndPremultiply) {
  HostImage a(2, 1, DEPTH_8), b(2, 1, DEPTH_8);
  a.view().at<Pixel8>(0, 0) = Pixel8{128, 255, 100, 0};
  a.view().at<Pixel8>(1, 0) = Pixel8{0, 9, 9, 9};
  // Both worlds wrap the images' own pixels, so effects of the calls can be read back through a
  // and b.
  PF_EffectWorld wa{2, 1, a.rowBytes(), 0, a.view().data, {}, nullptr};
  PF_EffectWorld wb{2, 1, b.rowBytes(), 0, b.view().data, {}, nullptr};
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    EXPECT_EQ(in->utils->copy(in->effect_ref, &wa, &wb, nullptr, nullptr), 0);
    EXPECT_EQ(in->utils->premultiply(in->effect_ref, 1, &wb), 0);
    const PF_Pixel c{1, 2, 3, 4};
    const PF_LRect right{1, 0, 2, 1};
    EXPECT_EQ(in->utils->fill(in->effect_ref, &c, &right, &wa), 0);
    return PF_Err_NONE;
  });
  // (c * a + 127) / 255: 255 -> 128, 100 -> 50 (50.196), 0 -> 0; alpha 0 clears colour.
  EXPECT_EQ(b.view().at<Pixel8>(0, 0), (Pixel8{128, 128, 50, 0}));
  EXPECT_EQ(b.view().at<Pixel8>(1, 0), (Pixel8{0, 0, 0, 0}));
  EXPECT_EQ(a.view().at<Pixel8>(0, 0), (Pixel8{128, 255, 100, 0}));
  EXPECT_EQ(a.view().at<Pixel8>(1, 0), (Pixel8{1, 2, 3, 4}));
  // Un-premultiplying brings colour back, (c * 255 + a / 2) / a at most 255;
  // where alpha is 0 the pixel is left as it is.
  b.view().at<Pixel8>(1, 0) = Pixel8{0, 7, 7, 7};
  // Flag 0 un-premultiplies. Red: (128 * 255 + 64) / 128 = 32704 / 128 = 255. Green: (50 * 255 +
  // 64) / 128 = 12814 / 128 = 100.
  inCommand(host, [&](PF_InData* in, PF_OutData*) { return in->utils->premultiply(in->effect_ref, 0, &wb); });
  EXPECT_EQ(b.view().at<Pixel8>(0, 0), (Pixel8{128, 255, 100, 0}));
  EXPECT_EQ(b.view().at<Pixel8>(1, 0), (Pixel8{0, 7, 7, 7}));
  b.view().at<Pixel8>(1, 0) = Pixel8{0, 0, 0, 0};
  host.failCall(HostOperation::Copy, 2, PF_Err_INTERNAL_STRUCT_DAMAGED);
  PF_Err e = 0;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    e = in->utils->copy(in->effect_ref, &wa, &wb, nullptr, nullptr);
    return PF_Err_NONE;
  });
  EXPECT_EQ(e, PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_EQ(b.view().at<Pixel8>(1, 0), (Pixel8{0, 0, 0, 0})) << "a failed call does nothing";
}

TEST_F(Suites, CallbacksOutsideACommandFindNoHost) {
  // The in_data is taken outside any command: allocation returns null, acquisition reports the
  // suite as not found, and no handle is made.
  PF_InData& in = host.inData();
  EXPECT_EQ(in.utils->host_new_handle(4), nullptr);
  const void* s = nullptr;
  EXPECT_EQ(in.pica_basicP->AcquireSuite(PF_HANDLE_SUITE, 1, &s), SP_Err_SUITE_NOT_FOUND);
  EXPECT_EQ(host.liveHandleCount(), 0);
}

}  // namespace
}  // namespace quiltora::offline
