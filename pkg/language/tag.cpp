/*
 * Parses language tags into normalized fields, prints them back, and orders Accept-Language lists
 * by weight. Parse splits the text into subtags and consumes them left to right with one index,
 * telling script, region and variants apart by length and character class. ParseAcceptLanguage
 * cuts its text at commas, reads the weights and leaves the tags themselves to Parse.
 */
#include "pkg/language/tag.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orvane::language {
namespace {

const char* const kNotWellFormed = "language: tag is not well-formed";

// The cast matters because the ctype functions are undefined for most negative values, which a
// plain char can hold for non-ASCII bytes. An empty view would pass, so the three helpers below
// rule that out first.
bool AllOf(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
bool IsAlpha(std::string_view s) { return !s.empty() && AllOf(s, isalpha); }
bool IsDigit(std::string_view s) { return !s.empty() && AllOf(s, isdigit); }
bool IsAlnum(std::string_view s) { return !s.empty() && AllOf(s, isalnum); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string Title(std::string_view s) {
  std::string out = Lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Splits at "-" or "_" and keeps empty pieces, so "en--US" gives three and Parse can reject it.
// The loop runs one step past the last character to emit the final piece. Even empty text
// therefore gives one entry, which lets Parse read parts[0]. The views point into text and must
// not outlive it.
std::vector<std::string_view> Subtags(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A four-character variant must start with a digit: "1996" is one, while "Latn" is not and cannot
// slip in here as a misplaced script.
bool IsVariant(std::string_view s) {
  return (s.size() >= 5 && s.size() <= 8 && IsAlnum(s)) ||
         (s.size() == 4 && std::isdigit(static_cast<unsigned char>(s[0])) && IsAlnum(s));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Tag::String() const {
  std::string out = language.empty() ? "und" : language;
  if (!script.empty()) out += "-" + script;
  if (!region.empty()) out += "-" + region;
  for (const auto& v : variants) out += "-" + v;
  if (!extensions.empty()) out += "-" + extensions;
  return out;
}

Result<Tag> Parse(std::string_view text) {
  auto parts = Subtags(text);
  for (auto p : parts) {
    if (p.empty() || p.size() > 8 || !IsAlnum(p)) return Fail(kNotWellFormed);
  }
  Tag tag;
  size_t i = 0;
  // A private-use tag ("x-whatever") names no language.
  if (Lower(parts[0]) == "x") {
    if (parts.size() < 2) return Fail(kNotWellFormed);
    // i stays 0, so the extension loop below reads the "x" itself: "x-foo" becomes language "und"
    // with extensions "x-foo".
    tag.language = "und";
  } else {
    if (!IsAlpha(parts[0]) || parts[0].size() == 1 || parts[0].size() == 4) return Fail(kNotWellFormed);
    tag.language = Lower(parts[0]);
    i = 1;
    // Up to three extended-language subtags after a two- or three-letter language.
    for (int ext = 0; ext < 3 && i < parts.size() && parts[i].size() == 3 && IsAlpha(parts[i]) && tag.language.size() <= 3; ++ext) {
      tag.language = Lower(parts[i]);  // the extlang is the language proper ("zh-yue" is "yue")
      ++i;
    }
    // Each optional subtag advances i only when it fits, so an absent one costs nothing. In
    // "es-419" the script test fails and 419 becomes the region.
    if (i < parts.size() && parts[i].size() == 4 && IsAlpha(parts[i])) tag.script = Title(parts[i++]);
    if (i < parts.size() && ((parts[i].size() == 2 && IsAlpha(parts[i])) || (parts[i].size() == 3 && IsDigit(parts[i])))) {
      tag.region = Upper(parts[i++]);
    }
    while (i < parts.size() && IsVariant(parts[i])) tag.variants.push_back(Lower(parts[i++]));
  }
  // Extensions: a singleton followed by subtags of 2 to 8 characters; the
  // private-use singleton "x" takes subtags of 1 to 8 and ends the tag.
  std::string ext;
  while (i < parts.size()) {
    std::string singleton = Lower(parts[i]);
    // Whatever is left must open with a single character. "en-US-Latn" fails here, because the
    // script came after the region.
    if (singleton.size() != 1) return Fail(kNotWellFormed);
    bool private_use = singleton == "x";
    // In "en-u-ca-gregory-x-a-b" the u run stops at x, while the x run takes a and b although they
    // are single characters.
    size_t j = i + 1;
    while (j < parts.size() && (private_use || parts[j].size() >= 2)) ++j;
    if (j == i + 1) return Fail(kNotWellFormed);
    for (size_t k = i; k < j; ++k) {
      if (!ext.empty()) ext += '-';
      ext += Lower(parts[k]);
    }
    i = j;
  }
  tag.extensions = std::move(ext);
  return tag;
}

Result<std::vector<Tag>> ParseAcceptLanguage(std::string_view text) {
  struct Weighted {
    Tag tag;
    double q;
  };
  std::vector<Weighted> entries;
  size_t start = 0;
  // The bound includes text.size() so that empty text makes one pass, with an empty entry that is
  // skipped. After the last entry start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;

    double q = 1;
    std::string_view name = entry;
    if (size_t semi = entry.find(';'); semi != std::string_view::npos) {
      name = Trim(entry.substr(0, semi));
      std::string_view weight = Trim(entry.substr(semi + 1));
      if (weight.size() < 2 || (weight[0] != 'q' && weight[0] != 'Q')) return Fail(kNotWellFormed);
      weight = Trim(weight.substr(1));
      if (weight.empty() || weight[0] != '=') return Fail(kNotWellFormed);
      weight = Trim(weight.substr(1));
      auto [end, ec] = std::from_chars(weight.data(), weight.data() + weight.size(), q);
      // The end check refuses trailing text, so "q=0.5;v=1" fails.
      if (ec != std::errc() || end != weight.data() + weight.size() || q < 0 || q > 1) {
        return Fail("language: invalid quality weight");
      }
    }
    if (q == 0) continue;
    // Parse would reject "*" as not alphanumeric, so it is handled first. Compare scores "und" as
    // no match, which leaves the choice to the matcher's fallback.
    if (name == "*") {
      entries.push_back({Tag{"und"}, q});
      continue;
    }
    auto tag = Parse(name);
    if (!tag) return Fail(tag.error());
    entries.push_back({std::move(*tag), q});
  }
  // A stable sort keeps the written order among equal weights: "en;q=0.8,fr,de" becomes fr, de,
  // en.
  std::stable_sort(entries.begin(), entries.end(), [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  std::vector<Tag> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.tag));
  return out;
}

}  // namespace orvane::language
