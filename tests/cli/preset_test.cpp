/*
 * Tests presets, JSON objects that set controls by name. parsePreset reads the text, using the
 * given file name in its messages, and resolvePreset matches it against the sample controls. The
 * result is one PresetSetting per key, each holding either a constant or keyframes; readPreset
 * does the same starting from a file. Refusals are UsageErrors of one line that name the file,
 * quote only a short excerpt of a value, and bound nesting and size. The last test checks that
 * what presetValue writes is parsed back by parseControlJson as the same value.
 */
#include "values/preset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "values/errors.h"
#include "control_fixtures.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

using testing::sampleControls;

// Returns the UsageError's text, or "(accepted)" when nothing threw, so an expected message that
// never came shows that word in the failure. Exceptions of other types are not caught and fail the
// test.
std::string usageMessage(const std::string& text) {
  try {
    const auto controls = sampleControls();
    resolvePreset(parsePreset(text, "look.json"), controls);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Preset, ReadsConstantsAndKeyframesInBothSpellings) {
  const auto controls = sampleControls();
  // Key case is ignored ("shape" sets Shape), and a choice is named by its text. A point may be an
  // array or a "x,y" string, and a keyframe may be an object or a [frame, value] pair.
  const Preset preset = parsePreset(R"({
    "Tile Size": 80,
    "shape": "polygon",
    "Offset": [{"frame": 10, "value": [100, 50]}, {"frame": 1, "value": "0,50"}],
    "Angle": [[1, 0], [25, 90]],
    "Color": [255, 255, 0],
    "Dropshadow On": true
  })", "look.json");
  const auto settings = resolvePreset(preset, controls);
  // Six keys give six settings, one per control.
  ASSERT_EQ(settings.size(), 6u);
  std::map<std::string, const PresetSetting*> byName;
  for (const auto& s : settings) byName[s.control->name] = &s;

  EXPECT_EQ(byName.at("Tile Size")->constant, ParamValue(80.0));
  EXPECT_EQ(byName.at("Shape")->constant, ParamValue(int32_t{2}));
  // Three colour numbers are given, but the pixel has four: 255 comes first, then 255 and 0 as
  // given.
  EXPECT_EQ(byName.at("Color")->constant, ParamValue(PF_Pixel{255, 255, 255, 0}));
  EXPECT_EQ(byName.at("Dropshadow On")->constant, ParamValue(int32_t{1}));

  const auto& offset = *byName.at("Offset");
  // A keyframed setting holds no constant.
  EXPECT_FALSE(offset.constant);
  ASSERT_EQ(offset.keyframes.size(), 2u);  // sorted by frame
  // Frame 1 was written second in the text.
  EXPECT_EQ(offset.keyframes[0], (std::pair<int32_t, ParamValue>(1, offline::PointValue{0, 50})));
  EXPECT_EQ(offset.keyframes[1], (std::pair<int32_t, ParamValue>(10, offline::PointValue{100, 50})));
  const auto& angle = *byName.at("Angle");
  ASSERT_EQ(angle.keyframes.size(), 2u);
  EXPECT_EQ(angle.keyframes[1], (std::pair<int32_t, ParamValue>(25, 90.0)));
}

// A relative Layer name is taken from the preset's own folder.
TEST(Preset, LayerNamesAFileBesideThePreset) {
  std::filesystem::path dir;
  {
    const quiltora::testing::TempFolder folder("preset");
    // The path is copied out so it can still be used after TempFolder is destroyed at the end of
    // the block.
    dir = folder.path();
    std::ofstream(dir / "p.json") << R"({"Shape": "layer", "Layer": "star.png"})";
    const auto controls = sampleControls();
    const auto settings = resolvePreset(readPreset(dir / "p.json"), controls);
    ASSERT_EQ(settings.size(), 2u);
    // The order of the settings is not assumed.
    const PresetSetting& layer = settings[0].control->name == "Layer" ? settings[0] : settings[1];
    EXPECT_EQ(layer.layerFile, dir / "star.png");
    EXPECT_EQ(layer.constant, ParamValue(offline::LayerChoice{true}));
  }
  // Once the folder is gone, so is the preset.

  EXPECT_THROW(readPreset(dir / "p.json"), Failure);
}

