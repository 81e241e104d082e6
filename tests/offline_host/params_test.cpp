// Parameter declarations, value streams and what checkout_param delivers:
// linear interpolation with rounding for numbers, angles, points and colours,
// holds for popups, checkboxes and layers, point defaults in percent, the
// downsample scaling of points, range refusals, and the state snapshots.
#include <gtest/gtest.h>

#include "scripted_effect.h"

namespace quiltora::offline {
namespace {

using testing::declare;
using testing::inCommand;
using testing::scriptedEntry;

// A zeroed definition with only a type and a name. snprintf cuts a name longer than the field and
// always terminates it.
PF_ParamDef named(PF_ParamType type, const char* name) {
  PF_ParamDef d{};
  d.param_type = type;
  std::snprintf(d.name, sizeof d.name, "%s", name);
  return d;
}

// One control of every kind, at indices 1..9.
std::vector<PF_ParamDef> everyKind() {
  std::vector<PF_ParamDef> defs;
  PF_ParamDef d = named(PF_Param_SLIDER, "Edges");
  // The default and range tests read back a value of 4 and a valid range of 3 to 18.
  d.u.sd = PF_SliderDef{4, 3, 18, 3, 8, 4};
  defs.push_back(d);
  d = named(PF_Param_FIX_SLIDER, "Opacity");
  // The values are 16.16 fixed point, so 100 << 16 is 100.0. The range refusal reads back 0 to
  // 100.
  d.u.fd = PF_FixedSliderDef{100 << 16, 0, 100 << 16, 0, 100 << 16, 100 << 16, 1, PF_ValueDisplayFlag_PERCENT};
  defs.push_back(d);
  defs.push_back(testing::floatSlider("Tile Size", 2.0f, 2000.0f, 50.0f));
  d = named(PF_Param_ANGLE, "Angle");
  // 15 << 16 is 15 degrees. This angle declares no valid range, so only the fixed-point limits
  // bound it.
  d.u.ad = PF_AngleDef{15 << 16, 15 << 16, 0, 0};
  defs.push_back(d);
  d = named(PF_Param_POINT, "Offset");
  // The default 50, 25 is in percent of the layer, stored in 16.16. At a 200×100 layer it is
  // delivered as 100, 25 pixels.
  d.u.td = PF_PointDef{0, 0, 50 << 16, 25 << 16, 0};
  defs.push_back(d);
  d = named(PF_Param_COLOR, "Color");
  d.u.cd = PF_ColorDef{{255, 255, 0, 0}, {255, 255, 0, 0}};
  defs.push_back(d);
  d = named(PF_Param_POPUP, "Shape");
  // Three choices with value 1. The range test shows values counted 1 to 3.
  d.u.pd = PF_PopupDef{1, 3, 1, "Circle|Polygon|Layer"};
  defs.push_back(d);
  d = named(PF_Param_CHECKBOX, "Dropshadow On");
  d.u.bd = PF_CheckBoxDef{0, 0, ""};
  defs.push_back(d);
  d = named(PF_Param_LAYER, "Layer");
  // With no default layer, checkout delivers a null layer pointer.
  d.u.ld.default_layer = PF_LayerDefault_NONE;
  defs.push_back(d);
  return defs;
}

class Params : public ::testing::Test {
 protected:
  // Recording starts in the constructor, before SetUp declares the controls.
  Params() { host.recordCalls(true); }
  void SetUp() override {
    ASSERT_EQ(declare(host, everyKind()), PF_Err_NONE);
    // The layer size that point percents are converted against.
    host.setLayerSize(200, 100);
  }
  // The definition checkout_param delivers at a time (host time scale 24).
  PF_ParamDef checkout(int32_t index, int32_t time) {
    PF_ParamDef def{};
    inCommand(host, [&](PF_InData* in, PF_OutData*) {
      EXPECT_EQ(in->inter.checkout_param(in->effect_ref, index, time, 1, 24, &def), PF_Err_NONE);
      EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &def), PF_Err_NONE);
      return PF_Err_NONE;
    });
    return def;
  }
  OfflineHost host{scriptedEntry};
};

