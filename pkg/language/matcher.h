// Language matching in the manner of the CLDR language-matching rules: a
// desired list (best first) is matched against the languages an application
// supports, scoring each pair by language, script and region.
#pragma once

#include <cstddef>
#include <vector>

#include "pkg/language/tag.h"

namespace orvane::language {

enum class Confidence {
  kNo,     // nothing matched; the default (or same-script) language was chosen
  kLow,    // same language, a different but related script (zh-Hant / zh-Hans)
  kHigh,   // same language and script, another region (en-GB for en-US)
  kExact,  // same language, script and region, after filling likely subtags
};

struct Match {
  size_t index = 0;  // into the supported list
  Confidence confidence = Confidence::kNo;
};

class Matcher {
 public:
  struct Options {
    // When nothing matches, take the first supported language written in the
    // same script as a desired one (desired order first) before the default.
    bool prefer_same_script = false;
  };

  // `supported` must not be empty; its first entry is the default.
  explicit Matcher(std::vector<Tag> supported) : Matcher(std::move(supported), Options{}) {}
  Matcher(std::vector<Tag> supported, Options options);

  // Desired tags are taken in order: the first one that matches some
  // supported language with at least High confidence wins; otherwise the first
  // Low match; otherwise no match.
  Match Best(const std::vector<Tag>& desired) const;

  const std::vector<Tag>& supported() const { return supported_; }

 private:
  std::vector<Tag> supported_;
  Options options_;
};

// How well one desired tag matches one supported tag.
Confidence Compare(const Tag& desired, const Tag& supported);

}  // namespace orvane::language