TEST(Preset, SaysWhereAPresetIsMalformed) {
  // Malformed JSON is given a line and column, and a number too large for a double is reported as
  // malformed JSON. Keyframes are counted from 1, and keys that differ only in case count as the
  // same key.
  const std::pair<const char*, const char*> cases[] = {
      {"{\n  \"Tile Size\": 80,\n  \"Angle\": ,\n}", "look.json: line 3, column 12: malformed JSON"},
      {"[1, 2]", "look.json: expected a JSON object"},
      {R"({"Tile Sise": 80})", "look.json: \"Tile Sise\": no control of that name"},
      {R"({"Edges": "many"})", "look.json: \"Edges\": \"many\" is not a whole number"},
      {R"({"Angle": [[1, 0], [2, "x"]]})", "look.json: \"Angle\", keyframe 2: \"x\" is not an angle"},
      {R"({"Angle": [[1, 0], {"frame": 2}]})", "look.json: \"Angle\", keyframe 2: expected {\"frame\": F, \"value\": V} or [F, V]"},
      {R"({"Angle": [{"frame": 1, "value": 0, "ease": 1}]})", "keyframe 1: unknown field \"ease\""},
      {R"({"Angle": [[1.5, 0]]})", "keyframe 1: the frame must be a whole number, found 1.5"},
      {R"({"Angle": [[3, 0], [3, 10]]})", "\"Angle\": two keyframes at frame 3"},
      {R"({"Angle": 1, "angle": 2})", "is set twice"},
      {R"({"Angle": 10, "Angle": 20})", "look.json: \"Angle\" is set twice"},
      {R"({"Angle": [{"frame": 1, "frame": 2, "value": 0}]})", "look.json: \"frame\" is given twice in one object"},
      {R"({"Layer": 3})", "\"Layer\": expected the name of an image file"},
      {R"({"--Dropshadow--": 1})", "no control of that name"},
      {R"({"Tile Size": 1e400})", "look.json: malformed JSON: "},
  };
  for (const auto& [text, message] : cases) {
    // Only a part of each message is checked.
    const std::string what = usageMessage(text);
    EXPECT_NE(what.find(message), std::string::npos) << text << "\n-> " << what;
  }
}

// For example, nested(2, "1") is "[[1]]".
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

// For example, nestedObjects(2) is {"a":{"a":1}}.
std::string nestedObjects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  return text + "1" + std::string(static_cast<size_t>(levels), '}');
}

// For example, manyZeros(3) is "[0,0,0]"; a count of 0 still gives "[0]".
std::string manyZeros(size_t count) {
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ",0";
  return text + "]";
}

TEST(Preset, NestingIsBoundedBeforeAnythingIsBuilt) {
  // The root object is the first level.
  EXPECT_NO_THROW(parsePreset("{\"Tile Size\": " + nestedObjects(MAX_PRESET_DEPTH - 1) + "}", "look.json"));
  const std::string limit = "at most " + std::to_string(MAX_PRESET_DEPTH) + " levels";
  // Both one level past the limit and a far deeper nesting must give the depth message.
  for (const int levels : {MAX_PRESET_DEPTH, 50000}) {
    SCOPED_TRACE(levels);
    const std::string deepArrays = "{\"Tile Size\": " + nested(levels, "1") + "}";
    EXPECT_NE(usageMessage(deepArrays).find("look.json: values are nested deeper than a preset may nest them (" + limit),
              std::string::npos);
    const std::string deepObjects = "{\"Tile Size\": " + nestedObjects(levels) + "}";
    EXPECT_NE(usageMessage(deepObjects).find(limit), std::string::npos);
  }
}

TEST(Preset, SizeIsBounded) {
  std::string padded = "{\"Tile Size\": 80}";
  // Padding with spaces keeps the JSON valid, so the size is the only fault, and the message
  // reports it as 16.0 MiB.
  padded.resize(MAX_PRESET_BYTES + 1, ' ');
  EXPECT_NE(usageMessage(padded).find("look.json: 16.0 MiB is larger than a preset may be (at most 16 MiB)"),
            std::string::npos)
      << usageMessage(padded);

  // A file is read no further than the limit, even one without an end.
  const quiltora::testing::TempFolder dir("big-preset");
  std::ofstream(dir / "big.json") << padded;
  // /dev/zero gives zero bytes without end, so this case finishes only if reading stops at the
  // limit.
  for (const std::filesystem::path& file : {dir / "big.json", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(file.string());
    try {
      readPreset(file);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("(at most 16 MiB)"), std::string::npos) << e.what();
    }
  }
}

// Each value is a million-element array or a 100000-character text or key, yet the message must
// start as given, stay under 160 characters, and mark the cut with "...".
TEST(Preset, MessagesShowAShortExcerptOfAValue) {
  const std::string longText(100000, 'x');
  const std::string longKey(100000, 'k');
  struct Case {
    std::string text;
    std::string start;  // the message starts so, and the value is cut after it
  };
  const Case cases[] = {
      {"{\"Tile Size\": " + manyZeros(1000000) + "}", "look.json: \"Tile Size\": expected a number, found [0,0,0,"},
      {"{\"Edges\": \"" + longText + "\"}", "look.json: \"Edges\": \"xxxxxxxx"},
      {"{\"Shape\": \"" + longText + "\"}", "look.json: \"Shape\": unknown choice \"xxxxxxxx"},
      {"{\"" + longKey + "\": 1}", "look.json: \"kkkkkkkk"},
      {"{\"Angle\": [[" + manyZeros(100000) + ", 1]]}", "look.json: \"Angle\", keyframe 1: the frame must be a whole number, found [0,0,"},
      {"{\"Angle\": [{\"" + longKey + "\": 1}]}", "look.json: \"Angle\", keyframe 1: unknown field \"kkkkkkkk"},
      {"{\"Tile Size\": {\"" + longKey + "\": \"" + longText + "\"}}", "look.json: \"Tile Size\": expected a number, found {\"kkkk"},
  };
  for (const Case& c : cases) {
    const std::string what = usageMessage(c.text);
    SCOPED_TRACE(what.substr(0, 300));
    // rfind with position 0 checks only whether the message starts with the expected text.
    EXPECT_EQ(what.rfind(c.start, 0), 0u);
    EXPECT_LT(what.size(), 160u);
    EXPECT_NE(what.find("..."), std::string::npos);
  }
}