TEST_F(Params, DeclarationsAreCopied) {
  ASSERT_EQ(host.declarations().size(), 9u);
  EXPECT_EQ(host.declaration("Shape").choices, "Circle|Polygon|Layer");
  // Controls are numbered from 1 in the order declared, so Shape, the seventh, is 7.
  EXPECT_EQ(host.declaration("Shape").index, 7);
  EXPECT_EQ(host.declaration("Tile Size").validRange, std::make_pair(2.0, 2000.0));
  EXPECT_FALSE(host.declaration("Angle").validRange.has_value());
  EXPECT_STREQ(checkout(7, 0).u.pd.names, "Circle|Polygon|Layer");
  EXPECT_EQ(host.panel(3).name, "Tile Size");
  // A name no control has throws rather than returning a default.
  EXPECT_THROW(host.declaration("Nope"), HostError);
}

TEST_F(Params, DefaultsAreDeliveredWithPointsInPercentOfTheLayer) {
  EXPECT_EQ(checkout(1, 0).u.sd.value, 4);
  EXPECT_EQ(checkout(2, 0).u.fd.value, 100 << 16);
  EXPECT_EQ(checkout(3, 0).u.fs_d.value, 50.0);
  EXPECT_EQ(checkout(4, 0).u.ad.value, 15 << 16);
  const PF_ParamDef point = checkout(5, 0);
  EXPECT_EQ(point.u.td.x_value, 100 << 16);  // 50 % of 200
  EXPECT_EQ(point.u.td.y_value, 25 << 16);   // 25 % of 100
  // valueAt gives the point in layer pixels, not in the declared percent.
  EXPECT_EQ(std::get<PointValue>(host.valueAt(5, 0)), (PointValue{100, 25}));
  // A copy of the stream holds the point in the pixels it gives.
  EXPECT_EQ(host.stream(5).at(7), ParamValue(PointValue{100, 25}));
  EXPECT_EQ(checkout(7, 0).u.pd.value, 1);
  EXPECT_EQ(checkout(9, 0).u.ld.ld.data, nullptr);
}

