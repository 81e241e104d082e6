// The entry point's commands: About, set-up and set-down, the generic
// command, selectors it ignores, and the declaration of the controls.
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "module_fixture.h"
#include "shell/param_set.h"

namespace quiltora::testing {
namespace {

using offline::HostOperation;

// The About text is written into return_msg through the ANSI suite, which is taken and given back
// exactly once; expectNothingHeld then confirms no suite or handle is left out with the host.
TEST_F(ModuleTest, AboutShowsNameVersionAndDescription) {
  const auto result = host.about();
  EXPECT_EQ(result.error, 0);
  EXPECT_STREQ(result.out.return_msg, "Quiltora, v1.0\rImagination!");
  EXPECT_EQ(logCount("AcquireSuite PF ANSI Suite 1"), 1u);
  EXPECT_EQ(logCount("ReleaseSuite PF ANSI Suite 1"), 1u);
  expectNothingHeld();
}

// The flag words are compared whole, so adding or dropping any capability bit changes these
// constants. The global data handle holds exactly one int32_t, and the module registers with AEGP
// once, under the name "Error!".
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
  // A host may have set bits before global set-up; setting them here lets the test check that the
  // module ORs its own bits in rather than assigning over them.
  if (cmd == PF_Cmd_GLOBAL_SETUP) {
    out->out_flags |= 0x1;
    out->out_flags2 |= 0x2;
  }
  // After the host's bits are set, control goes to the real module, so only the starting flag
  // words differ from the ModuleTest run.
  return loadedModule().entryPoint()(cmd, in, out, params, output, extra);
}

// Expected words are the plain OR: 0x6000040 | 0x1 = 0x6000041 and 0x1400 | 0x2 = 0x1402. Anything
// else means the module cleared the host's bits.
TEST(GlobalSetup, KeepsTheHostsOwnFlags) {
  OfflineHost host(&withHostFlags);
  host.recordCalls(true);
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
  // 516 is the code for a suite the host refuses, the same as PF_Err_BAD_CALLBACK_PARAM in the
  // suite tests. A refused registration passes the host's own code (77) through unchanged. The
  // count argument picks which call fails, counting from one.
  const Case cases[] = {
      {"no handle suite", [](OfflineHost& h) { h.makeSuiteUnavailable("PF Handle Suite", 1); }, 516},
      {"no handle", [](OfflineHost& h) { h.failHandleAllocation(1); }, 512},
      {"registration refused", [](OfflineHost& h) { h.failCall(HostOperation::RegisterWithAEGP, 1, 77); }, 77},
      {"no utility suite", [](OfflineHost& h) { h.makeSuiteUnavailable("AEGP Utility Suite", 7); }, 516},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own host so an injected fault cannot leak into the next case.
    OfflineHost fresh(loadedModule());
    fresh.recordCalls(true);
    c.fault(fresh);
    const auto result = fresh.globalSetup();
    EXPECT_EQ(result.error, c.error);
    // The version and capability words are set before anything can fail.
    EXPECT_EQ(result.out.my_version, 0x80601u);
    EXPECT_EQ(result.out.out_flags, 0x6000040);
    EXPECT_EQ(result.out.out_flags2, 0x1400);
    // Global data stays null on failure: a handle allocated before the fault is disposed rather
    // than handed to the host.
    EXPECT_EQ(fresh.globalData(), nullptr);
    // Failures during global set-up put no text in return_msg; only the error code reports them.
    EXPECT_STREQ(result.out.return_msg, "");
    // A handle made before the failure is given back.
    const offline::Holdings held = fresh.outstanding();
    EXPECT_TRUE(held.empty()) << held.describe();
  }
}

// Sequence data is a single zero byte, and re-setup replaces it with a new zero byte rather than
// keeping the old block.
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
  // The old handle is disposed exactly once and is never read, so nothing from the earlier block
  // carries over.
  EXPECT_EQ(logCount("host_dispose_handle 1"), 1u);  // the old block, unread
  EXPECT_EQ(host.handleBytes(host.sequenceData()), std::vector<uint8_t>{0});
  expectNothingHeld();

  ASSERT_EQ(host.sequenceSetdown().error, 0);
  expectNothingHeld();
}

TEST_F(ModuleTest, SequenceSetupWithoutMemoryFails) {
  // Fails the first handle allocation, the one sequence set-up makes for its byte, so set-up must
  // return out of memory and hold nothing.
  host.failHandleAllocation(1);
  EXPECT_EQ(host.sequenceSetup().error, PF_Err_OUT_OF_MEMORY);
  expectNothingHeld();
}

