/*
 * Turns template text into a flat list of literal and action nodes, then renders that list against
 * JSON data. Parse looks for delimiter pairs and gives each action body to ParseChain, which
 * returns the field names. Execute follows those names through the data, prints the value it
 * reaches with PrintValue, applies the escaper and appends the result. Each node keeps the line it
 * starts on, so execution errors about a value can point back to the source text.
 */
#include "pkg/texttemplate/texttemplate.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace orvane::texttemplate {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsFieldChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;  // letters of other scripts, as UTF-8
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A short, printable excerpt of what was found, for error texts.
std::string Quote(std::string_view s) {
  constexpr size_t kMax = 40;
  std::string out = "\"";
  // The limit counts input bytes, so the excerpt itself can be longer: 40 control bytes come out
  // as 160 characters.
  for (size_t i = 0; i < s.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > kMax) out += "...";
  return out + "\"";
}

// The chain of an action: "." or ".A.B"; anything else is refused.
Result<std::vector<std::string>> ParseChain(std::string_view action, const std::string& where) {
  std::string_view s = Trim(action);
  if (s.empty()) return Fail(where + "missing value for command");
  // An empty chain stands for the whole data; Execute then has no names to follow.
  if (s == ".") return std::vector<std::string>{};
  if (s.front() != '.') return Fail(where + "unsupported action " + Quote(s) + ": only field references are allowed");
  std::vector<std::string> fields;
  size_t i = 0;
  // Each turn takes one dot and one name, so ".A.B" gives A and B. A character outside IsFieldChar
  // ends the name and fails on the next turn: ".A-B" is refused at "-B".
  while (i < s.size()) {
    if (s[i] != '.') return Fail(where + "unexpected " + Quote(s.substr(i)) + " in field reference");
    ++i;
    size_t start = i;
    while (i < s.size() && IsFieldChar(s[i])) ++i;
    // Catches a dot with no name after it, as in "..ID" or a trailing ".ID.".
    if (i == start) return Fail(where + "bad field reference " + Quote(s));
    fields.emplace_back(s.substr(start, i - start));
    // Checked after the name is added, so 32 names pass and the 33rd fails.
    if (fields.size() > kMaxFieldDepth) return Fail(where + "field reference too deep");
  }
  return fields;
}

// Appends to out while recursing, with depth 0 for the outermost value. A leaf inside 64 lists
// sits at depth 64 and prints; one more list fails. On failure out holds partial text, which
// PrintValue drops by returning only the error.
Result<void> Print(const nlohmann::json& v, bool numbersAsFloat, size_t depth, std::string& out) {
  if (depth > kMaxValueDepth) return Fail("value nested too deeply to print");
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return Ok();
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case nlohmann::json::value_t::number_integer:
      if (numbersAsFloat) {
        // Integers beyond 2^53 may be rounded by the conversion to double.
        out += FormatFloat(static_cast<double>(v.get<int64_t>()));
      } else {
        out += std::to_string(v.get<int64_t>());
      }
      return Ok();
    case nlohmann::json::value_t::number_unsigned:
      if (numbersAsFloat) {
        out += FormatFloat(static_cast<double>(v.get<uint64_t>()));
      } else {
        out += std::to_string(v.get<uint64_t>());
      }
      return Ok();
    case nlohmann::json::value_t::number_float:
      out += FormatFloat(v.get<double>());
      return Ok();
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return Ok();
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        if (auto r = Print(item, numbersAsFloat, depth + 1, out); !r) return r;
      }
      out += ']';
      return Ok();
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object keys sorted.
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        if (auto r = Print(item, numbersAsFloat, depth + 1, out); !r) return r;
      }
      out += ']';
      return Ok();
    }
    case nlohmann::json::value_t::binary:
      out += "[]";
      return Ok();
  }
  return Ok();
}

}  // namespace