TEST_F(Params, KeyframesInterpolateOrHoldByKind) {
  struct Case {
    int32_t index;
    ParamValue from, to;
    ParamValue at6;  // a quarter of the way from time 0 to time 24 ... at time 6
    ParamValue at18;
  };
  // Colour channels interpolate the same way: 0 to 255 gives 63.75 (64) at time 6, and alpha 10 to
  // 11 gives 10.25 (10) at time 6 and 10.75 (11) at time 18. Popups, checkboxes and layers hold
  // the earlier value until the next key.
  const Case cases[] = {
      {1, 3, 6, int32_t{4}, int32_t{5}},  // 3.75 -> 4, 5.25 -> 5
      {2, 0.0, 10.0, 2.5, 7.5},
      {3, 2.0, 3.0, 2.25, 2.75},
      {4, -90.0, 90.0, -45.0, 45.0},
      {5, PointValue{0, 10}, PointValue{40, 30}, PointValue{10, 15}, PointValue{30, 25}},
      {6, PF_Pixel{0, 0, 255, 10}, PF_Pixel{255, 100, 0, 11}, PF_Pixel{64, 25, 191, 10}, PF_Pixel{191, 75, 64, 11}},
      {7, 1, 3, int32_t{1}, int32_t{1}},
      {8, 0, 1, int32_t{0}, int32_t{0}},
      {9, LayerChoice{false}, LayerChoice{true}, LayerChoice{false}, LayerChoice{false}},
  };
  for (const Case& c : cases) {
    // The keys are given later-first. The values at -5 and 99 show that they are ordered by time
    // and that the end values hold outside the keyed span.
    host.setKeyframes(c.index, {Keyframe{24, c.to}, Keyframe{0, c.from}});
    // A copy of the stream, read apart from the host, gives what the host gives.
    const ValueStream copy = host.stream(c.index);
    for (const auto& [time, expected] : {std::pair{-5, c.from}, {6, c.at6}, {18, c.at18}, {24, c.to}, {99, c.to}}) {
      EXPECT_EQ(host.valueAt(c.index, time), expected) << c.index << " at " << time;
      EXPECT_EQ(copy.at(time), expected) << c.index << " at " << time << ", read from the copy";
    }
    // The copy keeps what the host held when it was made.
    host.setValue(c.index, c.to);
    EXPECT_EQ(copy.at(6), c.at6) << c.index;
    // Restoring the keys from the copy matters later: the checkouts of controls 1 and 7 at the end
    // of this test read these keyframes back.
    host.setKeyframes(c.index, copy.keys);
  }
  // Only controls 1 to 9 exist.
  EXPECT_THROW(host.stream(99), HostError);
  // A true half rounds up however the weights fall in floating point (as
  // 0 + 45 * 0.7 it would be 31.499999999999996).
  host.setKeyframes(6, {Keyframe{0, PF_Pixel{255, 0, 0, 0}}, Keyframe{10, PF_Pixel{255, 45, 0, 0}}});
  // Time 7 is 0.7 of the way, and 45 × 0.7 = 31.5 rounds up to 32.
  EXPECT_EQ(std::get<PF_Pixel>(host.valueAt(6, 7)).red, 32);
  // Fixed results round to the nearest 1/65536; the delivered definitions carry them.
  host.setKeyframes(2, {Keyframe{0, 0.0}, Keyframe{3, 1.0}});
  EXPECT_EQ(checkout(2, 1).u.fd.value, 21845);  // 65536 / 3 = 21845.33
  EXPECT_EQ(checkout(2, 2).u.fd.value, 43691);  // 43690.67
  // The slider's restored keys 3 to 6 give 3.75 at time 6, delivered as 4.
  EXPECT_EQ(checkout(1, 6).u.sd.value, 4);
  EXPECT_EQ(checkout(7, 23).u.pd.value, 1);
  // The popup holds 1 through time 23 and takes 3 only at the key at 24.
  EXPECT_EQ(checkout(7, 24).u.pd.value, 3);
}

TEST_F(Params, CheckoutConvertsTheEffectsTimeScale) {
  host.setKeyframes(3, {Keyframe{0, 2.0}, Keyframe{24, 26.0}});
  PF_ParamDef def{};
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    // Time 60 at a scale of 240 is 0.25 s, which is 6 host units. Interpolating 2 to 26 over 24
    // units gives 2 + 24 × 6 / 24 = 8.
    in->inter.checkout_param(in->effect_ref, 3, 60, 1, 240, &def);  // 60/240 s = 6 host units
    in->inter.checkin_param(in->effect_ref, &def);
    return PF_Err_NONE;
  });
  EXPECT_EQ(def.u.fs_d.value, 8.0);
  // A time scale of 0 is refused rather than divided by.
  PF_Err refused = PF_Err_NONE;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    PF_ParamDef none{};
    refused = in->inter.checkout_param(in->effect_ref, 3, 60, 1, 0, &none);
    return PF_Err_NONE;
  });
  EXPECT_EQ(refused, PF_Err_BAD_CALLBACK_PARAM);
}

