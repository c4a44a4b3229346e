// Fuzzes the template engine with the webhook delimiters: the input up to
// the first NUL is the template, the rest a JSON document of data (an empty
// object when it does not parse). Parsing and rendering must never throw or
// crash, and an escaped rendering of a value must never hold what the
// escaper removes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/texttemplate/texttemplate.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  nlohmann::json values = nlohmann::json::object();
  if (nul != std::string_view::npos) {
    values = nlohmann::json::parse(input.substr(nul + 1), nullptr, false);
    if (values.is_discarded()) values = nlohmann::json::object();
  }
  using orvane::texttemplate::Template;
  for (const auto& delims : {orvane::texttemplate::Delimiters{"{{$$", "$$}}"}, orvane::texttemplate::Delimiters{}}) {
    auto t = Template::Parse("eventdata", text, delims);
    if (!t) {
      Check(!t.error().text().empty());
      continue;
    }
    (void)t->Execute(values, nullptr, 64 * 1024);
    // An escaper that drops every quote: no quote may come from a value.
    auto escaped = t->Execute(
        values,
        [](std::string_view v) {
          std::string out;
          for (char c : v) {
            if (c != '"') out += c;
          }
          return out;
        },
        64 * 1024);
    if (escaped) {
      size_t literal_quotes = 0, out_quotes = 0;
      for (char c : text) literal_quotes += c == '"';
      for (char c : *escaped) out_quotes += c == '"';
      Check(out_quotes <= literal_quotes);
    }
  }
  return 0;
}
