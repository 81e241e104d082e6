// The entry point's commands: About, set-up and set-down, the generic
// command, selectors it ignores, and the declaration of the controls.
#include <string>

#include "module_fixture.h"
#include "shell/param_set.h"

namespace quiltora::testing {
namespace {

using offline::HostOperation;

TEST_F(ModuleTest, AboutShowsNameVersionAndDescription) {
  const auto result = host.about();
  EXPECT_EQ(result.error, 0);
  EXPECT_STREQ(result.out.return_msg, "Quiltora, v1.0\rImagination!");
  EXPECT_EQ(logCount("AcquireSuite PF ANSI Suite 1"), 1u);
  EXPECT_EQ(logCount("ReleaseSuite PF ANSI Suite 1"), 1u);
  expectNothingHeld();
}

TEST_F(ModuleTest, GlobalSetupAnnouncesCapabilitiesAndRegisters) {
  const auto result = host.globalSetup();
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.out.my_version, 0x80601u);
  EXPECT_EQ(result.out.out_flags, 0x6000040);
  EXPECT_EQ(result.out.out_flags2, 0x1400);
  ASSERT_NE(host.globalData(), nullptr);
  EXPECT_EQ(host.handleBytes(host.globalData()).size(), sizeof(int32_t));
  EXPECT_EQ(host.aegpRegistrations(), std::vector<std::string>{"Error!"});
  expectNothingHeld();
}

// The module's entry point behind a host that sets flags of its own before
// global set-up.
PF_Err withHostFlags(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output,
                     void* extra) {
  if (cmd == PF_Cmd_GLOBAL_SETUP) {
    out->out_flags |= 0x1;
    out->out_flags2 |= 0x2;
  }
  return loadedModule().entryPoint()(cmd, in, out, params, output, extra);
}

TEST(GlobalSetup, KeepsTheHostsOwnFlags) {
  OfflineHost host(&withHostFlags);
  const auto result = host.globalSetup();
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.out.out_flags, 0x6000041);
  EXPECT_EQ(result.out.out_flags2, 0x1402);
  EXPECT_TRUE(host.outstanding().empty()) << host.outstanding().describe();
}

TEST_F(ModuleTest, GlobalSetupFailures) {
  struct Case {
    const char* name;
    std::function<void(OfflineHost&)> fault;
    PF_Err error;
  };
  const Case cases[] = {
      {"no handle suite", [](OfflineHost& h) { h.makeSuiteUnavailable("PF Handle Suite", 1); }, 516},
      {"no handle", [](OfflineHost& h) { h.failHandleAllocation(1); }, 512},
      {"registration refused", [](OfflineHost& h) { h.failCall(HostOperation::RegisterWithAEGP, 1, 77); }, 77},
      {"no utility suite", [](OfflineHost& h) { h.makeSuiteUnavailable("AEGP Utility Suite", 7); }, 516},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineHost fresh(loadedModule());
    c.fault(fresh);
    const auto result = fresh.globalSetup();
    EXPECT_EQ(result.error, c.error);
    // The version and capability words are set before anything can fail.
    EXPECT_EQ(result.out.my_version, 0x80601u);
    EXPECT_EQ(result.out.out_flags, 0x6000040);
    EXPECT_EQ(result.out.out_flags2, 0x1400);
    EXPECT_EQ(fresh.globalData(), nullptr);
    EXPECT_STREQ(result.out.return_msg, "");
    // A handle made before the failure is given back.
    const offline::Holdings held = fresh.outstanding();
    EXPECT_TRUE(held.empty()) << held.describe();
  }
}

