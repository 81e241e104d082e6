/*
 * Turns the controls a module declared into ControlInfo records, and converts values between the
 * spellings users write and the ParamValue variants the host takes. controlFromDeclaration
 * converts each default and range into panel units. parseControlText reads command-line text, and
 * parseControlJson reads preset JSON, handing any JSON string to the text reader so both accept
 * the same spellings. formatValue, formatDefault and formatRange write values back in those
 * spellings. Bad input throws UsageError, quoting the input through textExcerpt or jsonExcerpt so
 * a message stays one line.
 */
#include "values/controls.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "values/errors.h"

namespace quiltora::cli {

namespace {

// The unsigned char cast keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Marked noreturn so a switch case can end in a call to it without a return or a fall-through.
[[noreturn]] void bad(const std::string& label, std::string_view text, const std::string& expected) {
  throw UsageError(label + ": \"" + textExcerpt(text) + "\" is not " + expected);
}

// Characters of a value a message shows before it says "...".
constexpr size_t EXCERPT_LENGTH = 40;

// An indent of -1 gives one line. The replace handler substitutes invalid UTF-8 instead of
// throwing, so a bad preset string can still be quoted.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes `v` as compact JSON until `out` holds more than the excerpt's length.
// Presets are bounded in depth, so the recursion is too.
void excerptInto(const nlohmann::json& v, std::string& out) {
  // The output can pass the limit by one element's excerpt plus brackets; jsonExcerpt cuts the
  // result afterwards.
  if (out.size() > EXCERPT_LENGTH) return;
  if (v.is_array() || v.is_object()) {
    out += v.is_array() ? '[' : '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end() && out.size() <= EXCERPT_LENGTH; ++it) {
      if (!first) out += ',';
      first = false;
      // Keys go through textExcerpt before quoting, so a long key is cut with "..." inside its
      // quotes.
      if (v.is_object()) out += compact(nlohmann::json(textExcerpt(it.key()))) + ':';
      excerptInto(*it, out);
    }
    out += v.is_array() ? ']' : '}';
  } else if (v.is_string()) {
    out += compact(nlohmann::json(textExcerpt(v.get_ref<const std::string&>())));
  } else {
    out += compact(v);
  }
}

// std::from_chars rejects a leading '+', so it is stripped first. The whole text must be consumed,
// so "12px" fails. isfinite rejects "inf" and "nan", which from_chars would accept; "1e999" fails
// as out of range.
bool readDouble(std::string_view text, double& value) {
  text = trim(text);
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Like readDouble without the finiteness test; a value beyond int32_t makes from_chars report out
// of range, so it fails.
bool readInt(std::string_view text, int32_t& value) {
  text = trim(text);
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns -1 for a non-hex character; callers test for a negative result.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// "Polygon|Square" gives {"Polygon", "Square"}. An empty string gives no choices, and a trailing
// '|' adds no empty item.
std::vector<std::string> splitChoices(const std::string& names) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(names);
  while (std::getline(in, item, '|')) out.push_back(item);
  return out;
}

}  // namespace

std::string textExcerpt(std::string_view text) {
  // Control characters are written as escapes: a message stays one line.
  std::string out;
  size_t i = 0;
  // The limit counts output characters, so escapes use up the 40 faster than plain characters.
  for (; i < text.size() && out.size() < EXCERPT_LENGTH; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // All of the input fitted, so no "..." is added.
  if (i == text.size()) return out;
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    out.pop_back();
  }
  return out + "...";
}

// excerptInto can overrun the limit; only then is the result cut again, to 40 characters plus
// "...".
std::string jsonExcerpt(const nlohmann::json& value) {
  std::string out;
  excerptInto(value, out);
  if (out.size() <= EXCERPT_LENGTH) return out;
  return textExcerpt(out);
}

// Runs of other characters become one '-', and none is written at the start or end: "  Tile
// Size!" gives "tile-size".
std::string slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap && !out.empty()) out += '-';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// Fixed-point fields are 16.16, so they are divided by 65536: 3276800 becomes 50.0. A point's
// default stays in percent of the layer, which formatDefault relies on. A layer is chosen by
// default unless its default is PF_LayerDefault_NONE.
ControlInfo controlFromDeclaration(const offline::ParamDeclaration& d) {
  ControlInfo c;
  c.index = d.index;
  c.name = d.name;
  c.option = slug(d.name);
  c.type = d.def.param_type;
  c.range = d.validRange;
  const auto& u = d.def.u;
  switch (c.type) {
    case PF_Param_SLIDER:
      c.defaultValue = u.sd.default_value;
      c.sliderRange = std::pair<double, double>(u.sd.slider_min, u.sd.slider_max);
      break;
    case PF_Param_FIX_SLIDER:
      c.defaultValue = u.fd.default_value / 65536.0;
      c.sliderRange = std::pair<double, double>(u.fd.slider_min / 65536.0, u.fd.slider_max / 65536.0);
      break;
    case PF_Param_FLOAT_SLIDER:
      c.defaultValue = static_cast<double>(u.fs_d.default_value);
      c.sliderRange = std::pair<double, double>(u.fs_d.slider_min, u.fs_d.slider_max);
      break;
    case PF_Param_ANGLE: c.defaultValue = u.ad.default_value / 65536.0; break;
    case PF_Param_CHECKBOX: c.defaultValue = u.bd.default_value; break;
    case PF_Param_COLOR: c.defaultValue = u.cd.default_value; break;
    case PF_Param_POINT: c.defaultValue = offline::PointValue{u.td.x_default / 65536.0, u.td.y_default / 65536.0}; break;
    case PF_Param_POPUP:
      c.defaultValue = u.pd.default_value;
      c.choices = splitChoices(d.choices);
      break;
    case PF_Param_LAYER: c.defaultValue = offline::LayerChoice{u.ld.default_layer != PF_LayerDefault_NONE}; break;
    // Types without a value, such as groups, get 0.
    default: c.defaultValue = 0; break;
  }
  return c;
}