TEST_F(ModuleTest, ResetupThatCannotMakeItsBlockLeavesNoDisposedHandleBehind) {
  host.start();
  // callCount + 1 fails the very next allocation, which is the new block made after the old one
  // has already been disposed.
  host.failHandleAllocation(host.callCount(HostOperation::NewHandle) + 1);
  const offline::CommandResult result = host.sequenceResetup();
  EXPECT_EQ(result.error, PF_Err_OUT_OF_MEMORY);
  // The old block is gone; the host must not be told it still holds it.
  EXPECT_EQ(result.out.sequence_data, nullptr);
  expectNothingHeld();
}

TEST_F(ModuleTest, SequenceBlockIsGivenBackWhenTheHandleSuiteIsRefused) {
  // Set-down and re-setup both dispose of the instance's block; without the
  // handle suite the host's own dispose callback takes it, and the refusal is
  // still the result.
  struct Case {
    const char* name;
    offline::CommandResult (OfflineHost::*command)();
  };
  // A pointer to member lets both commands run through one body, since both dispose of the
  // instance's block.
  const Case cases[] = {{"set-down", &OfflineHost::sequenceSetdown}, {"re-setup", &OfflineHost::sequenceResetup}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineHost h(loadedModule());
    h.recordCalls(true);
    h.start();
    ASSERT_NE(h.sequenceData(), nullptr);
    // The handle suite is refused only after start(), so set-up succeeded and a block exists to be
    // given back.
    h.makeSuiteUnavailable("PF Handle Suite", 1);
    const offline::CommandResult result = (h.*c.command)();
    EXPECT_EQ(result.error, PF_Err_BAD_CALLBACK_PARAM);
    const offline::Holdings held = h.outstanding();
    // Even with the refusal returned as the error, the block must not stay outstanding.
    EXPECT_TRUE(held.empty()) << held.describe();
  }
}

TEST_F(ModuleTest, SetdownWithoutSequenceDataCallsNothing) {
  host.clearCallLog();
  // With no sequence data present, set-down returns 0 and makes no host call at all.
  EXPECT_EQ(host.sequenceSetdown().error, 0);
  EXPECT_TRUE(host.callLog().empty());
}