TEST_F(ModuleTest, SequenceSetupAndResetupGiveAFreshZeroByte) {
  host.globalSetup();
  host.paramsSetup();
  ASSERT_EQ(host.sequenceSetup().error, 0);
  const PF_Handle first = host.sequenceData();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(host.handleBytes(first), std::vector<uint8_t>{0});
  expectNothingHeld();

  host.clearCallLog();
  ASSERT_EQ(host.sequenceResetup().error, 0);
  EXPECT_EQ(logCount("host_dispose_handle 1"), 1u);  // the old block, unread
  EXPECT_EQ(host.handleBytes(host.sequenceData()), std::vector<uint8_t>{0});
  expectNothingHeld();

  ASSERT_EQ(host.sequenceSetdown().error, 0);
  expectNothingHeld();
}

TEST_F(ModuleTest, SequenceSetupWithoutMemoryFails) {
  host.failHandleAllocation(1);
  EXPECT_EQ(host.sequenceSetup().error, PF_Err_OUT_OF_MEMORY);
  expectNothingHeld();
}

TEST_F(ModuleTest, ResetupThatCannotMakeItsBlockLeavesNoDisposedHandleBehind) {
  host.start();
  host.failHandleAllocation(host.callCount(HostOperation::NewHandle) + 1);
  const offline::CommandResult result = host.sequenceResetup();
  EXPECT_EQ(result.error, PF_Err_OUT_OF_MEMORY);
  // The old block is gone; the host must not be told it still holds it.
  EXPECT_EQ(result.out.sequence_data, nullptr);
  expectNothingHeld();
}

TEST_F(ModuleTest, SetdownWithoutSequenceDataCallsNothing) {
  host.clearCallLog();
  EXPECT_EQ(host.sequenceSetdown().error, 0);
  EXPECT_TRUE(host.callLog().empty());
}

TEST_F(ModuleTest, IgnoredSelectorsChangeNothing) {
  for (int32_t selector : {3, 7, 11, 99}) {
    SCOPED_TRACE(selector);
    PF_OutData out;
    std::memset(&out, 0xAB, sizeof out);
    PF_OutData before = out;
    host.clearCallLog();
    EXPECT_EQ(loadedModule().entryPoint()(static_cast<PF_Cmd>(selector), &host.inData(), &out, nullptr, nullptr,
                                          nullptr),
              0);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
    EXPECT_TRUE(host.callLog().empty());
  }
}

TEST_F(ModuleTest, GenericCommandEchoesTextUnchangedAndBounded) {
  const auto percent = host.completelyGeneral("100% %s %d done");
  EXPECT_EQ(percent.error, 0);
  EXPECT_STREQ(percent.out.return_msg, "100% %s %d done");
  EXPECT_EQ(percent.out.out_flags, 0);

  // Longer than return_msg: cut to fit, terminated, nothing overwritten.
  const std::string longText(1000, 'q');
  const auto cut = host.completelyGeneral(longText.c_str());
  EXPECT_EQ(cut.error, 0);
  EXPECT_EQ(std::string(cut.out.return_msg), longText.substr(0, PF_RETURN_MSG_SIZE - 1));
  expectNothingHeld();
}

