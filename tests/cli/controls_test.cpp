/*
 * Tests the option layer on the sample controls from the fixtures. They cover option names derived
 * from the declared names, defaults and ranges formatted in panel units, and values read from
 * command-line text or JSON. They also check that malformed input throws a UsageError whose
 * message starts with the context it was given, and that formatValue's output parses back to the
 * same value.
 */
#include "values/controls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "values/errors.h"
#include "control_fixtures.h"

namespace quiltora::cli {
namespace {

using testing::control;
using testing::sampleControls;

TEST(Controls, OptionNamesAndChoicesComeFromTheDeclaredTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tile Size", "tile-size"},       {"Dropshadow On", "dropshadow-on"},
      {"Depend on Angle", "depend-on-angle"}, {"--Stroke--", "stroke"},
      {"On Transparent", "on-transparent"}, {"Color", "color"},
  };
  // The slug is lower case, with spaces as hyphens and the dashes at either end dropped:
  // "--Stroke--" becomes "stroke".
  for (const auto& [text, expected] : cases) EXPECT_EQ(slug(text), expected);

  const auto controls = sampleControls();
  // A control is found by its declared name in any case ("TILE SIZE") or by its option slug. A
  // partial name such as "Size" finds nothing.
  EXPECT_EQ(control(controls, "TILE SIZE").index, 2);
  EXPECT_EQ(control(controls, "tile-size").index, 2);
  EXPECT_EQ(findControl(controls, "--Dropshadow--"), nullptr) << "a group is no control";
  EXPECT_EQ(findControl(controls, "Size"), nullptr);
}

TEST(Controls, DefaultsAreReadInPanelUnits) {
  const auto controls = sampleControls();
  EXPECT_EQ(formatDefault(control(controls, "Offset")), "50%,25% of the layer");
  EXPECT_EQ(formatDefault(control(controls, "Tile Size")), "50");
  EXPECT_EQ(formatDefault(control(controls, "Angle")), "15");
  EXPECT_EQ(formatDefault(control(controls, "Shape")), "circle");
  EXPECT_EQ(formatDefault(control(controls, "Color")), "#FF0000");
  EXPECT_EQ(formatDefault(control(controls, "Edges")), "4");
  EXPECT_EQ(formatDefault(control(controls, "Dropshadow On")), "off");
  EXPECT_EQ(formatRange(control(controls, "Tile Size")), "2 to 2000");
  // The Inner fixed slider's range is shown as percentages, unlike Tile Size's plain numbers.
  EXPECT_EQ(formatRange(control(controls, "Inner")), "0% to 100%");
  EXPECT_EQ(formatRange(control(controls, "Background")), "on-original|on-transparent");
}

// Pairs a control name and its text with the value expected from parsing that text.
struct TextCase {
  const char* control;
  const char* text;
  ParamValue value;
};

TEST(Controls, ReadsTextInEachType) {
  const auto controls = sampleControls();
  // Several forms are accepted. A popup takes its slug, its declared text or its 1-based number,
  // and "transparent" also gives choice 2. A colour takes six hex digits, with or without '#', and
  // opaque alpha; two more digits give the alpha. Inner takes an optional '%'.
  const TextCase cases[] = {
      {"Tile Size", "80.5", 80.5},
      {"Tile Size", " 2 ", 2.0},
      {"Angle", "-30", -30.0},
      {"Inner", "40%", 40.0},
      {"Inner", "12.5", 12.5},
      {"Edges", "6", int32_t{6}},
      {"Edges", "+7", int32_t{7}},
      {"Shape", "polygon", int32_t{2}},
      {"Shape", "Layer", int32_t{3}},
      {"Shape", "2", int32_t{2}},
      {"Background", "on-transparent", int32_t{2}},
      {"Background", "transparent", int32_t{2}},
      {"Background", "On Original", int32_t{1}},
      {"Color", "#00ff80", PF_Pixel{255, 0, 255, 128}},
      {"Color", "102030", PF_Pixel{255, 0x10, 0x20, 0x30}},
      {"Color", "#10203080", PF_Pixel{0x80, 0x10, 0x20, 0x30}},
      {"Offset", "100,-20.5", offline::PointValue{100, -20.5}},
      {"Dropshadow On", "on", int32_t{1}},
      {"Dropshadow On", "false", int32_t{0}},
  };
  // The third argument only labels error messages, so any option name does here.
  for (const auto& c : cases)
    EXPECT_EQ(parseControlText(control(controls, c.control), c.text, "--x"), c.value) << c.control << " " << c.text;
}

TEST(Controls, RefusesMalformedTextNamingTheOptionAndWhatItTakes) {
  const auto controls = sampleControls();
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Tile Size", "big", "is not a number"},
      {"Tile Size", "", "is not a number"},
      {"Tile Size", "nan", "is not a number"},
      {"Edges", "4.5", "is not a whole number"},
      {"Angle", "15deg", "is not an angle in degrees"},
      {"Inner", "x%", "is not a percentage"},
      {"Color", "#12345", "is not a colour written #RRGGBB"},
      {"Color", "#12345G", "is not a colour written #RRGGBB"},
      {"Offset", "10", "is not a point written X,Y in pixels"},
      {"Offset", "10,y", "is not a point written X,Y in pixels"},
      {"Shape", "square", "unknown choice \"square\" (choose one of: circle, polygon, layer)"},
      {"Shape", "4", "unknown choice"},
      {"Dropshadow On", "maybe", "is not on or off"},
  };
  for (const auto& [name, text, message] : cases) {
    try {
      // "4" is refused because Shape declares three choices.
      parseControlText(control(controls, name), text, "--" + control(controls, name).option);
      // This line is reached only when no UsageError is thrown. Any other exception leaves the
      // test and fails it.
      ADD_FAILURE() << name << " accepted " << text;
    } catch (const UsageError& e) {
      const std::string what = e.what();
      // Each message must begin with "--<option>: " and then contain the case's text.
      EXPECT_EQ(what.rfind("--" + control(controls, name).option + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(message), std::string::npos) << what;
    }
  }
}

TEST(Controls, ReadsJsonValuesAndRefusesTheWrongShape) {
  const auto controls = sampleControls();
  using nlohmann::json;
  EXPECT_EQ(parseControlJson(control(controls, "Tile Size"), json(80), "k"), ParamValue(80.0));
  EXPECT_EQ(parseControlJson(control(controls, "Edges"), json(6), "k"), ParamValue(int32_t{6}));
  EXPECT_EQ(parseControlJson(control(controls, "Shape"), json("polygon"), "k"), ParamValue(int32_t{2}));
  EXPECT_EQ(parseControlJson(control(controls, "Shape"), json(3), "k"), ParamValue(int32_t{3}));
  EXPECT_EQ(parseControlJson(control(controls, "Dropshadow On"), json(true), "k"), ParamValue(int32_t{1}));
  // A three-element array has no alpha, so it parses as opaque.
  EXPECT_EQ(parseControlJson(control(controls, "Color"), json::parse("[0, 128, 255]"), "k"),
            ParamValue(PF_Pixel{255, 0, 128, 255}));
  EXPECT_EQ(parseControlJson(control(controls, "Color"), json("#FFFFFF"), "k"), ParamValue(PF_Pixel{255, 255, 255, 255}));
  EXPECT_EQ(parseControlJson(control(controls, "Offset"), json::parse("[10, 20.5]"), "k"),
            ParamValue(offline::PointValue{10, 20.5}));

  // The JSON text of each case is parsed first, so "4.5" is a number and "\"hexagon\"" is a
  // string.
  const std::tuple<const char*, const char*, const char*> bad[] = {
      {"Edges", "4.5", "expected a whole number, found 4.5"},
      {"Tile Size", "true", "expected a number, found true"},
      {"Dropshadow On", "2", "expected true or false"},
      {"Color", "[0, 300, 0]", "0 to 255"},
      {"Offset", "[1, 2, 3]", "expected a point [x, y] in pixels"},
      {"Shape", "0", "expected one of the choices"},
      {"Shape", "\"hexagon\"", "unknown choice"},
  };
  for (const auto& [name, text, message] : bad) {
    try {
      parseControlJson(control(controls, name), json::parse(text), "p.json: \"X\"");
      ADD_FAILURE() << name << " accepted " << text;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      // The error begins with the context the caller passed, here a file and key, rather than with
      // an option name.
      EXPECT_EQ(std::string(e.what()).rfind("p.json: \"X\"", 0), 0u) << e.what();
    }
  }
}

TEST(Controls, WritesValuesBackAsTheOptionsTakeThem) {
  const auto controls = sampleControls();
  for (const char* name : {"Tile Size", "Angle", "Inner", "Edges", "Shape", "Background", "Color", "Offset", "Dropshadow On"}) {
    const ControlInfo& c = control(controls, name);
    // A point is written in pixels, while its default is shown as a share of the layer. So the
    // point uses a pixel value with a fraction and a minus sign, and every other control uses its
    // default.
    const ParamValue v = c.type == PF_Param_POINT ? ParamValue(offline::PointValue{12.5, -3}) : c.defaultValue;
    // The text formatValue writes must parse back to the very value it was made from.
    EXPECT_EQ(parseControlText(c, formatValue(c, v), "--x"), v) << name << ": " << formatValue(c, v);
  }
}

}  // namespace
}  // namespace quiltora::cli
