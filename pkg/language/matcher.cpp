/*
 * Scores pairs of language tags and picks the supported one that best serves a preference list.
 * Compare narrows from language to script to region, using MaxScript and MaxRegion to fill in
 * absent subtags. Best applies it to the desired tags in order, then falls back to a weaker match,
 * optionally to a shared script, and last to index 0.
 */
#include "pkg/language/matcher.h"

#include <optional>

namespace orvane::language {
namespace {

// Scripts of one language that readers of either can still follow somewhat.
bool RelatedScripts(const std::string& language, const std::string& a, const std::string& b) {
  if (language == "zh") return (a == "Hans" && b == "Hant") || (a == "Hant" && b == "Hans");
  return false;
}

// Norwegian Bokmål is what "no" means in practice.
std::string BaseLanguage(const std::string& language) { return language == "no" ? "nb" : language; }

}  // namespace

Confidence Compare(const Tag& desired, const Tag& supported) {
  if (desired.language == "und" || desired.language.empty()) return Confidence::kNo;
  const std::string language = BaseLanguage(desired.language);
  if (language != BaseLanguage(supported.language)) return Confidence::kNo;
  const std::string ds = desired.MaxScript(), ss = supported.MaxScript();
  if (ds != ss) return RelatedScripts(language, ds, ss) ? Confidence::kLow : Confidence::kNo;
  return desired.MaxRegion() == supported.MaxRegion() ? Confidence::kExact : Confidence::kHigh;
}

Matcher::Matcher(std::vector<Tag> supported, Options options)
    : supported_(std::move(supported)), options_(options) {
  // Keeps index 0 valid, since Best returns it when nothing fits.
  if (supported_.empty()) supported_.push_back(Tag{"und"});
}

Match Matcher::Best(const std::vector<Tag>& desired) const {
  std::optional<Match> low;
  for (const Tag& want : desired) {
    Match best;
    for (size_t i = 0; i < supported_.size(); ++i) {
      Confidence c = Compare(want, supported_[i]);
      // Strictly greater, so the earliest supported tag wins a tie: zh-CN is exact for both zh and
      // zh-Hans, and a list in that order picks zh.
      if (c > best.confidence) best = Match{i, c};
    }
    if (best.confidence >= Confidence::kHigh) return best;
    if (best.confidence == Confidence::kLow && !low) low = best;
  }
  if (low) return *low;
  if (options_.prefer_same_script) {
    for (const Tag& want : desired) {
      if (want.language == "und") continue;
      const std::string script = want.MaxScript();
      // Unlisted languages without a script all read as "Zzzz", so equality would not mean a
      // shared script.
      if (script == "Zzzz") continue;
      for (size_t i = 0; i < supported_.size(); ++i) {
        if (supported_[i].MaxScript() == script) return Match{i, Confidence::kNo};
      }
    }
  }
  return Match{0, Confidence::kNo};
}

}  // namespace orvane::language
