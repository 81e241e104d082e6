// Panel updates: which controls Shape hides, the drop-shadow controls greyed
// out while the shadow is off, the parameter snapshot, the order of the host
// calls and the failure paths.
#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "shell/param_set.h"

namespace quiltora::testing {
namespace {

using offline::HostOperation;

constexpr ParamIndex SHAPE_CONTROLS[] = {PARAM_COLOR, PARAM_LAYER, PARAM_INNER,
                                         PARAM_EDGES, PARAM_PHASE, PARAM_DEPEND_ON_ANGLE};

class PanelTest : public ModuleTest {
 protected:
  void SetUp() override { start(); }

  std::vector<bool> hiddenShapeControls() const {
    std::vector<bool> hidden;
    for (ParamIndex i : SHAPE_CONTROLS) hidden.push_back(host.panel(i).hidden);
    return hidden;
  }
  // Lines of the call log that start with one of the prefixes, in order.
  std::vector<std::string> logWith(std::initializer_list<const char*> prefixes) const {
    std::vector<std::string> lines;
    for (const std::string& line : host.callLog()) {
      for (const char* p : prefixes) {
        if (line.rfind(p, 0) == 0) {
          lines.push_back(line);
          break;
        }
      }
    }
    return lines;
  }
};

TEST_F(PanelTest, VisibilityFollowsShapeAndShadowSwitchEnablesItsControls) {
  struct Case {
    int32_t shape;
    int32_t shadowOn;
    // Color, Layer, Inner, Edges, Phase, Depend on Angle
    std::vector<bool> hidden;
  };
  // Run in sequence on one instance, so each case also shows that controls
  // hidden by the previous Shape come back.
  const Case cases[] = {
      {1, 0, {false, true, false, true, true, true}},
      {3, 1, {true, false, true, true, false, false}},
      {2, 0, {false, true, false, false, false, false}},
      {1, 1, {false, true, false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shape " << c.shape << " shadow " << c.shadowOn);
    host.setValue(PARAM_SHAPE, c.shape);
    host.setValue(PARAM_DROPSHADOW_ON, c.shadowOn);
    const auto result = host.userChangedParam(PARAM_SHAPE);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.out.out_flags & PF_OutFlag_REFRESH_UI, PF_OutFlag_REFRESH_UI);
    EXPECT_EQ(hiddenShapeControls(), c.hidden);
    for (int32_t i = 1; i < PARAM_COUNT; ++i) {
      const auto control = host.panel(i);
      const bool shadowControl = i >= PARAM_DROPSHADOW_COLOR && i <= PARAM_DROPSHADOW_OPACITY;
      EXPECT_EQ(control.uiFlags, shadowControl && !c.shadowOn ? PF_PUI_DISABLED : 0) << i;
      EXPECT_EQ(control.name, paramName(static_cast<ParamIndex>(i))) << i;
      EXPECT_EQ(control.undoableFlagChanges, 0) << i;
    }
    expectNothingHeld();
  }
}

TEST_F(PanelTest, EveryUpdateMakesTheSameCallsInOrder) {
  host.setValue(PARAM_SHAPE, 2);
  host.clearCallLog();
  // A change of an unrelated control still sends all six flags and all five
  // definitions.
  host.setValue(PARAM_OPACITY, 40.0);
  ASSERT_EQ(host.userChangedParam(PARAM_OPACITY).error, 0);
  EXPECT_EQ(logWith({"AEGP_", "PF_UpdateParamUI"}),
            (std::vector<std::string>{
                "AEGP_GetNewEffectForEffect",
                "AEGP_GetNewEffectStreamByIndex 7", "AEGP_GetNewEffectStreamByIndex 9",
                "AEGP_GetNewEffectStreamByIndex 10", "AEGP_GetNewEffectStreamByIndex 11",
                "AEGP_GetNewEffectStreamByIndex 6", "AEGP_GetNewEffectStreamByIndex 8",
                "AEGP_SetDynamicStreamFlag 9 hidden=0", "AEGP_SetDynamicStreamFlag 7 hidden=0",
                "AEGP_SetDynamicStreamFlag 10 hidden=0", "AEGP_SetDynamicStreamFlag 11 hidden=0",
                "AEGP_SetDynamicStreamFlag 6 hidden=1", "AEGP_SetDynamicStreamFlag 8 hidden=0",
                "PF_UpdateParamUI 21", "PF_UpdateParamUI 22", "PF_UpdateParamUI 23", "PF_UpdateParamUI 24",
                "PF_UpdateParamUI 25",
                "AEGP_DisposeEffect",
                "AEGP_DisposeStream 7", "AEGP_DisposeStream 9", "AEGP_DisposeStream 10",
                "AEGP_DisposeStream 11", "AEGP_DisposeStream 6", "AEGP_DisposeStream 8",
            }));
  expectNothingHeld();
}

TEST_F(PanelTest, SnapshotIsReplacedOnlyWhenAParameterChanged) {
  // start() ran the first update after set-up: the one-byte block became a
  // snapshot without being read as one.
  const PF_Handle snapshot = host.sequenceData();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(host.handleBytes(snapshot).size(), sizeof(PF_State));

  host.clearCallLog();
  ASSERT_EQ(host.updateParamsUi().error, 0);
  EXPECT_EQ(host.sequenceData(), snapshot);
  // The stored snapshot is compared over every parameter, honouring exclusions.
  EXPECT_EQ(logCount("PF_HasParamChanged -3"), 1u);
  EXPECT_EQ(logCount("PF_GetCurrentState"), 0u);

  host.setValue(PARAM_OPACITY, 55.0);
  ASSERT_EQ(host.userChangedParam(PARAM_OPACITY).error, 0);
  EXPECT_NE(host.sequenceData(), snapshot);
  EXPECT_EQ(host.handleBytes(host.sequenceData()).size(), sizeof(PF_State));
  expectNothingHeld();
}

TEST_F(PanelTest, FreshOneByteBlockIsTakenAsChangedWithoutBeingRead) {
  ASSERT_EQ(host.sequenceResetup().error, 0);
  host.clearCallLog();
  ASSERT_EQ(host.updateParamsUi().error, 0);
  EXPECT_EQ(logCount("PF_HasParamChanged -3"), 0u);
  EXPECT_EQ(logCount("PF_GetCurrentState"), 1u);
  EXPECT_EQ(host.handleBytes(host.sequenceData()).size(), sizeof(PF_State));
  expectNothingHeld();
}

TEST_F(PanelTest, FailureWhileTakingReferencesSkipsTheRestWithoutMessage) {
  host.failCall(HostOperation::SetDynamicStreamFlag, host.callCount(HostOperation::SetDynamicStreamFlag) + 2, 41);
  host.clearCallLog();
  const auto result = host.updateParamsUi();
  EXPECT_EQ(result.error, 41);
  EXPECT_STREQ(result.out.return_msg, "");
  EXPECT_EQ(result.out.out_flags, PF_OutFlag_REFRESH_UI);
  EXPECT_EQ(logCount("PF_UpdateParamUI 21"), 0u);
  EXPECT_EQ(logCount("AEGP_DisposeEffect"), 1u);
  expectNothingHeld();
}

TEST_F(PanelTest, FailureOfADefinitionUpdateShowsError) {
  host.failCall(HostOperation::UpdateParamUI, host.callCount(HostOperation::UpdateParamUI) + 3, 42);
  host.clearCallLog();
  const auto result = host.updateParamsUi();
  EXPECT_EQ(result.error, 42);
  EXPECT_STREQ(result.out.return_msg, "ERROR");
  EXPECT_EQ(result.message, "ERROR");
  EXPECT_EQ(result.out.out_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE | PF_OutFlag_REFRESH_UI);
  EXPECT_EQ(logWith({"PF_UpdateParamUI"}),
            (std::vector<std::string>{"PF_UpdateParamUI 21", "PF_UpdateParamUI 22", "PF_UpdateParamUI 23"}));
  EXPECT_EQ(logCount("AEGP_DisposeStream 8"), 1u);
  expectNothingHeld();
}

TEST_F(PanelTest, SnapshotThatCannotBeTakenIsGivenBackAndTheOldOneStays) {
  const PF_Handle before = host.sequenceData();
  host.setValue(PARAM_OPACITY, 10.0);
  host.failCall(HostOperation::GetCurrentState, host.callCount(HostOperation::GetCurrentState) + 1, 43);
  const auto result = host.userChangedParam(PARAM_OPACITY);
  EXPECT_EQ(result.error, 43);
  EXPECT_STREQ(result.out.return_msg, "ERROR");
  EXPECT_EQ(host.sequenceData(), before);
  expectNothingHeld();
}

TEST_F(PanelTest, MissingSuiteReturns516AndGivesBackWhatItCan) {
  struct Case {
    const char* name;
    int32_t version;
    bool referencesTaken;  // whether the refusal comes after the references were taken
  };
  const Case cases[] = {
      // The suites that dispose of the references are asked for before any
      // reference is taken: without them, none is.
      {"AEGP Stream Suite", 7, false},
      {"AEGP Effect Suite", 2, false},
      {"AEGP Dynamic Stream Suite", 2, true},
      {"PF Param Utils Suite", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineHost fresh(loadedModule());
    fresh.recordCalls(true);
    fresh.start();
    fresh.makeSuiteUnavailable(c.name, c.version);
    fresh.clearCallLog();
    EXPECT_EQ(fresh.updateParamsUi().error, PF_Err_BAD_CALLBACK_PARAM);
    const auto count = [&](const std::string& line) {
      return std::count(fresh.callLog().begin(), fresh.callLog().end(), line);
    };
    EXPECT_EQ(count("AEGP_GetNewEffectForEffect"), c.referencesTaken ? 1 : 0);
    EXPECT_EQ(count("AEGP_DisposeEffect"), c.referencesTaken ? 1 : 0);
    // Whatever was taken before the failure is given back as it unwinds.
    const offline::Holdings held = fresh.outstanding();
    EXPECT_TRUE(held.empty()) << held.describe();
  }
}

TEST_F(PanelTest, WithoutParamUtilsTheSnapshotHandlesAreUnlockedAndGivenBack) {
  // A fresh instance (its one-byte block) makes and locks a new handle before
  // it asks for the suite; a started one locks its stored snapshot first.
  for (const bool freshInstance : {true, false}) {
    SCOPED_TRACE(freshInstance ? "fresh instance" : "after a snapshot");
    OfflineHost h(loadedModule());
    h.recordCalls(true);
    if (freshInstance) {
      ASSERT_EQ(h.globalSetup().error, PF_Err_NONE);
      ASSERT_EQ(h.paramsSetup().error, PF_Err_NONE);
      ASSERT_EQ(h.sequenceSetup().error, PF_Err_NONE);
    } else {
      h.start();
    }
    h.makeSuiteUnavailable("PF Param Utils Suite", 1);
    h.clearCallLog();
    EXPECT_EQ(h.updateParamsUi().error, PF_Err_BAD_CALLBACK_PARAM);
    const auto count = [&](const std::string& prefix) {
      return std::count_if(h.callLog().begin(), h.callLog().end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_GT(count("host_lock_handle 16"), 0);
    EXPECT_EQ(count("host_lock_handle 16"), count("host_unlock_handle 16"));
    const offline::Holdings held = h.outstanding();
    EXPECT_TRUE(held.empty()) << held.describe();
  }
}

TEST_F(PanelTest, WithoutTheStreamSuiteTheInterfaceSuiteIsGivenBack) {
  host.makeSuiteUnavailable("AEGP Stream Suite", 7);
  host.clearCallLog();
  EXPECT_EQ(host.updateParamsUi().error, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(logCount("ReleaseSuite AEGP PF Interface Suite 1"), 1u);
  expectNothingHeld();
}

}  // namespace
}  // namespace quiltora::testing
