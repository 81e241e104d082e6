// The module's reads of its controls (host/frame_params.h), the one mapping
// from controls to a frame's settings that the module, the command's progress
// estimate and the direct renders of these tests share: each control reaches
// its own field, in its kind's representation, and nothing else; the reads
// match what the module declares; a module laid out otherwise gets defaults.
#include <set>
#include <tuple>

#include "host/frame_params.h"
#include "module_fixture.h"

namespace quiltora::testing {
namespace {

auto fields(const RenderParamValues& v) {
  return std::tie(v.offsetX, v.offsetY, v.color, v.tileSize, v.angle, v.fillingRate, v.shape, v.edges, v.phase,
                  v.dependOnAngle, v.inner, v.opacity, v.background, v.strokeColor, v.strokeSize, v.strokeOpacity,
                  v.dropshadowOn, v.dropshadowColor, v.dropshadowAngle, v.dropshadowDistance, v.dropshadowBlur,
                  v.dropshadowOpacity);
}

TEST_F(ModuleTest, TheReadsAreTheDeclaredControlsOfTheirKind) {
  start();
  std::set<PF_ParamIndex> seen;
  for (const FrameParamRead& read : frameParamReads()) {
    SCOPED_TRACE(read.index);
    EXPECT_TRUE(seen.insert(read.index).second) << "read twice";
    ASSERT_GE(read.index, 1);
    ASSERT_LE(size_t(read.index), host.declarations().size());
    EXPECT_EQ(host.declarations()[size_t(read.index - 1)].def.param_type, read.type);
  }
  // Every control with a value but the Layer (fetched by the render call).
  for (const offline::ParamDeclaration& d : host.declarations()) {
    const PF_ParamType t = d.def.param_type;
    if (t != PF_Param_LAYER && t != PF_Param_GROUP_START && t != PF_Param_GROUP_END) {
      EXPECT_TRUE(seen.count(d.index)) << d.name << " is never read";
    }
  }
}

TEST_F(ModuleTest, EachControlReachesItsOwnSetting) {
  start();
  host.setLayerSize(200, 100);
  struct Case {
    ParamIndex index;
    offline::ParamValue value;
    int32_t downsample;
    void (*expect)(RenderParamValues& v);
  };
  const PF_Pixel teal{200, 10, 120, 130};
  const Case cases[] = {
      {PARAM_OFFSET, offline::PointValue{12.5, 7.25}, 1, [](RenderParamValues& v) {
         v.offsetX = toFixed(12.5);
         v.offsetY = toFixed(7.25);
       }},
      // Points come in pixels of the image handed over.
      {PARAM_OFFSET, offline::PointValue{12.5, 7.25}, 2, [](RenderParamValues& v) {
         v.offsetX = toFixed(6.25);
         v.offsetY = toFixed(3.625);
       }},
      {PARAM_COLOR, teal, 1, [](RenderParamValues& v) { v.color = Pixel8{200, 10, 120, 130}; }},
      {PARAM_TILE_SIZE, 77.5, 1, [](RenderParamValues& v) { v.tileSize = 77.5; }},
      {PARAM_ANGLE, 33.25, 1, [](RenderParamValues& v) { v.angle = toFixed(33.25); }},
      {PARAM_FILLING_RATE, 1.3, 1, [](RenderParamValues& v) { v.fillingRate = 1.3; }},
      {PARAM_SHAPE, int32_t{2}, 1, [](RenderParamValues& v) { v.shape = SHAPE_POLYGON; }},
      {PARAM_EDGES, int32_t{7}, 1, [](RenderParamValues& v) { v.edges = 7; }},
      {PARAM_PHASE, 12.5, 1, [](RenderParamValues& v) { v.phase = toFixed(12.5); }},
      {PARAM_DEPEND_ON_ANGLE, int32_t{1}, 1, [](RenderParamValues& v) { v.dependOnAngle = 1; }},
      {PARAM_INNER, 40.5, 1, [](RenderParamValues& v) { v.inner = toFixed(40.5); }},
      {PARAM_OPACITY, 60.0, 1, [](RenderParamValues& v) { v.opacity = toFixed(60.0); }},
      {PARAM_BACKGROUND, int32_t{2}, 1, [](RenderParamValues& v) { v.background = BACKGROUND_ON_TRANSPARENT; }},
      {PARAM_STROKE_COLOR, teal, 1, [](RenderParamValues& v) { v.strokeColor = Pixel8{200, 10, 120, 130}; }},
      {PARAM_STROKE_SIZE, int32_t{5}, 1, [](RenderParamValues& v) { v.strokeSize = 5; }},
      {PARAM_STROKE_OPACITY, 30.0, 1, [](RenderParamValues& v) { v.strokeOpacity = toFixed(30.0); }},
      {PARAM_DROPSHADOW_ON, int32_t{1}, 1, [](RenderParamValues& v) { v.dropshadowOn = 1; }},
      {PARAM_DROPSHADOW_COLOR, teal, 1, [](RenderParamValues& v) { v.dropshadowColor = Pixel8{200, 10, 120, 130}; }},
      {PARAM_DROPSHADOW_ANGLE, 200.0, 1, [](RenderParamValues& v) { v.dropshadowAngle = toFixed(200.0); }},
      {PARAM_DROPSHADOW_DISTANCE, 8.5, 1, [](RenderParamValues& v) { v.dropshadowDistance = 8.5; }},
      {PARAM_DROPSHADOW_BLUR, int32_t{4}, 1, [](RenderParamValues& v) { v.dropshadowBlur = 4; }},
      {PARAM_DROPSHADOW_OPACITY, 70.0, 1, [](RenderParamValues& v) { v.dropshadowOpacity = toFixed(70.0); }},
  };
  std::set<PF_ParamIndex> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(host.declarations()[size_t(c.index - 1)].name);
    OfflineHost fresh(loadedModule());
    fresh.start();
    fresh.setLayerSize(200, 100);
    RenderParamValues expected = cli::frameParamValues(fresh, 0, c.downsample);
    // The layer's centre, as the host delivers the Offset's default.
    EXPECT_EQ(expected.offsetX, toFixed(100.0 / c.downsample));
    c.expect(expected);
    fresh.setValue(c.index, c.value);
    EXPECT_TRUE(fields(cli::frameParamValues(fresh, 0, c.downsample)) == fields(expected));
    covered.insert(c.index);
  }
  EXPECT_EQ(covered.size(), frameParamReads().size());
}

// A module whose controls stand elsewhere or are of other kinds: only a
// control of the read's kind at the read's index is read.
PF_Err foreignEntry(PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) {
  if (cmd != PF_Cmd_PARAMS_SETUP) return PF_Err_NONE;
  PF_ParamDef defs[3]{};
  defs[0].param_type = PF_Param_FLOAT_SLIDER;  // where the Offset point stands
  defs[1].param_type = PF_Param_SLIDER;        // where Tile Size, a floating slider, stands
  defs[2].param_type = PF_Param_FLOAT_SLIDER;  // Filling Rate's index and kind
  defs[0].u.fs_d = PF_FloatSliderDef{3.0, 0, 10, 0, 10, 3, 1, 0, 0};
  defs[1].u.sd = PF_SliderDef{9, 0, 100, 0, 100, 9};
  defs[2].u.fs_d = PF_FloatSliderDef{1.0, 0, 10, 0, 10, 1, 1, 0, 0};
  for (PF_ParamDef& d : defs)
    if (const PF_Err e = in->inter.add_param(in->effect_ref, -1, &d)) return e;
  return PF_Err_NONE;
}

TEST(FrameParams, AForeignModuleKeepsTheDefaultsOfWhatItLacks) {
  OfflineHost host(&foreignEntry);
  ASSERT_EQ(host.paramsSetup().error, PF_Err_NONE);
  host.setValue(1, 5.5);
  host.setValue(2, int32_t{70});
  host.setValue(3, 2.25);
  RenderParamValues expected;
  expected.fillingRate = 2.25;
  EXPECT_TRUE(fields(cli::frameParamValues(host, 0, 1)) == fields(expected));
}

}  // namespace
}  // namespace quiltora::testing
