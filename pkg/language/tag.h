// BCP 47 language tags (RFC 5646): well-formedness parsing, canonical case,
// the likely script and region of a tag, and HTTP Accept-Language lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::language {

struct Tag {
  std::string language;  // lower case; "und" when the tag names no language
  std::string script;    // title case ("Latn"), empty when not given
  std::string region;    // upper case or three digits, empty when not given
  std::vector<std::string> variants;  // lower case
  std::string extensions;  // extension and private-use subtags, lower case, "-" separated

  // The canonical text ("zh-Hant-TW", "en-US-u-ca-gregory").
  std::string String() const;
  bool operator==(const Tag&) const = default;

  // The script the tag is written in: its own script subtag, else the likely
  // script of its language and region ("Zzzz" when unknown).
  std::string MaxScript() const;
  // The tag's region, else the likely region of its language and script
  // ("ZZ" when unknown).
  std::string MaxRegion() const;
};

// Parses a well-formed tag; "_" is accepted as a separator. Anything else
// fails with "language: tag is not well-formed".
Result<Tag> Parse(std::string_view text);

// Parses an Accept-Language value into tags, best first: entries are
// separated by commas, each a tag (or "*", read as "und") with an optional
// ";q=" weight from 0 to 1. Entries of equal weight keep their order, entries
// of weight 0 are dropped, an empty text gives no tags. A malformed tag or
// weight fails the whole list.
Result<std::vector<Tag>> ParseAcceptLanguage(std::string_view text);

}  // namespace orvane::language