TEST_F(ModuleTest, IgnoredSelectorsChangeNothing) {
  // These selector values get no handling. Each must return 0 without touching out_data or calling
  // the host.
  for (int32_t selector : {3, 7, 11, 99}) {
    SCOPED_TRACE(selector);
    PF_OutData out;
    // Filling out_data with 0xAB makes any write, even a zero, show up in the memcmp below.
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
  // The percent signs must come back literally, so the text is copied and never used as a format
  // string.
  const auto percent = host.completelyGeneral("100% %s %d done");
  EXPECT_EQ(percent.error, 0);
  EXPECT_STREQ(percent.out.return_msg, "100% %s %d done");
  EXPECT_EQ(percent.out.out_flags, 0);

  // Longer than return_msg: cut to fit, terminated, nothing overwritten.
  const std::string longText(1000, 'q');
  const auto cut = host.completelyGeneral(longText.c_str());
  EXPECT_EQ(cut.error, 0);
  // The result is cut to PF_RETURN_MSG_SIZE - 1 characters so the terminator still fits inside
  // return_msg.
  EXPECT_EQ(std::string(cut.out.return_msg), longText.substr(0, PF_RETURN_MSG_SIZE - 1));
  expectNothingHeld();
}

TEST_F(ModuleTest, ParamsSetupDeclaresTheControls) {
  ASSERT_EQ(host.globalSetup().error, 0);
  const auto result = host.paramsSetup();
  ASSERT_EQ(result.error, 0);
  // num_params is 27 while there are 26 declarations: index 0 is the input layer, and the controls
  // take indices 1 to 26.
  EXPECT_EQ(result.out.num_params, 27);
  // Names and types as the panel shows them, written out here rather than
  // taken from the module's own table.
  const std::pair<const char*, PF_ParamType> controls[] = {
      {"Offset", PF_Param_POINT},          {"Tile Size", PF_Param_FLOAT_SLIDER},
      {"Filling Rate", PF_Param_FLOAT_SLIDER}, {"Angle", PF_Param_ANGLE},
      {"Shape", PF_Param_POPUP},           {"Layer", PF_Param_LAYER},
      {"Color", PF_Param_COLOR},           {"Inner", PF_Param_FIX_SLIDER},
      {"Edges", PF_Param_SLIDER},          {"Phase", PF_Param_ANGLE},
      {"Depend on Angle", PF_Param_CHECKBOX}, {"Opacity", PF_Param_FIX_SLIDER},
      {"Background", PF_Param_POPUP},      {"--Stroke--", PF_Param_GROUP_START},
      {"Stroke Color", PF_Param_COLOR},    {"Stroke Size", PF_Param_SLIDER},
      {"Stroke Opacity", PF_Param_FIX_SLIDER}, {"", PF_Param_GROUP_END},
      {"--Dropshadow--", PF_Param_GROUP_START}, {"Dropshadow On", PF_Param_CHECKBOX},
      {"Dropshadow Color", PF_Param_COLOR}, {"Dropshadow Angle", PF_Param_ANGLE},
      {"Dropshadow Distance", PF_Param_FLOAT_SLIDER}, {"Dropshadow Blur", PF_Param_SLIDER},
      {"Dropshadow Opacity", PF_Param_FIX_SLIDER}, {"", PF_Param_GROUP_END},
  };
  const auto& decls = host.declarations();
  ASSERT_EQ(decls.size(), std::size(controls));
  // Each control's id equals its 1-based index, so reordering controls changes the ids.
  for (int32_t i = 1; i <= 26; ++i) {
    const auto& d = decls[size_t(i - 1)];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.def.id, i);
    EXPECT_EQ(d.name, controls[i - 1].first);
    EXPECT_EQ(d.def.param_type, controls[i - 1].second);
    EXPECT_EQ(d.def.ui_flags, 0);
    // Only the Dropshadow controls after Dropshadow On, from its Color to its Opacity, carry the
    // collapse flag. Dropshadow On itself does not.
    const bool collapsed = i >= PARAM_DROPSHADOW_COLOR && i <= PARAM_DROPSHADOW_OPACITY;
    EXPECT_EQ(d.def.flags, collapsed ? PF_ParamFlag_COLLAPSE_TWIRLY : 0);
  }

  // Every setting of every kind; the current value always equals the default.
  struct FloatSlider {
    const char* name;
    float validMin, validMax, sliderMin, sliderMax, byDefault;
  };
  for (const FloatSlider& f : {FloatSlider{"Tile Size", 2, 2000, 2, 100, 50}, FloatSlider{"Filling Rate", 0, 10, 0, 2, 1},
                               FloatSlider{"Dropshadow Distance", 0, 2000, 0, 50, 3}}) {
    SCOPED_TRACE(f.name);
    const PF_FloatSliderDef& d = host.declaration(f.name).def.u.fs_d;
    EXPECT_EQ(d.valid_min, f.validMin);
    EXPECT_EQ(d.valid_max, f.validMax);
    EXPECT_EQ(d.slider_min, f.sliderMin);
    EXPECT_EQ(d.slider_max, f.sliderMax);
    EXPECT_EQ(d.default_value, f.byDefault);
    // value is a double and is compared against the float default widened to double.
    EXPECT_EQ(d.value, double(f.byDefault));
    EXPECT_EQ(d.precision, 2);
    EXPECT_EQ(d.display_flags, 0);
    EXPECT_EQ(d.curve_tolerance, 0.05f);
  }
  struct FixedSlider {
    const char* name;
    int32_t byDefault;  // percent
  };
  for (const FixedSlider& f : {FixedSlider{"Inner", 0}, FixedSlider{"Opacity", 100}, FixedSlider{"Stroke Opacity", 100},
                               FixedSlider{"Dropshadow Opacity", 100}}) {
    SCOPED_TRACE(f.name);
    const PF_FixedSliderDef& d = host.declaration(f.name).def.u.fd;
    EXPECT_EQ(d.valid_min, 0);
    // Fixed sliders use 16.16 values: 100 percent is 100 << 16 = 0x640000.
    EXPECT_EQ(d.valid_max, 0x640000);
    EXPECT_EQ(d.slider_min, 0);
    EXPECT_EQ(d.slider_max, 0x640000);
    // A default of 100 percent gives 100 << 16 = 6553600, the same as valid_max.
    EXPECT_EQ(d.default_value, f.byDefault << 16);
    EXPECT_EQ(d.value, f.byDefault << 16);
    EXPECT_EQ(d.precision, 1);
    EXPECT_EQ(d.display_flags, PF_ValueDisplayFlag_PERCENT);
  }
  struct Slider {
    const char* name;
    int32_t validMin, validMax, sliderMin, sliderMax, byDefault;
  };
  for (const Slider& sl : {Slider{"Edges", 3, 18, 3, 8, 4}, Slider{"Stroke Size", 0, 30, 0, 5, 0},
                           Slider{"Dropshadow Blur", 0, 50, 0, 10, 0}}) {
    SCOPED_TRACE(sl.name);
    const PF_SliderDef& d = host.declaration(sl.name).def.u.sd;
    EXPECT_EQ(d.valid_min, sl.validMin);
    EXPECT_EQ(d.valid_max, sl.validMax);
    EXPECT_EQ(d.slider_min, sl.sliderMin);
    EXPECT_EQ(d.slider_max, sl.sliderMax);
    EXPECT_EQ(d.default_value, sl.byDefault);
    EXPECT_EQ(d.value, sl.byDefault);
  }
  for (const auto& [name, degrees] : {std::pair{"Angle", 15}, std::pair{"Phase", 0}, std::pair{"Dropshadow Angle", 135}}) {
    const PF_AngleDef& d = host.declaration(name).def.u.ad;
    // Angles are 16.16 degrees: 135 gives 135 << 16 = 8847360.
    EXPECT_EQ(d.default_value, degrees << 16) << name;
    EXPECT_EQ(d.value, degrees << 16) << name;
    EXPECT_EQ(d.valid_min, 0) << name;  // no valid range
    EXPECT_EQ(d.valid_max, 0) << name;
  }
  // Pixel8 is alpha, red, green, blue (see toPixel8), so Color is opaque red and Dropshadow Color
  // is opaque black.
  for (const auto& [name, colour] : {std::pair{"Color", Pixel8{255, 255, 0, 0}}, std::pair{"Stroke Color", Pixel8{255, 255, 255, 255}},
                                     std::pair{"Dropshadow Color", Pixel8{255, 0, 0, 0}}}) {
    const PF_ColorDef& d = host.declaration(name).def.u.cd;
    EXPECT_EQ(toPixel8(d.default_value), colour) << name;
    EXPECT_EQ(toPixel8(d.value), colour) << name;
  }
  for (const auto& [name, choices, count] : {std::tuple{"Shape", "Circle|Polygon|Layer", 3},
                                             std::tuple{"Background", "On Original|On Transparent", 2}}) {
    const auto& decl = host.declaration(name);
    // Popup choices are one string split by '|'. The default of 1 is the first choice, so choices
    // are counted from one.
    EXPECT_EQ(decl.choices, choices);
    EXPECT_EQ(decl.def.u.pd.num_choices, count) << name;
    EXPECT_EQ(decl.def.u.pd.default_value, 1) << name;
    EXPECT_EQ(decl.def.u.pd.value, 1) << name;
  }
  for (const char* name : {"Depend on Angle", "Dropshadow On"}) {
    const auto& decl = host.declaration(name);
    EXPECT_EQ(decl.def.u.bd.default_value, 0) << name;
    EXPECT_EQ(decl.def.u.bd.value, 0) << name;
    // Checkboxes carry an empty label, so nothing is drawn beside the box.
    EXPECT_EQ(decl.choices, "") << name << ": no label beside the box";
  }
  const PF_PointDef& offset = host.declaration("Offset").def.u.td;
  // The point defaults are fixed-point 50 << 16, with no bound restriction.
  EXPECT_EQ(offset.x_default, 0x320000);
  EXPECT_EQ(offset.y_default, 0x320000);
  EXPECT_EQ(offset.x_value, 0x320000);
  EXPECT_EQ(offset.y_value, 0x320000);
  EXPECT_EQ(offset.restrict_bounds, 0);
  EXPECT_EQ(host.declaration("Layer").def.u.ld.default_layer, PF_LayerDefault_NONE);

  // The host keeps values inside the declared valid ranges.
  EXPECT_THROW(host.setValue(PARAM_EDGES, int32_t{2}), offline::HostError);
  EXPECT_THROW(host.setValue(PARAM_EDGES, int32_t{19}), offline::HostError);
  EXPECT_NO_THROW(host.setValue(PARAM_TILE_SIZE, 2.0));
  EXPECT_THROW(host.setValue(PARAM_TILE_SIZE, 1.99), offline::HostError);
  EXPECT_NO_THROW(host.setValue(PARAM_DROPSHADOW_DISTANCE, 0.0));
  expectNothingHeld();
}

TEST_F(ModuleTest, ParamsSetupStopsAtTheFirstRefusal) {
  // The ninth AddParam call fails with 33. The module must stop there, leaving eight declarations,
  // and return 33 unchanged.
  host.failCall(HostOperation::AddParam, 9, 33);
  const auto result = host.paramsSetup();
  EXPECT_EQ(result.error, 33);
  EXPECT_EQ(host.callCount(HostOperation::AddParam), 9);
  EXPECT_EQ(host.declarations().size(), 8u);
  // num_params is set only once every control is declared, so a partial set-up leaves the host's
  // value alone.
  EXPECT_NE(result.out.num_params, 27);  // left as the host had it
  EXPECT_STREQ(result.out.return_msg, "");
  expectNothingHeld();
}

}  // namespace
}  // namespace quiltora::testing