ParamValue parseControlText(const ControlInfo& c, std::string_view rawText, const std::string& label) {
  // Parsing uses the trimmed text, but error messages quote rawText as it was given.
  const std::string_view text = trim(rawText);
  switch (c.type) {
    case PF_Param_SLIDER: {
      int32_t v = 0;
      if (!readInt(text, v)) bad(label, rawText, "a whole number");
      return v;
    }
    case PF_Param_FIX_SLIDER: {
      std::string_view t = text;
      // A trailing '%' is optional and the value stays in percent: "50%" and "50 %" both give
      // 50.0, since readDouble trims again.
      if (!t.empty() && t.back() == '%') t.remove_suffix(1);
      double v = 0;
      if (!readDouble(t, v)) bad(label, rawText, "a percentage");
      return v;
    }
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_ANGLE: {
      double v = 0;
      if (!readDouble(text, v)) bad(label, rawText, c.type == PF_Param_ANGLE ? "an angle in degrees" : "a number");
      return v;
    }
    case PF_Param_CHECKBOX: {
      const std::string t = lower(text);
      // Matching is case-insensitive after lower(): "YES" and "On" both give 1.
      if (t == "on" || t == "true" || t == "1" || t == "yes") return int32_t{1};
      if (t == "off" || t == "false" || t == "0" || t == "no") return int32_t{0};
      bad(label, rawText, "on or off");
    }
    case PF_Param_COLOR: {
      std::string_view t = text;
      if (!t.empty() && t.front() == '#') t.remove_prefix(1);
      // Six or eight hex digits after an optional '#': "#FF8000" gives red 255, green 128, blue 0,
      // and alpha 255.
      if (t.size() != 6 && t.size() != 8) bad(label, rawText, "a colour written #RRGGBB");
      uint8_t bytes[4] = {0, 0, 0, 255};
      for (size_t i = 0; i < t.size() / 2; ++i) {
        const int hi = hexDigit(t[2 * i]), lo = hexDigit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) bad(label, rawText, "a colour written #RRGGBB");
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      // #RRGGBBAA carries the alpha last, as colour pickers write it.
      PF_Pixel p{};
      p.alpha = t.size() == 8 ? bytes[3] : 255;
      p.red = bytes[0];
      p.green = bytes[1];
      p.blue = bytes[2];
      return p;
    }
    case PF_Param_POINT: {
      // The split is at the first comma, so "10, 20" works because each half is trimmed, while
      // "1,2,3" fails because "2,3" is not one number.
      const size_t comma = text.find(',');
      double x = 0, y = 0;
      if (comma == std::string_view::npos || !readDouble(text.substr(0, comma), x) ||
          !readDouble(text.substr(comma + 1), y))
        bad(label, rawText, "a point written X,Y in pixels");
      return offline::PointValue{x, y};
    }
    case PF_Param_POPUP: {
      const std::string t = slug(text);
      int32_t n = 0;
      // A number from 1 to the choice count picks by position; any other number falls through to
      // name matching.
      if (readInt(text, n) && n >= 1 && n <= static_cast<int32_t>(c.choices.size())) return n;
      std::vector<int32_t> matches;
      for (size_t i = 0; i < c.choices.size(); ++i) {
        const std::string s = slug(c.choices[i]);
        // "on-transparent" may be given as "transparent".
        if (s == t || (s.size() > 3 && s.rfind("on-", 0) == 0 && s.substr(3) == t)) matches.push_back(static_cast<int32_t>(i + 1));
      }
      // Zero or several matches are an error. With both "Transparent" and "On Transparent" as
      // choices, "transparent" matches both and is refused.
      if (matches.size() == 1) return matches.front();
      std::string list;
      for (const auto& choice : c.choices) list += (list.empty() ? "" : ", ") + slug(choice);
      throw UsageError(label + ": unknown choice \"" + textExcerpt(rawText) + "\" (choose one of: " + list + ")");
    }
    // Any non-empty text chooses a layer; the file itself is handled elsewhere.
    case PF_Param_LAYER: return offline::LayerChoice{!text.empty()};
    default: throw UsageError(label + ": the control \"" + c.name + "\" takes no value");
  }
}

