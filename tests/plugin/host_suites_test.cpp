// Suite access against a minimal basic suite that records what it is asked.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/host_suites.h"
#include "host/pre_render.h"

// The module's entry point, linked into this test from its source.
extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                 PF_LayerDef* output, void* extra);

namespace quiltora {
namespace {

// The basic suite's functions carry no context, so the record is reached
// through one pointer that each test sets.
struct BasicSuiteRecord {
  std::vector<std::string> calls;
  std::vector<std::string> missing;  // "name version" the host will not give
  int table = 0;                     // what every acquired suite points at
  bool outOfMemory = false;          // acquiring throws std::bad_alloc
};
BasicSuiteRecord* record = nullptr;

std::string id(const char* name, int32_t version) { return std::string(name) + " " + std::to_string(version); }

SPErr acquire(const char* name, int32_t version, const void** suite) {
  record->calls.push_back("acquire " + id(name, version));
  if (record->outOfMemory) throw std::bad_alloc();
  for (const std::string& m : record->missing) {
    if (m == id(name, version)) return SP_Err_SUITE_NOT_FOUND;
  }
  *suite = &record->table;
  return 0;
}
SPErr release(const char* name, int32_t version) {
  record->calls.push_back("release " + id(name, version));
  return 0;
}

class HostSuitesTest : public ::testing::Test {
 protected:
  HostSuitesTest() {
    record = &rec;
    in.pica_basicP = &basic;
    std::memset(&out, 0, sizeof out);
  }
  ~HostSuitesTest() override { record = nullptr; }
  BasicSuiteRecord rec;
  SPBasicSuite basic{&acquire, &release};
  PF_InData in{};
  PF_OutData out;
};

TEST_F(HostSuitesTest, AsksOnceAndGivesBackOnceUnderTheSameNameAndVersion) {
  {
    HostSuites suites(&in);
    const void* first = suites.handles();
    EXPECT_EQ(first, suites.handles());
    EXPECT_EQ(first, &rec.table);
    suites.worlds();
  }
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"acquire PF Handle Suite 1", "acquire PF World Suite 1",
                                                  "release PF Handle Suite 1", "release PF World Suite 1"}));
}

TEST_F(HostSuitesTest, UnusedScopeGivesNothingBack) {
  { HostSuites suites(&in); }
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(HostSuitesTest, MissingSuiteThrowsAndEarlierSuitesAreGivenBack) {
  rec.missing = {"AEGP Stream Suite 7"};
  try {
    HostSuites suites(&in);
    suites.pfInterface();
    suites.streams();
    FAIL() << "no throw";
  } catch (PF_Err err) {
    EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
  }
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"acquire AEGP PF Interface Suite 1", "acquire AEGP Stream Suite 7",
                                                  "release AEGP PF Interface Suite 1"}));
}

TEST_F(HostSuitesTest, NothingButAnErrorCodeLeavesTheEntryPoint) {
  // The host is C: an exception reaching it would end it. Memory the effect
  // cannot get comes back as out of memory; a suite that cannot be had as 516.
  rec.outOfMemory = true;
  EXPECT_EQ(EntryPointFunc(PF_Cmd_GLOBAL_SETUP, &in, &out, nullptr, nullptr, nullptr), PF_Err_OUT_OF_MEMORY);
  rec.outOfMemory = false;
  rec.missing = {"PF Handle Suite 1"};
  EXPECT_EQ(EntryPointFunc(PF_Cmd_GLOBAL_SETUP, &in, &out, nullptr, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
}

TEST_F(HostSuitesTest, NoBasicSuiteThrows) {
  in.pica_basicP = nullptr;
  EXPECT_THROW(HostSuites suites(&in), PF_Err);
}

TEST_F(HostSuitesTest, ExplicitAcquireAndReleaseReportWithMessages) {
  struct Case {
    bool basic;
    bool missing;
    const char* message;
    PF_Err acquireErr;
    const char* acquireText;
    PF_Err releaseErr;
    const char* releaseText;
  };
  const Case cases[] = {
      {true, false, nullptr, 0, "", 0, ""},
      {true, true, nullptr, 516, "Not able to acquire AEFX Suite.", 0, ""},
      {true, true, "Couldn't load suite.", 516, "Couldn't load suite.", 0, ""},
      {false, false, nullptr, 516, "Not able to acquire AEFX Suite.", 516, "Not able to release AEFX Suite."},
      {false, false, "Couldn't release suite.", 516, "Couldn't release suite.", 516, "Couldn't release suite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.basic ? "basic" : "none") + (c.missing ? " missing " : " ") +
                 (c.message ? c.message : "null"));
    in.pica_basicP = c.basic ? &basic : nullptr;
    rec.missing = c.missing ? std::vector<std::string>{"PF World Suite 2"} : std::vector<std::string>{};
    std::memset(&out, 0, sizeof out);
    const void* suite = nullptr;
    EXPECT_EQ(AcquireSuiteWithMessage(&in, &out, PF_WORLD_SUITE, 2, c.message, &suite), c.acquireErr);
    EXPECT_STREQ(out.return_msg, c.acquireText);
    EXPECT_EQ(out.out_flags, c.acquireErr ? PF_OutFlag_DISPLAY_ERROR_MESSAGE : 0);
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(ReleaseSuiteWithMessage(&in, &out, PF_WORLD_SUITE, 2, c.message), c.releaseErr);
    EXPECT_STREQ(out.return_msg, c.releaseText);
    EXPECT_EQ(out.out_flags, c.releaseErr ? PF_OutFlag_DISPLAY_ERROR_MESSAGE : 0);
  }
}

TEST(Rectangles, UnionIntoKeepsTheBoundingBoxOfNonEmptyRectangles) {
  struct Case {
    PF_LRect src, dst, expected;
  };
  const Case cases[] = {
      {{0, 0, 10, 20}, {0, 0, 0, 0}, {0, 0, 10, 20}},       // empty destination becomes the source
      {{5, 5, 5, 9}, {1, 2, 3, 4}, {1, 2, 3, 4}},           // empty source changes nothing
      {{-4, 3, 8, 30}, {0, 0, 10, 20}, {-4, 0, 10, 30}},    // bounding box
      {{0, 0, 10, 20}, {7, 7, 2, 9}, {0, 0, 10, 20}},       // inverted destination counts as empty
  };
  for (const Case& c : cases) {
    PF_LRect dst = c.dst;
    unionInto(c.src, dst);
    EXPECT_EQ(dst.left, c.expected.left);
    EXPECT_EQ(dst.top, c.expected.top);
    EXPECT_EQ(dst.right, c.expected.right);
    EXPECT_EQ(dst.bottom, c.expected.bottom);
  }
}

}  // namespace
}  // namespace quiltora
