#include "values/preset.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "values/errors.h"

namespace quiltora::cli {

namespace {

using nlohmann::json;

// Line and column (from 1) of a byte offset, for syntax errors.
std::string where(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool looksLikeKeyframes(const json& v) {
  return v.is_array() && !v.empty() && (v.front().is_object() || v.front().is_array());
}

std::string sizeText(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 20)) return std::to_string(bytes) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

[[noreturn]] void tooLarge(const std::string& source, uint64_t bytes) {
  throw UsageError(source + ": " + sizeText(bytes) + " is larger than a preset may be (at most " +
                   std::to_string(MAX_PRESET_BYTES >> 20) + " MiB)");
}

// The parser's explanation ends by quoting what it last read, which may be a
// whole line of the file and may itself hold quotes, colons or "; expected":
// "...; last read: '<token>'" and, at times, "; expected <token kind>". The
// quote is cut to an excerpt; the library's short tail is kept.
std::string shortTokens(const std::string& what) {
  constexpr std::string_view EXPECTED = "'; expected ";
  const size_t open = what.find('\'');
  if (open == std::string::npos || what.size() - open < 2) return textExcerpt(what);
  size_t close = what.size() - 1;
  // The kinds of token the library names are short; a longer "tail" is part
  // of the quote.
  if (const size_t e = what.rfind(EXPECTED); e != std::string::npos && e > open && what.size() - e <= 40) close = e;
  if (what[close] != '\'' || close == open) return textExcerpt(what);
  return textExcerpt(what.substr(0, open)) + "'" + textExcerpt(what.substr(open + 1, close - open - 1)) +
         what.substr(close);
}

// Thrown from the parser's callback at the first value nested too deep, so
// nothing deeper is ever built (copies and messages of a value recurse).
struct TooDeep {};
// Thrown from the parser's callback at a key given twice in one object: the
// parsed object keeps only the last value, and the first would be lost unsaid.
struct GivenTwice {
  std::string key;
  bool topLevel;
};

}  // namespace

Preset parsePreset(std::string_view text, const std::string& source) {
  if (text.size() > MAX_PRESET_BYTES) tooLarge(source, text.size());
  json root;
  try {
    std::vector<std::set<std::string>> keys;  // of each object open, innermost last
    const json::parser_callback_t check = [&keys](int depth, json::parse_event_t event, json& parsed) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= MAX_PRESET_DEPTH)
        throw TooDeep{};
      if (event == json::parse_event_t::object_start) keys.emplace_back();
      if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
      if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
        throw GivenTwice{parsed.get<std::string>(), keys.size() == 1};
      return true;
    };
    root = json::parse(text.begin(), text.end(), check);
  } catch (const GivenTwice& twice) {
    throw UsageError(source + ": \"" + textExcerpt(twice.key) + "\" is " +
                     (twice.topLevel ? "set twice" : "given twice in one object"));
  } catch (const TooDeep&) {
    throw UsageError(source + ": values are nested deeper than a preset may nest them (at most " +
                     std::to_string(MAX_PRESET_DEPTH) + " levels)");
  } catch (const json::parse_error& e) {
    // The library's own text says what it expected; keep its last part.
    // The first "last read: " is the library's own: what comes before it never
    // quotes the file.
    std::string what = e.what();
    constexpr std::string_view LAST_READ = "last read: ";
    if (const size_t at = what.find(LAST_READ); at != std::string::npos) {
      what = what.substr(at + LAST_READ.size());
    } else if (const size_t colon = what.rfind(": "); colon != std::string::npos) {
      what = what.substr(colon + 2);
    }
    throw UsageError(source + ": " + where(text, e.byte > 0 ? e.byte - 1 : 0) + ": malformed JSON: " +
                     shortTokens(what));
  } catch (const json::exception& e) {
    // A number too large for a double (1e400) parses but cannot be held.
    std::string what = e.what();
    if (size_t bracket = what.find("] "); bracket != std::string::npos) what = what.substr(bracket + 2);
    throw UsageError(source + ": malformed JSON: " + shortTokens(what));
  }
  if (!root.is_object()) throw UsageError(source + ": expected a JSON object of control names and values");

  Preset preset;
  preset.source = source;
  for (const auto& [key, value] : root.items()) {
    PresetEntry entry;
    entry.key = key;
    const std::string shownKey = textExcerpt(key);
    if (!looksLikeKeyframes(value)) {
      entry.constant = value;
      preset.entries.push_back(std::move(entry));
      continue;
    }
    for (size_t i = 0; i < value.size(); ++i) {
      const json& k = value[i];
      const std::string label = source + ": \"" + shownKey + "\", keyframe " + std::to_string(i + 1);
      const json* frame = nullptr;
      const json* v = nullptr;
      if (k.is_object()) {
        for (const auto& [name, field] : k.items())
          if (name != "frame" && name != "value") throw UsageError(label + ": unknown field \"" + textExcerpt(name) + "\" (a keyframe has \"frame\" and \"value\")");
        if (k.contains("frame")) frame = &k["frame"];
        if (k.contains("value")) v = &k["value"];
      } else if (k.is_array() && k.size() == 2) {
        frame = &k[0];
        v = &k[1];
      }
      if (!frame || !v) throw UsageError(label + ": expected {\"frame\": F, \"value\": V} or [F, V]");
      if (!frame->is_number_integer() || frame->get<int64_t>() < INT32_MIN / 1000 || frame->get<int64_t>() > INT32_MAX / 1000)
        throw UsageError(label + ": the frame must be a whole number, found " + jsonExcerpt(*frame));
      entry.keyframes.push_back({static_cast<int32_t>(frame->get<int64_t>()), *v});
    }
    preset.entries.push_back(std::move(entry));
  }
  return preset;
}