TEST_F(Params, OutOfRangeValuesAreRefusedWithTheRange) {
  struct Case {
    int32_t index;
    ParamValue value;
    const char* message;
  };
  const Case cases[] = {
      {3, 1.0, "Tile Size must be between 2 and 2000 (got 1)"},
      {1, 19, "Edges must be between 3 and 18 (got 19)"},
      {2, 100.5, "Opacity must be between 0 and 100 (got 100.5)"},
      {7, 4, "Shape must be between 1 and 3 (got 4)"},
      {7, 0, "Shape must be between 1 and 3 (got 0)"},
      {8, 2, "Dropshadow On must be between 0 and 1 (got 2)"},
      {1, 3.5, "Edges takes a whole number, not a number"},
      {5, 3, "Offset takes a point, not a whole number"},
      // Beyond what 16.16 fixed point holds: refused, not saturated.
      {4, 40000.0, "Angle must be at least -32768 and below 32768, the host's fixed-point range (got 40000)"},
      {5, PointValue{10, 32768}, "Offset must be at least -32768 and below 32768, the host's fixed-point range (got 32768)"},
      {5, PointValue{-32768.001, 0}, "Offset must be at least -32768 and below 32768, the host's fixed-point range (got -32768.001)"},
      // Rounds up to 32768 in 16.16.
      {4, 32767.999995, "Angle must be at least -32768 and below 32768, the host's fixed-point range (got 32767.99999)"},
  };
  // Each value must be refused with exactly its message, both as a single value and as a keyframe.
  for (const Case& c : cases) {
    try {
      host.setValue(c.index, c.value);
      ADD_FAILURE() << c.message;
    } catch (const HostError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_THROW(host.setKeyframes(c.index, {Keyframe{0, c.value}}), HostError);
  }
  EXPECT_NO_THROW(host.setValue(4, 1234.0));  // angles without a range take what fixed point holds
  // The lowest value 16.16 holds is the one the message names.
  EXPECT_NO_THROW(host.setValue(5, PointValue{-32768, -32768}));
  EXPECT_EQ(host.valueAt(5, 0), ParamValue(PointValue{-32768, -32768}));
  EXPECT_NO_THROW(host.setValue(4, -32768.0));
  EXPECT_NO_THROW(host.setValue(3, 2));       // a whole number for a floating slider
  EXPECT_EQ(host.valueAt(3, 0), ParamValue{2.0});
  // Two keyframes at the same time are refused.
  EXPECT_THROW(host.setKeyframes(1, {Keyframe{0, 4}, Keyframe{0, 5}}), HostError);
  // Control 10 does not exist among the 9 declared.
  EXPECT_THROW(host.setValue(10, 1), HostError);
}

TEST_F(Params, StateSnapshotsReportExactlyWhatChanged) {
  PF_State state{};
  auto changed = [&](PF_ParamIndex index, const PF_State* s) {
    // The result starts at 2, neither true nor false, so a call that never writes it does not pass
    // as 0 or 1.
    PF_Boolean result = 2;
    inCommand(host, [&](PF_InData* in, PF_OutData*) {
      auto* utils = testing::acquire<PF_ParamUtilsSuite1>(in, PF_PARAM_UTILS_SUITE, 1);
      EXPECT_EQ(utils->PF_HasParamChanged(in->effect_ref, s, index, &result), PF_Err_NONE);
      in->pica_basicP->ReleaseSuite(PF_PARAM_UTILS_SUITE, 1);
      return PF_Err_NONE;
    });
    return result;
  };
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* utils = testing::acquire<PF_ParamUtilsSuite1>(in, PF_PARAM_UTILS_SUITE, 1);
    EXPECT_EQ(utils->PF_GetCurrentState(in->effect_ref, &state), PF_Err_NONE);
    in->pica_basicP->ReleaseSuite(PF_PARAM_UTILS_SUITE, 1);
    return PF_Err_NONE;
  });
  // Straight after the snapshot, nothing has changed.
  EXPECT_EQ(changed(PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE, &state), 0);
  host.setValue(3, 60.0);
  EXPECT_EQ(changed(PF_ParamIndex_CHECK_ALL_HONOR_EXCLUDE, &state), 1);
  EXPECT_EQ(changed(3, &state), 1);
  EXPECT_EQ(changed(2, &state), 0);
  // Changes are judged by value: returning to the snapshot's value counts as unchanged.
  host.setValue(3, 50.0);  // back to the snapshot's value
  EXPECT_EQ(changed(PF_ParamIndex_CHECK_ALL, &state), 0);
  host.setValue(9, LayerChoice{true});
  EXPECT_EQ(changed(PF_ParamIndex_CHECK_ALL, &state), 1);
  // The layer change is ignored once layer controls are excluded.
  EXPECT_EQ(changed(PF_ParamIndex_CHECK_ALL_EXCEPT_LAYER_PARAMS, &state), 0);
  // A state the host never handed out is reported as changed.
  const PF_State foreign{{1, 2, 3, 4}};
  EXPECT_EQ(changed(PF_ParamIndex_CHECK_ALL, &foreign), 1);
}