TEST_F(ModuleTest, ParamsSetupDeclaresTheControls) {
  ASSERT_EQ(host.globalSetup().error, 0);
  const auto result = host.paramsSetup();
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(result.out.num_params, 27);
  const auto& decls = host.declarations();
  ASSERT_EQ(decls.size(), 26u);
  for (int32_t i = 1; i <= 26; ++i) {
    const auto& d = decls[size_t(i - 1)];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.def.id, i);
    EXPECT_EQ(d.name, paramName(static_cast<ParamIndex>(i)));
    EXPECT_EQ(d.def.param_type, paramType(static_cast<ParamIndex>(i)));
    EXPECT_EQ(d.def.ui_flags, 0);
    const bool collapsed = i >= PARAM_DROPSHADOW_COLOR && i <= PARAM_DROPSHADOW_OPACITY;
    EXPECT_EQ(d.def.flags, collapsed ? PF_ParamFlag_COLLAPSE_TWIRLY : 0);
  }
  struct Range {
    ParamIndex index;
    const char* name;
    double validMin, validMax;
  };
  const Range ranges[] = {
      {PARAM_TILE_SIZE, "Tile Size", 2.0, 2000.0},   {PARAM_FILLING_RATE, "Filling Rate", 0.0, 10.0},
      {PARAM_INNER, "Inner", 0.0, 100.0},            {PARAM_EDGES, "Edges", 3.0, 18.0},
      {PARAM_OPACITY, "Opacity", 0.0, 100.0},        {PARAM_STROKE_SIZE, "Stroke Size", 0.0, 30.0},
      {PARAM_STROKE_OPACITY, "Stroke Opacity", 0.0, 100.0},
      {PARAM_DROPSHADOW_DISTANCE, "Dropshadow Distance", 0.0, 2000.0},
      {PARAM_DROPSHADOW_BLUR, "Dropshadow Blur", 0.0, 50.0},
      {PARAM_DROPSHADOW_OPACITY, "Dropshadow Opacity", 0.0, 100.0},
  };
  for (const Range& r : ranges) {
    const auto& d = host.declaration(r.name);
    EXPECT_EQ(d.index, r.index);
    ASSERT_TRUE(d.validRange.has_value()) << r.name;
    EXPECT_EQ(d.validRange->first, r.validMin) << r.name;
    EXPECT_EQ(d.validRange->second, r.validMax) << r.name;
  }
  const auto& edges = host.declaration("Edges").def.u.sd;
  EXPECT_EQ(edges.slider_min, 3);
  EXPECT_EQ(edges.slider_max, 8);
  EXPECT_EQ(edges.default_value, 4);
  const auto& tile = host.declaration("Tile Size").def.u.fs_d;
  EXPECT_EQ(tile.slider_max, 100.0f);
  EXPECT_EQ(tile.precision, 2);
  EXPECT_EQ(tile.curve_tolerance, 0.05f);
  EXPECT_EQ(tile.value, 50.0);
  const auto& opacity = host.declaration("Opacity").def.u.fd;
  EXPECT_EQ(opacity.default_value, 100 << 16);
  EXPECT_EQ(opacity.display_flags, PF_ValueDisplayFlag_PERCENT);
  EXPECT_EQ(opacity.precision, 1);
  EXPECT_EQ(host.declaration("Shape").choices, "Circle|Polygon|Layer");
  EXPECT_EQ(host.declaration("Background").choices, "On Original|On Transparent");
  EXPECT_EQ(host.declaration("Offset").def.u.td.x_default, 50 << 16);
  EXPECT_EQ(host.declaration("Dropshadow Angle").def.u.ad.default_value, 135 << 16);
  const PF_Pixel red = host.declaration("Color").def.u.cd.default_value;
  EXPECT_EQ(toPixel8(red), (Pixel8{255, 255, 0, 0}));
  EXPECT_THROW(host.setValue(PARAM_EDGES, int32_t{2}), offline::HostError);
  EXPECT_THROW(host.setValue(PARAM_EDGES, int32_t{19}), offline::HostError);
  EXPECT_NO_THROW(host.setValue(PARAM_TILE_SIZE, 2.0));
  EXPECT_THROW(host.setValue(PARAM_TILE_SIZE, 1.99), offline::HostError);
  EXPECT_NO_THROW(host.setValue(PARAM_DROPSHADOW_DISTANCE, 0.0));
  expectNothingHeld();
}

TEST_F(ModuleTest, ParamsSetupStopsAtTheFirstRefusal) {
  host.failCall(HostOperation::AddParam, 9, 33);
  const auto result = host.paramsSetup();
  EXPECT_EQ(result.error, 33);
  EXPECT_EQ(host.callCount(HostOperation::AddParam), 9);
  EXPECT_EQ(host.declarations().size(), 8u);
  EXPECT_NE(result.out.num_params, 27);  // left as the host had it
  EXPECT_STREQ(result.out.return_msg, "");
  expectNothingHeld();
}

}  // namespace
}  // namespace quiltora::testing