std::string FormatFloat(double v) {
  // NaN and the infinities are handled first because they have no exponent for the code below to
  // read.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // The shortest digits that read back as v, in exponent form; the exponent
  // decides the final form.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf.data(), end);
  auto e = sci.find('e');
  // The text after 'e' has a sign and at least two digits, such as "+06", which stoi reads as 6.
  int exp = std::stoi(sci.substr(e + 1));
  // 1234567 becomes "1.234567e+06" with exponent 6 and is returned as it is. 123456 has exponent 5
  // and is written again in fixed form, as is 0.0001 with exponent -4.
  if (exp < -4 || exp >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (fec != std::errc()) return sci;
  return std::string(buf.data(), fend);
}

Result<std::string> PrintValue(const nlohmann::json& value, bool numbersAsFloat) {
  std::string out;
  if (auto r = Print(value, numbersAsFloat, 0, out); !r) return std::unexpected(r.error());
  return out;
}

Result<Template> Template::Parse(std::string name, std::string_view text, const Delimiters& delims) {
  // Built before name is moved into the template below; from there on, only this copy serves the
  // error texts.
  const std::string prefix = "template: " + name + ":";
  // An empty delimiter would be found at every position, so no action could be told apart from
  // literal text.
  if (delims.left.empty() || delims.right.empty()) return Fail(prefix + "1: empty delimiter");
  if (text.size() > kMaxTemplateBytes) {
    return Fail(prefix + "1: template longer than " + std::to_string(kMaxTemplateBytes) + " bytes");
  }
  Template t;
  t.name_ = std::move(name);
  int line = 1;
  size_t pos = 0;
  auto count_lines = [&line](std::string_view s) {
    for (char c : s) line += c == '\n';
  };
  while (pos < text.size()) {
    size_t open = text.find(delims.left, pos);
    // With no further left delimiter the rest is literal, including any stray right delimiter.
    if (open == std::string_view::npos) {
      t.nodes_.push_back(Node{false, std::string(text.substr(pos)), {}, line});
      break;
    }
    if (open > pos) {
      std::string_view literal = text.substr(pos, open - pos);
      t.nodes_.push_back(Node{false, std::string(literal), {}, line});
      // Counted after the node is stored, so the literal keeps its starting line, and before where
      // is built, so the action gets its own line.
      count_lines(literal);
    }
    const size_t body = open + delims.left.size();
    const std::string where = prefix + std::to_string(line) + ": ";
    // The first right delimiter after the opening one closes the action; there is no quoting that
    // could hide it.
    size_t close = text.find(delims.right, body);
    if (close == std::string_view::npos) return Fail(where + "unclosed action");
    std::string_view action = text.substr(body, close - body);
    auto chain = ParseChain(action, where);
    if (!chain) return std::unexpected(chain.error());
    t.nodes_.push_back(Node{true, {}, std::move(*chain), line});
    // Line breaks inside an action count only for what follows, so a multi-line action is reported
    // on the line where it opens.
    count_lines(action);
    pos = close + delims.right.size();
  }
  return t;
}

Result<std::string> Template::Execute(const nlohmann::json& data, const Escaper& escape, size_t maxOutputBytes) const {
  std::string out;
  auto too_long = [&] {
    return Fail("template: " + name_ + ": output longer than " + std::to_string(maxOutputBytes) + " bytes");
  };
  try {
    for (const Node& n : nodes_) {
      if (!n.is_action) {
        out += n.text;
        if (out.size() > maxOutputBytes) return too_long();
        continue;
      }
      // Walks by pointer into data, so nothing is copied on the way down.
      const nlohmann::json* v = &data;
      bool missing = false;
      std::string path;
      for (const std::string& f : n.fields) {
        if (!v->is_object()) {
          return Fail("template: " + name_ + ":" + std::to_string(n.line) + ": executing " + Quote(name_) +
                      ": can't evaluate field " + f + " of " + (path.empty() ? "." : path) + " (not an object)");
        }
        // Extended only after the object check, so the error names the value that was reached: for
        // ".ID.Length" on a text ID it says field Length of .ID.
        path += "." + f;
        auto it = v->find(f);
        // The first absent name ends the walk, and later names are not looked at. A field that is
        // present but null is different: asking for a name below it is an error.
        if (it == v->end()) {
          missing = true;
          break;
        }
        v = &*it;
      }
      std::string printed;
      if (missing) {
        printed = "<no value>";
      } else {
        auto p = PrintValue(*v);
        if (!p) return Fail("template: " + name_ + ":" + std::to_string(n.line) + ": " + p.error().text());
        printed = std::move(*p);
      }
      // Checked before escaping, so the escaper is not run on a value that is already too long.
      // The total is checked again afterwards because escaping can lengthen the text.
      if (printed.size() > maxOutputBytes) return too_long();
      out += escape ? escape(printed) : printed;
      if (out.size() > maxOutputBytes) return too_long();
    }
  } catch (const std::exception& e) {
    // Out of memory, or an escaper that threw: an error, never a crash.
    return Fail("template: " + name_ + ": " + e.what());
  }
  return out;
}

}  // namespace orvane::texttemplate