ParamValue parseControlJson(const ControlInfo& c, const nlohmann::json& v, const std::string& label) {
  // Strings take the text path, so a preset may write "#FF0000", "50%" or a choice name.
  if (v.is_string()) return parseControlText(c, v.get<std::string>(), label);
  const auto expected = [&](const std::string& what) -> UsageError {
    return UsageError(label + ": expected " + what + ", found " + jsonExcerpt(v));
  };
  switch (c.type) {
    case PF_Param_SLIDER:
      // A JSON 2.0 is a float, not an integer, so it is refused here.
      if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) throw expected("a whole number");
        return static_cast<int32_t>(n);
      }
      throw expected("a whole number");
    case PF_Param_FIX_SLIDER:
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_ANGLE:
      // Integers are accepted too, converted to double.
      if (v.is_number()) return v.get<double>();
      throw expected("a number");
    case PF_Param_CHECKBOX:
      if (v.is_boolean()) return int32_t{v.get<bool>() ? 1 : 0};
      if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) return static_cast<int32_t>(v.get<int64_t>());
      throw expected("true or false");
    case PF_Param_COLOR:
      // A fourth element is alpha; with three elements, alpha stays 255.
      if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
        int32_t ch[4] = {0, 0, 0, 255};
        for (size_t i = 0; i < v.size(); ++i) {
          if (!v[i].is_number_integer() || v[i].get<int64_t>() < 0 || v[i].get<int64_t>() > 255)
            throw expected("a colour \"#RRGGBB\" or [red, green, blue] of 0 to 255");
          ch[i] = static_cast<int32_t>(v[i].get<int64_t>());
        }
        PF_Pixel p{};
        p.red = static_cast<uint8_t>(ch[0]);
        p.green = static_cast<uint8_t>(ch[1]);
        p.blue = static_cast<uint8_t>(ch[2]);
        p.alpha = static_cast<uint8_t>(ch[3]);
        return p;
      }
      throw expected("a colour \"#RRGGBB\" or [red, green, blue]");
    case PF_Param_POINT:
      if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number())
        return offline::PointValue{v[0].get<double>(), v[1].get<double>()};
      throw expected("a point [x, y] in pixels");
    case PF_Param_POPUP:
      // Only an index is read here; choice names arrive as strings and go through
      // parseControlText.
      if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n >= 1 && n <= static_cast<int64_t>(c.choices.size())) return static_cast<int32_t>(n);
      }
      throw expected("one of the choices");
    default: throw expected("a value this control takes");
  }
}