TEST(Preset, ASyntaxErrorQuotesOnlyAnExcerptOfWhatWasRead) {
  // Found by the preset fuzzer: the parser's explanation quoted a line of a
  // thousand characters, or a number of hundreds of digits, whole.
  struct Case {
    std::string text;
    // The message must begin with start and end with end.
    std::string start, end;
  };
  const Case cases[] = {
      {"{\n  \"Angle\": 0,\n  \"Offset\": [[1, 0], [24, 90]]" + std::string(300, '\r') +
           "e\r\r49,\n  olygon\",\n  \"Edges\": 4\n}\n",
       "look.json: line 3, column 331: malformed JSON: '90]]<U+000D>", "...'; expected '}'"},
      {"{\"Angle\": 8" + std::string(400, '8') + "}", "look.json: malformed JSON: number overflow parsing '888",
       "...'"},
      // Quotes, "; " and ": " inside what was read are the file's, not the
      // library's.
      {"\"TlS u'; d: " + std::string(400, 'd') + "'; expected " + std::string(300, '1') + "\\uZZ",
       "look.json: line 1, column 727: malformed JSON: '\"TlS u'; d: ddd", "...'"},
  };
  for (const Case& c : cases) {
    const std::string what = usageMessage(c.text);
    EXPECT_EQ(what.rfind(c.start, 0), 0u) << what;
    // The min keeps substr in range when the message is shorter than the expected ending.
    EXPECT_EQ(what.substr(what.size() - std::min(what.size(), c.end.size())), c.end) << what;
    EXPECT_LT(what.size(), 200u) << what;
  }
}

TEST(Preset, MessagesStayOneLineWhateverTheKeysAndTextsHold) {
  // Found by the preset fuzzer: an escaped newline in a keyframe's field name
  // reached the message as a line break.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Offset": [{"frame": 1, "parent\nkpvalue": [10, 20]}]})", "unknown field \"parent\\nkpvalue\""},
      {R"({"Tile\r\nSize": 1})", "look.json: \"Tile\\r\\nSize\": no control of that name"},
      {R"({"Edges": "4\u0001\t"})", "\"4\\x01\\t\" is not a whole number"},
  };
  for (const auto& [text, message] : cases) {
    const std::string what = usageMessage(text);
    EXPECT_NE(what.find(message), std::string::npos) << what;
    // No line break of either kind may reach the message.
    EXPECT_EQ(what.find_first_of("\r\n"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace quiltora::cli

namespace quiltora::cli {
namespace {

// What the preview saves is read back by render as the very same values,
// numbers to the last bit (a preset rendered must match the view exactly).
TEST(PresetValue, ReadsBackAsTheSameValue) {
  const auto controls = testing::sampleControls();
  const std::vector<std::pair<std::string, ParamValue>> cases = {
      {"Offset", offline::PointValue{960.125, 0.1 + 0.2}},
      {"Tile Size", 37.436000000000007},
      {"Angle", -0.1},
      {"Shape", int32_t{2}},
      {"Background", int32_t{2}},
      {"Color", PF_Pixel{128, 12, 200, 34}},
      {"Color", PF_Pixel{255, 0, 0, 255}},
      {"Inner", 33.333333333333336},
      {"Edges", int32_t{7}},
      {"Dropshadow On", int32_t{1}},
      {"Dropshadow On", int32_t{0}},
  };
  for (const auto& [name, value] : cases) {
    const ControlInfo& c = testing::control(controls, name);
    const nlohmann::json written = presetValue(c, value);
    // Through the file's text, as a preset is read.
    const nlohmann::json read = nlohmann::json::parse(written.dump());
    EXPECT_TRUE(parseControlJson(c, read, name) == value) << name << ": " << written.dump();
  }
  // A choice is written by its name and a checkbox as a JSON boolean, the spellings the first test
  // reads.
  EXPECT_EQ(presetValue(testing::control(controls, "Shape"), int32_t{2}), "polygon");
  EXPECT_EQ(presetValue(testing::control(controls, "Dropshadow On"), int32_t{1}), true);
}

}  // namespace
}  // namespace quiltora::cli