TEST_F(Params, PanelUpdatesAndCheckinMisuse) {
  std::vector<PF_Err> results;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    auto* utils = testing::acquire<PF_ParamUtilsSuite1>(in, PF_PARAM_UTILS_SUITE, 1);
    PF_ParamDef def = named(PF_Param_CHECKBOX, "Shadow");
    def.ui_flags = PF_PUI_DISABLED;
    // Control 8 is a checkbox and the update succeeds. Control 10 does not exist, and control 7 is
    // a popup given a checkbox definition.
    results.push_back(utils->PF_UpdateParamUI(in->effect_ref, 8, &def));
    results.push_back(utils->PF_UpdateParamUI(in->effect_ref, 10, &def));
    results.push_back(utils->PF_UpdateParamUI(in->effect_ref, 7, &def));  // declared as a popup
    PF_ParamDef never{};
    // Checking in a definition that was never checked out is refused.
    results.push_back(in->inter.checkin_param(in->effect_ref, &never));
    PF_ParamDef held{};
    // This checkout succeeds but is never checked in, so it shows up among the outstanding
    // holdings.
    results.push_back(in->inter.checkout_param(in->effect_ref, 2, 0, 1, 24, &held));
    in->pica_basicP->ReleaseSuite(PF_PARAM_UTILS_SUITE, 1);
    return PF_Err_NONE;
  });
  EXPECT_EQ(results, (std::vector<PF_Err>{0, PF_Err_INVALID_INDEX, PF_Err_BAD_CALLBACK_PARAM, PF_Err_BAD_CALLBACK_PARAM, 0}));
  EXPECT_EQ(host.panel(8).name, "Shadow");
  EXPECT_EQ(host.panel(8).uiFlags, PF_PUI_DISABLED);
  const Holdings h = host.outstanding();
  EXPECT_EQ(h.params, std::vector<std::string>{"checked-out parameter 2"});
  EXPECT_EQ(h.misuses.size(), 2u) << h.describe();
}

TEST_F(Params, AddParamRefusalsAndInjectedFailure) {
  OfflineHost other{scriptedEntry};
  other.recordCalls(true);
  // The third add_param call fails with out of memory. declare stops there, so only the first two
  // controls are kept, and the failed call is the last one logged.
  other.failCall(HostOperation::AddParam, 3, PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(declare(other, everyKind()), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(other.declarations().size(), 2u);
  EXPECT_EQ(other.callLog().back(), "add_param 3");
  // Outside parameter set-up the host refuses new controls.
  PF_Err late = 0;
  inCommand(host, [&](PF_InData* in, PF_OutData*) {
    PF_ParamDef d = named(PF_Param_SLIDER, "Late");
    // Declarations are accepted only during parameter set-up, so this add_param inside another
    // command is refused.
    late = in->inter.add_param(in->effect_ref, -1, &d);
    return PF_Err_NONE;
  });
  EXPECT_EQ(late, PF_Err_BAD_CALLBACK_PARAM);
}

}  // namespace
}  // namespace quiltora::offline
