// The engine's default values (RenderParamValues) are the ones the module
// declares: a frame rendered before any control is touched is the frame the
// engine renders with its defaults.
#include "module_fixture.h"

namespace quiltora::testing {
namespace {

TEST_F(ModuleTest, EngineDefaultsAreTheDeclaredDefaults) {
  start();
  const RenderParamValues declared = valuesAt(host, 0, 1);
  const RenderParamValues engine;
  EXPECT_EQ(declared.color, engine.color);
  EXPECT_EQ(declared.tileSize, engine.tileSize);
  EXPECT_EQ(declared.angle, engine.angle);
  EXPECT_EQ(declared.fillingRate, engine.fillingRate);
  EXPECT_EQ(declared.shape, engine.shape);
  EXPECT_EQ(declared.edges, engine.edges);
  EXPECT_EQ(declared.phase, engine.phase);
  EXPECT_EQ(declared.dependOnAngle, engine.dependOnAngle);
  EXPECT_EQ(declared.inner, engine.inner);
  EXPECT_EQ(declared.opacity, engine.opacity);
  EXPECT_EQ(declared.background, engine.background);
  EXPECT_EQ(declared.strokeColor, engine.strokeColor);
  EXPECT_EQ(declared.strokeSize, engine.strokeSize);
  EXPECT_EQ(declared.strokeOpacity, engine.strokeOpacity);
  EXPECT_EQ(declared.dropshadowOn, engine.dropshadowOn);
  EXPECT_EQ(declared.dropshadowColor, engine.dropshadowColor);
  EXPECT_EQ(declared.dropshadowAngle, engine.dropshadowAngle);
  EXPECT_EQ(declared.dropshadowDistance, engine.dropshadowDistance);
  EXPECT_EQ(declared.dropshadowBlur, engine.dropshadowBlur);
  EXPECT_EQ(declared.dropshadowOpacity, engine.dropshadowOpacity);
  // The Offset alone differs: its declared default is the layer's centre, a
  // share of a layer the engine's record knows nothing of.
  host.setLayerSize(200, 100);
  const RenderParamValues onLayer = valuesAt(host, 0, 1);
  EXPECT_EQ(onLayer.offsetX, toFixed(100.0));
  EXPECT_EQ(onLayer.offsetY, toFixed(50.0));
}

}  // namespace
}  // namespace quiltora::testing