std::string typeName(PF_ParamType type) {
  switch (type) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_SLIDER: return "slider";
    case PF_Param_FIX_SLIDER: return "percent";
    case PF_Param_ANGLE: return "angle";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_COLOR: return "colour";
    case PF_Param_POINT: return "point";
    case PF_Param_POPUP: return "popup";
    case PF_Param_FLOAT_SLIDER: return "float slider";
    case PF_Param_GROUP_START: return "group";
    case PF_Param_GROUP_END: return "group end";
    // Unnamed types show their number, as in "type 7".
    default: return "type " + std::to_string(static_cast<int>(type));
  }
}

// Writes what parseControlText reads back. A popup index outside the choices falls through and is
// shown as a plain number.
std::string formatValue(const ControlInfo& c, const ParamValue& value) {
  if (const auto* i = std::get_if<int32_t>(&value)) {
    if (c.type == PF_Param_POPUP) {
      if (*i >= 1 && *i <= static_cast<int32_t>(c.choices.size())) return slug(c.choices[*i - 1]);
    } else if (c.type == PF_Param_CHECKBOX) {
      return *i ? "on" : "off";
    }
    return std::to_string(*i);
  }
  // A FIX_SLIDER value gets a '%' to match the form its option accepts.
  if (const auto* d = std::get_if<double>(&value)) return number(*d) + (c.type == PF_Param_FIX_SLIDER ? "%" : "");
  if (const auto* p = std::get_if<offline::PointValue>(&value)) return number(p->x) + "," + number(p->y);
  if (const auto* color = std::get_if<PF_Pixel>(&value)) {
    char text[16];
    // Alpha is written only when it is not 255, matching the six- and eight-digit forms the parser
    // reads.
    if (color->alpha == 255)
      std::snprintf(text, sizeof text, "#%02X%02X%02X", color->red, color->green, color->blue);
    else
      std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", color->red, color->green, color->blue, color->alpha);
    return text;
  }
  if (const auto* layer = std::get_if<offline::LayerChoice>(&value)) return layer->chosen ? "a layer" : "none";
  // Reached for any variant alternative not handled above.
  return "";
}

std::string formatDefault(const ControlInfo& c) {
  if (c.type == PF_Param_GROUP_START || c.type == PF_Param_GROUP_END) return "";
  // A point's default is in percent of the layer, not in the pixels formatValue writes: 50,50
  // gives "50%,50% of the layer".
  if (const auto* p = std::get_if<offline::PointValue>(&c.defaultValue))
    return number(p->x) + "%," + number(p->y) + "% of the layer";
  return formatValue(c, c.defaultValue);
}

std::string formatRange(const ControlInfo& c) {
  // Choice names are joined with '|', as they are typed.
  if (c.type == PF_Param_POPUP) {
    std::string list;
    for (const auto& choice : c.choices) {
      if (!list.empty()) list += '|';
      list += slug(choice);
    }
    return list;
  }
  // Examples: (2, 2000) gives "2 to 2000"; a FIX_SLIDER with (0, 100) gives "0% to 100%".
  if (!c.range || c.type == PF_Param_CHECKBOX) return "";
  const char* unit = c.type == PF_Param_FIX_SLIDER ? "%" : "";
  return number(c.range->first) + unit + " to " + number(c.range->second) + unit;
}

const ControlInfo* findControl(const std::vector<ControlInfo>& controls, std::string_view key) {
  // The key is trimmed and lowered and compared with the lowered name or with the option, so "Tile
  // Size" and "tile-size" both match, but "--tile-size" does not. The first settable control in
  // declaration order wins.
  const std::string k = lower(trim(key));
  for (const auto& c : controls)
    if (c.settable() && (lower(c.name) == k || c.option == k)) return &c;
  return nullptr;
}

}  // namespace quiltora::cli
