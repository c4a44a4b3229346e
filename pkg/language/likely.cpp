// Likely subtags: the script and region a language is most often written in
// and spoken in, after the CLDR likely-subtags data, for the languages an
// application is likely to meet. Languages not listed have an unknown script.
#include "pkg/language/tag.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orvane::language {
namespace {

// One table row: a language with the script and region assumed when a tag leaves them out. The
// views refer to string literals, which live for the whole program, so a row owns no memory and
// the table can be constexpr. New rows need the casing Parse produces (lower, title, upper),
// because comparisons are exact.
struct Likely {
  std::string_view language;
  std::string_view script;
  std::string_view region;
};

// Sorted by language for binary search.
constexpr std::array kLikely = {
    Likely{"af", "Latn", "ZA"}, Likely{"am", "Ethi", "ET"}, Likely{"ar", "Arab", "EG"}, Likely{"as", "Beng", "IN"},
    Likely{"az", "Latn", "AZ"}, Likely{"be", "Cyrl", "BY"}, Likely{"bg", "Cyrl", "BG"}, Likely{"bn", "Beng", "BD"},
    Likely{"bo", "Tibt", "CN"}, Likely{"bs", "Latn", "BA"}, Likely{"ca", "Latn", "ES"}, Likely{"cs", "Latn", "CZ"},
    Likely{"cy", "Latn", "GB"}, Likely{"da", "Latn", "DK"}, Likely{"de", "Latn", "DE"}, Likely{"el", "Grek", "GR"},
    Likely{"en", "Latn", "US"}, Likely{"eo", "Latn", "001"}, Likely{"es", "Latn", "ES"}, Likely{"et", "Latn", "EE"},
    Likely{"eu", "Latn", "ES"}, Likely{"fa", "Arab", "IR"}, Likely{"fi", "Latn", "FI"}, Likely{"fil", "Latn", "PH"},
    Likely{"fo", "Latn", "FO"}, Likely{"fr", "Latn", "FR"}, Likely{"ga", "Latn", "IE"}, Likely{"gl", "Latn", "ES"},
    Likely{"gu", "Gujr", "IN"}, Likely{"ha", "Latn", "NG"}, Likely{"he", "Hebr", "IL"}, Likely{"hi", "Deva", "IN"},
    Likely{"hr", "Latn", "HR"}, Likely{"hu", "Latn", "HU"}, Likely{"hy", "Armn", "AM"}, Likely{"id", "Latn", "ID"},
    Likely{"ig", "Latn", "NG"}, Likely{"is", "Latn", "IS"}, Likely{"it", "Latn", "IT"}, Likely{"iw", "Hebr", "IL"},
    Likely{"ja", "Jpan", "JP"}, Likely{"jv", "Latn", "ID"}, Likely{"ka", "Geor", "GE"}, Likely{"kk", "Cyrl", "KZ"},
    Likely{"km", "Khmr", "KH"}, Likely{"kn", "Knda", "IN"}, Likely{"ko", "Kore", "KR"}, Likely{"ku", "Latn", "TR"},
    Likely{"ky", "Cyrl", "KG"}, Likely{"la", "Latn", "VA"}, Likely{"lb", "Latn", "LU"}, Likely{"lo", "Laoo", "LA"},
    Likely{"lt", "Latn", "LT"}, Likely{"lv", "Latn", "LV"}, Likely{"mg", "Latn", "MG"}, Likely{"mi", "Latn", "NZ"},
    Likely{"mk", "Cyrl", "MK"}, Likely{"ml", "Mlym", "IN"}, Likely{"mn", "Cyrl", "MN"}, Likely{"mr", "Deva", "IN"},
    Likely{"ms", "Latn", "MY"}, Likely{"mt", "Latn", "MT"}, Likely{"my", "Mymr", "MM"}, Likely{"nb", "Latn", "NO"},
    Likely{"ne", "Deva", "NP"}, Likely{"nl", "Latn", "NL"}, Likely{"nn", "Latn", "NO"}, Likely{"no", "Latn", "NO"},
    Likely{"or", "Orya", "IN"}, Likely{"pa", "Guru", "IN"}, Likely{"pl", "Latn", "PL"}, Likely{"ps", "Arab", "AF"},
    Likely{"pt", "Latn", "BR"}, Likely{"ro", "Latn", "RO"}, Likely{"ru", "Cyrl", "RU"}, Likely{"rw", "Latn", "RW"},
    Likely{"sd", "Arab", "PK"}, Likely{"si", "Sinh", "LK"}, Likely{"sk", "Latn", "SK"}, Likely{"sl", "Latn", "SI"},
    Likely{"so", "Latn", "SO"}, Likely{"sq", "Latn", "AL"}, Likely{"sr", "Cyrl", "RS"}, Likely{"sv", "Latn", "SE"},
    Likely{"sw", "Latn", "TZ"}, Likely{"ta", "Taml", "IN"}, Likely{"te", "Telu", "IN"}, Likely{"tg", "Cyrl", "TJ"},
    Likely{"th", "Thai", "TH"}, Likely{"ti", "Ethi", "ET"}, Likely{"tk", "Latn", "TM"}, Likely{"tl", "Latn", "PH"},
    Likely{"tr", "Latn", "TR"}, Likely{"tt", "Cyrl", "RU"}, Likely{"ug", "Arab", "CN"}, Likely{"uk", "Cyrl", "UA"},
    Likely{"ur", "Arab", "PK"}, Likely{"uz", "Latn", "UZ"}, Likely{"vi", "Latn", "VN"}, Likely{"xh", "Latn", "ZA"},
    Likely{"yi", "Hebr", "001"}, Likely{"yo", "Latn", "NG"}, Likely{"yue", "Hant", "HK"}, Likely{"zh", "Hans", "CN"},
    Likely{"zu", "Latn", "ZA"},
};

// Finds a language's row by binary search, or returns null when the table has none. The key has to
// be lower case, as Parse leaves it; "EN" would not be found. The table must stay sorted, with a
// longer code after its own prefix (fi, fil, fo), or existing rows can be missed. The pointer
// leads into the static table, so callers must not free it.
const Likely* Find(std::string_view language) {
  auto it = std::lower_bound(kLikely.begin(), kLikely.end(), language,
                             [](const Likely& l, std::string_view v) { return l.language < v; });
  // lower_bound gives the first row not less than the key, which need not be equal: "cz" lands on
  // "da", and "zz" on the end. The end test comes first because there is no row to read there.
  return it != kLikely.end() && it->language == language ? &*it : nullptr;
}

// Regions where Chinese without a script subtag is taken to be written in Hant. Codes must be
// upper case.
bool IsTraditionalChineseRegion(std::string_view region) {
  return region == "TW" || region == "HK" || region == "MO";
}

}  // namespace

std::string Tag::MaxScript() const {
  if (!script.empty()) return script;
  // Has to come before the table, whose single zh row says Hans: zh-TW gives Hant here, while
  // zh-SG and plain zh go on to Hans.
  if (language == "zh" && IsTraditionalChineseRegion(region)) return "Hant";
  const Likely* l = Find(language);
  // "Zzzz" equals itself, so two tags of the same unlisted language, neither with a script, still
  // compare as sharing one.
  return l ? std::string(l->script) : "Zzzz";
}

std::string Tag::MaxRegion() const {
  if (!region.empty()) return region;
  // Reads the script field as given, not MaxScript(): zh-Hant gives TW, while plain zh falls
  // through to CN. This way zh-Hant and zh-TW fill in to the same script and region.
  if (language == "zh" && script == "Hant") return "TW";
  if (language == "sr" && script == "Latn") return "RS";
  const Likely* l = Find(language);
  return l ? std::string(l->region) : "ZZ";
}

}  // namespace orvane::language
