/*
 * Writes a JSON value as compact text by walking it recursively and appending to one caller-owned
 * string. Containers write their own punctuation and recurse for their members, while strings and
 * integers go through helpers that append straight to the output. Floating-point values are left
 * to nlohmann, so their text stays the library's own. Text written before an exception stays in
 * the output.
 */
#include "standins/kube-apiserver/json_text.h"

#include <simdjson.h>

#include <charconv>

namespace orvane::standins::kubeapiserver {
namespace {

using json = nlohmann::json;

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
    }
  }
}

void AppendString(std::string& out, const std::string& s) {
  bool ascii = true;
  // UTF-8 validation is needed only when some byte has its high bit set, since pure ASCII is valid
  // UTF-8.
  for (unsigned char c : s) ascii &= c < 0x80;
  if (!ascii && !simdjson::validate_utf8(s.data(), s.size())) {
    (void)json(s).dump();  // nlohmann's own refusal (type_error 316)
  }
  out += '"';
  size_t plain_from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // DEL (0x7f) and the bytes of multi-byte characters pass as plain text. For a"b the quote at
    // index 1 flushes "a", is escaped, and the next run starts at index 2.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain_from, i - plain_from);
    AppendEscape(out, c);
    plain_from = i + 1;
  }
  // When the last byte was escaped, plain_from equals the size, which append accepts and adds
  // nothing.
  out.append(s, plain_from, std::string::npos);
  out += '"';
}

template <class Int>
void AppendInteger(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to end.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void AppendJsonText(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : j.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendJsonText(out, value);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : j.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendJsonText(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      AppendString(out, j.get_ref<const json::string_t&>());
      return;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::number_integer:
      AppendInteger(out, j.get<json::number_integer_t>());
      return;
    case json::value_t::number_unsigned:
      AppendInteger(out, j.get<json::number_unsigned_t>());
      return;
    default:
      // Floating point (nlohmann's shortest round-trip form), binary.
      out += j.dump();
      return;
  }
}

}  // namespace orvane::standins::kubeapiserver
