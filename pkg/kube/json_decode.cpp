#include "pkg/kube/json_decode.h"

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "pkg/jsondepth/parse.h"

namespace orvane::kube {
namespace {

namespace od = simdjson::ondemand;

// Bodies up to this size reuse one parser per thread; a larger one gets its
// own, so that its buffers are given back with it.
constexpr size_t kReusedParserBytes = size_t{1} << 20;

std::string_view WithoutTrailingBlanks(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

bool HasControlCharacter(std::string_view s) {
  unsigned char low = 0x20;
  for (unsigned char c : s) low = c < low ? c : low;
  return low < 0x20;
}

// simdjson lets raw control characters inside strings through; JSON (and
// nlohmann) refuse them. `raw` points just past a key's opening quote.
bool RawKeyHasControlCharacter(const char* raw) {
  for (const char* p = raw;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return false;
    if (c == '\\') {
      ++p;
      continue;
    }
    if (c < 0x20) return true;
  }
}

// -?(0|[1-9][0-9]*): an integer as JSON writes it.
bool IsIntegerToken(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  if (i == t.size()) return false;
  if (t[i] == '0') return i + 1 == t.size();
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

bool ReadString(od::value& v, Object& out) {
  std::string_view raw = WithoutTrailingBlanks(v.raw_json_token());
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view content = raw.substr(1, raw.size() - 2);
  if (HasControlCharacter(content)) return false;
  // Most strings have no escape: their text is copied as it stands, without
  // going through the parser's unescaping buffer.
  if (content.find('\\') == std::string_view::npos) {
    out = std::string(content);
    return true;
  }
  std::string_view unescaped;
  if (v.get_string().get(unescaped)) return false;
  out = std::string(unescaped);
  return true;
}

bool ReadNumber(od::value& v, Object& out) {
  std::string_view raw = WithoutTrailingBlanks(v.raw_json_token());
  if (IsIntegerToken(raw)) {
    const char* end = raw.data() + raw.size();
    if (raw.front() == '-') {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(raw.data(), end, i);
      if (ec == std::errc() && p == end) {
        out = i;
        return true;
      }
    } else {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(raw.data(), end, u);
      if (ec == std::errc() && p == end) {
        out = u;
        return true;
      }
    }
    // Out of the 64-bit range: floating point, as nlohmann reads it.
  }
  double d = 0;
  if (v.get_double().get(d)) return false;
  out = d;
  return true;
}

// `depth`: of the arrays and objects around `v`. Deeper than the bound of
// documents from outside, the fast path gives up; the fallback refuses it.
bool Fill(od::value v, Object& out, size_t depth) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      if (depth >= jsondepth::kMaxDepth) return false;
      od::object object;
      if (v.get_object().get(object)) return false;
      out = Object::object();
      auto& members = out.get_ref<Object::object_t&>();
      for (auto field_result : object) {
        od::field field;
        if (std::move(field_result).get(field)) return false;
        const char* raw_key = field.key().raw();
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        if (HasControlCharacter(key) && RawKeyHasControlCharacter(raw_key)) return false;
        Object& slot = members[std::string(key)];  // a repeated key: the last value stays
        if (!Fill(field.value(), slot, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      if (depth >= jsondepth::kMaxDepth) return false;
      od::array array;
      if (v.get_array().get(array)) return false;
      out = Object::array();
      auto& elements = out.get_ref<Object::array_t&>();
      for (auto element_result : array) {
        od::value element;
        if (std::move(element_result).get(element)) return false;
        elements.emplace_back();
        if (!Fill(element, elements.back(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string:
      return ReadString(v, out);
    case od::json_type::number:
      return ReadNumber(v, out);
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out = b;
      return true;
    }
    case od::json_type::null: {
      bool null = false;
      if (v.is_null().get(null) || !null) return false;
      out = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Object> DecodeJSONFast(std::string& text) {
  size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  simdjson::padded_string_view view(text.data(), text.size(), text.capacity());

  thread_local od::parser reused;
  od::parser own;
  od::parser& parser = text.size() <= kReusedParserBytes ? reused : own;
  od::document doc;
  if (parser.iterate(view).get(doc)) return std::nullopt;
  od::value root;
  if (doc.get_value().get(root)) return std::nullopt;
  Object out;
  if (!Fill(root, out, 0)) return std::nullopt;
  // Past the root value only blanks may follow.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return out;
}

std::optional<Object> DecodeJSON(std::string& text) {
  // What the fast path passes on, nlohmann decides: it reads the rare
  // documents above and refuses what is not JSON.
  if (auto fast = DecodeJSONFast(text)) return fast;
  Object j = jsondepth::Parse(text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace orvane::kube
