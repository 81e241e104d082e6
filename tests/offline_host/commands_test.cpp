// The command records: what the host passes in, what it takes back from the
// output record, the handles handed over across commands, and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "scripted_effect.h"

namespace quiltora::offline {
namespace {

using testing::currentScript;
using testing::scriptedEntry;

// Drives an OfflineHost through scripted effect entry points and checks the command records it
// builds and reads back. The input record carries callbacks, suites and versions. The output
// record is reset before each send, and messages come back only when the display flag is set.
// Global and sequence data handles are handed over from the effect to the host, and the host's
// handle bookkeeping is checked. Each test installs a script through currentScript(), and the
// fixture clears it on teardown so a lambda that captures test locals is never called after those
// locals are gone.
class Commands : public ::testing::Test {
 protected:
  void TearDown() override { currentScript() = nullptr; }
  OfflineHost host{scriptedEntry};
};

// Sequence set-up makes a block (disposing any it is given); set-down
// disposes of it only when told to.
void sequenceEffect(bool disposeAtSetdown) {
  // Resetup receives the previous block in in->sequence_data. Disposing it before making a new one
  // keeps exactly one live handle, which the test checks.
  currentScript() = [disposeAtSetdown](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, void*) -> PF_Err {
    if (cmd == PF_Cmd_SEQUENCE_SETUP || cmd == PF_Cmd_SEQUENCE_RESETUP) {
      if (in->sequence_data) in->utils->host_dispose_handle(in->sequence_data);
      out->sequence_data = in->utils->host_new_handle(1);
    }
    if (cmd == PF_Cmd_SEQUENCE_SETDOWN && disposeAtSetdown) in->utils->host_dispose_handle(in->sequence_data);
    return PF_Err_NONE;
  };
}

TEST_F(Commands, SequenceDataIsHandedOverAndForgottenAtSetdown) {
  // A fresh host for each mode keeps the handle counts of the two runs apart.
  for (bool dispose : {true, false}) {
    OfflineHost h{scriptedEntry};
    sequenceEffect(dispose);
    h.sequenceSetup();
    const PF_Handle first = h.sequenceData();
    ASSERT_NE(first, nullptr);
    // The returned sequence data counts as owned by the host, so it is not listed as outstanding.
    EXPECT_TRUE(h.outstanding().empty()) << "the host holds the sequence data";
    h.sequenceResetup();
    EXPECT_NE(h.sequenceData(), first);
    EXPECT_EQ(h.liveHandleCount(), 1);
    EXPECT_TRUE(h.outstanding().empty()) << h.outstanding().describe();
    h.sequenceSetdown();
    EXPECT_EQ(h.sequenceData(), nullptr);
    const Holdings left = h.outstanding();
    // When the effect skips disposal, the host still drops its pointer to the block. The 1-byte
    // block then shows up as a leaked handle.
    EXPECT_EQ(left.handles, dispose ? std::vector<std::string>{} : std::vector<std::string>{"handle of 1 bytes"});
  }
}

TEST_F(Commands, GlobalDataIsDisposedByTheHostAfterGlobalSetdown) {
  // The script never disposes the global handle. The zero live count afterwards can only come from
  // the host disposing it after setdown.
  currentScript() = [](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, void*) -> PF_Err {
    if (cmd == PF_Cmd_GLOBAL_SETUP) out->global_data = in->utils->host_new_handle(4);
    return PF_Err_NONE;
  };
  host.globalSetup();
  EXPECT_NE(host.globalData(), nullptr);
  host.globalSetdown();
  EXPECT_EQ(host.globalData(), nullptr);
  EXPECT_EQ(host.liveHandleCount(), 0);
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(Commands, OutputRecordStartsFromTheHostsValuesAndCarriesMessages) {
  struct Case {
    int32_t flags;
    const char* text;
    const char* message;
  };
  // The error message is passed back only when the display-error flag is set. The quiet case's
  // text is dropped, leaving an empty message.
  for (const Case& c : {Case{PF_OutFlag_DISPLAY_ERROR_MESSAGE, "ERROR", "ERROR"}, Case{0, "quiet", ""}}) {
    PF_OutData seen{};
    currentScript() = [&](PF_Cmd, PF_InData*, PF_OutData* out, PF_ParamDef**, void*) -> PF_Err {
      // The record is copied before the effect writes to it, so the checks below see what the host
      // supplied.
      seen = *out;
      out->out_flags = c.flags;
      std::snprintf(out->return_msg, sizeof out->return_msg, "%s", c.text);
      // A nonzero error code is returned so the test can check that the host passes it back
      // unchanged.
      return 7;
    };
    const CommandResult r = host.send(PF_Cmd_COMPLETELY_GENERAL);
    EXPECT_EQ(r.error, 7);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(seen.out_flags, 0);
    EXPECT_EQ(seen.return_msg[0], 0);
    EXPECT_EQ(seen.num_params, 1) << "the input layer only";
  }
}

TEST_F(Commands, TheInputRecordCarriesCallbacksSuitesAndVersions) {
  PF_InData seen{};
  std::vector<int32_t> paramTypes;
  currentScript() = [&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params, void*) -> PF_Err {
    seen = *in;
    paramTypes.push_back(params[0]->param_type);
    return PF_Err_NONE;
  };
  host.about();
  EXPECT_NE(seen.effect_ref, nullptr);
  EXPECT_NE(seen.pica_basicP, nullptr);
  ASSERT_NE(seen.utils, nullptr);
  // The ansi callbacks must give the same results as the standard math functions.
  EXPECT_EQ(seen.utils->ansi.sqrt(9.0), 3.0);
  EXPECT_EQ(seen.utils->ansi.atan2(1.0, 1.0), std::atan2(1.0, 1.0));
  EXPECT_EQ(seen.version_major, 12);
  EXPECT_EQ(paramTypes, std::vector<int32_t>{PF_Param_LAYER});
  // A test may take the basic suite away; the effect then sees none.
  host.inData().pica_basicP = nullptr;
  // The second call overwrites seen, so the null check reflects the modified record.
  host.about();
  EXPECT_EQ(seen.pica_basicP, nullptr);
}

}  // namespace
}  // namespace quiltora::offline