Preset readPreset(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read preset " + file.string() + ": no such file or not readable");
  // Read no more than one chunk past the limit: the file may be endless.
  std::string text;
  char chunk[1 << 16];
  while (text.size() <= MAX_PRESET_BYTES && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw Failure("cannot read preset " + file.string());
  if (text.size() > MAX_PRESET_BYTES) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    tooLarge(file.string(), ec ? text.size() : size);
  }
  Preset preset = parsePreset(text, file.string());
  preset.folder = file.parent_path();
  return preset;
}

std::vector<PresetSetting> resolvePreset(const Preset& preset, const std::vector<ControlInfo>& controls) {
  std::vector<PresetSetting> settings;
  for (const auto& entry : preset.entries) {
    const std::string label = preset.source + ": \"" + textExcerpt(entry.key) + "\"";
    const ControlInfo* control = findControl(controls, entry.key);
    if (!control) throw UsageError(label + ": no control of that name");
    for (const auto& other : settings)
      if (other.control == control) throw UsageError(label + ": the control \"" + control->name + "\" is set twice");
    PresetSetting setting;
    setting.control = control;
    if (control->type == PF_Param_LAYER) {
      if (entry.animated() || !entry.constant.is_string() || entry.constant.get<std::string>().empty())
        throw UsageError(label + ": expected the name of an image file");
      setting.layerFile = preset.folder / entry.constant.get<std::string>();
      setting.constant = offline::LayerChoice{true};
    } else if (!entry.animated()) {
      setting.constant = parseControlJson(*control, entry.constant, label);
    } else {
      for (size_t i = 0; i < entry.keyframes.size(); ++i) {
        const auto& k = entry.keyframes[i];
        const std::string at = label + ", keyframe " + std::to_string(i + 1);
        setting.keyframes.emplace_back(k.frame, parseControlJson(*control, k.value, at));
      }
      std::stable_sort(setting.keyframes.begin(), setting.keyframes.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 1; i < setting.keyframes.size(); ++i)
        if (setting.keyframes[i].first == setting.keyframes[i - 1].first)
          throw UsageError(label + ": two keyframes at frame " + std::to_string(setting.keyframes[i].first));
    }
    settings.push_back(std::move(setting));
  }
  return settings;
}

nlohmann::json presetValue(const ControlInfo& control, const ParamValue& value) {
  if (const auto* i = std::get_if<int32_t>(&value)) {
    if (control.type == PF_Param_CHECKBOX) return *i != 0;
    if (control.type == PF_Param_POPUP) return formatValue(control, value);
    return *i;
  }
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* p = std::get_if<offline::PointValue>(&value)) return nlohmann::json::array({p->x, p->y});
  return formatValue(control, value);
}

}  // namespace quiltora::cli
