#include "api/auditsdk/v1alpha1/types/audit_fit.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "pkg/base/one_line.h"

namespace orvane::auditsdk::v1alpha1::types {
namespace audit_fit_detail {

// The bytes of the character at s[i]: a whole valid UTF-8 sequence, or the
// one byte there when it starts none (the JSON form writes it as U+FFFD).
size_t CharBytes(std::string_view s, size_t i) {
  uint32_t cp;
  return std::max<size_t>(1, logline::Utf8SequenceAt(s, i, cp));
}

// Byte length of the first `chars` characters of s (all of s when shorter).
size_t PrefixBytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t c = 0; c < chars && i < s.size(); ++c) i += CharBytes(s, i);
  return i;
}

bool CutList(StringList& list, size_t max_chars) {
  if (!list) return false;
  bool cut = false;
  if (list->size() > kMaxListEntries) {
    list->resize(kMaxListEntries - 1);
    list->emplace_back(kCutMark);
    cut = true;
  }
  for (auto& entry : *list) cut |= CutText(entry, max_chars);
  return cut;
}

bool CutSet(std::optional<std::set<std::string>>& set, size_t max_chars) {
  if (!set) return false;
  const bool too_many = set->size() > kMaxListEntries;
  const bool too_long =
      std::any_of(set->begin(), set->end(), [&](const std::string& e) { return e.size() > max_chars; });
  if (!too_many && !too_long) return false;
  bool cut = too_many;
  std::set<std::string> kept;
  for (const auto& entry : *set) {
    if (too_many && kept.size() == kMaxListEntries - 1) break;
    std::string e = entry;
    cut |= CutText(e, max_chars);
    kept.insert(std::move(e));
  }
  if (too_many) kept.emplace(kCutMark);
  *set = std::move(kept);
  return cut;
}

void MarkMapCut(std::map<std::string, std::string>& map, size_t dropped) {
  map[std::string(kCutMark)] = std::to_string(dropped) + " entries cut";
}

bool CutMap(std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return false;
  const bool too_many = map->size() > kMaxListEntries;
  const bool too_long = std::any_of(map->begin(), map->end(), [](const auto& kv) {
    return kv.first.size() > kShortColumnChars || kv.second.size() > kDetailLongChars;
  });
  if (!too_many && !too_long) return false;
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : *map) {
    if (too_many && kept.size() == kMaxListEntries - 1) break;
    std::string k = key, v = value;
    CutText(k, kShortColumnChars);
    CutText(v, kDetailLongChars);
    kept[std::move(k)] = std::move(v);
  }
  if (too_many) MarkMapCut(kept, map->size() - kept.size());
  *map = std::move(kept);
  return true;
}

// The bytes of a list's entries, its cut mark left out.
size_t ListBytes(const StringList& list) {
  size_t n = 0;
  if (list) {
    for (const auto& e : *list) n += e == kCutMark ? 0 : e.size() + 3;
  }
  return n;
}

size_t SetBytes(const std::optional<std::set<std::string>>& set) {
  size_t n = 0;
  if (set) {
    for (const auto& e : *set) n += e == kCutMark ? 0 : e.size() + 4;
  }
  return n;
}

size_t MapBytes(const std::optional<std::map<std::string, std::string>>& map) {
  size_t n = 0;
  if (map) {
    for (const auto& [k, v] : *map) n += k == kCutMark ? 0 : k.size() + v.size() + 4;
  }
  return n;
}

// A bound of the event's JSON size: every byte of a text written as at most
// six (an escape), plus the keys and punctuation of the form.
size_t JsonBytesBound(const Audit& e) {
  size_t text = e.Kind.size() + e.ApiVersion.size() + e.Level.size() + e.AuditID.size() + e.Stage.size() +
                e.RequestURI.size() + e.Verb.size() + e.User.Username.size() + e.ImpersonatedUser.Username.size() +
                e.UserAgent.size() + e.ObjectRef.Name.size() + e.ObjectRef.Resource.size() +
                e.ObjectRef.Namespace.size() + e.ObjectRef.ApiGroup.size() + e.ObjectRef.ApiVersion.size() +
                e.ResponseStatus.Status.size() + e.ResponseStatus.Reason.size() +
                e.Annotations.AuthorizationK8SIoDecision.size() + e.Annotations.AuthorizationK8SIoReason.size() +
                e.ClusterName.size() + ListBytes(e.User.Groups) + ListBytes(e.ImpersonatedUser.Groups) +
                ListBytes(e.SourceIPs) + SetBytes(e.ResponseStatus.Metadata) + MapBytes(e.ExtraExplain);
  constexpr size_t kFormBytes = 1024;  // keys, braces, numbers and times
  return text * 6 + kFormBytes;
}

// The JSON line's size, line feed included; over the limit when it cannot
// be written (the time is out of range: no cut helps, the sender reports it).
size_t LineBytes(const Audit& e) {
  auto line = MarshalAudit(e);
  return line ? line->size() + 1 : 0;
}

// Drops the later half of the longest list of the event (its entries kept
// and marked); false when no list has anything left to drop.
bool ShrinkLongestList(Audit& e) {
  const size_t groups = ListBytes(e.User.Groups), impersonated = ListBytes(e.ImpersonatedUser.Groups),
               ips = ListBytes(e.SourceIPs), metadata = SetBytes(e.ResponseStatus.Metadata),
               extra = MapBytes(e.ExtraExplain);
  const size_t longest = std::max({groups, impersonated, ips, metadata, extra});
  if (longest == 0) return false;
  auto halve_list = [](StringList& list) {
    // The mark, when already there, stays last.
    if (!list->empty() && list->back() == kCutMark) list->pop_back();
    if (list->size() <= 1) {
      list->clear();
    } else {
      list->resize(list->size() / 2);
    }
    list->emplace_back(kCutMark);
  };
  if (longest == groups) {
    halve_list(e.User.Groups);
  } else if (longest == impersonated) {
    halve_list(e.ImpersonatedUser.Groups);
  } else if (longest == ips) {
    halve_list(e.SourceIPs);
  } else if (longest == metadata) {
    auto& set = *e.ResponseStatus.Metadata;
    set.erase(std::string(kCutMark));
    const size_t keep = set.size() <= 1 ? 0 : set.size() / 2;
    set.erase(std::next(set.begin(), static_cast<std::ptrdiff_t>(keep)), set.end());
    set.emplace(kCutMark);
  } else {
    auto& map = *e.ExtraExplain;
    size_t dropped = 0;
    if (auto mark = map.find(std::string(kCutMark)); mark != map.end()) {
      std::from_chars(mark->second.data(), mark->second.data() + mark->second.size(), dropped);
      map.erase(mark);
    }
    const size_t keep = map.size() <= 1 ? 0 : map.size() / 2;
    dropped += map.size() - keep;
    map.erase(std::next(map.begin(), static_cast<std::ptrdiff_t>(keep)), map.end());
    MarkMapCut(map, dropped);
  }
  return true;
}

}  // namespace audit_fit_detail

bool CutText(std::string& text, size_t max_chars) {
  using namespace audit_fit_detail;
  // A text no longer in bytes than its width is short enough: the common
  // case costs one comparison.
  if (max_chars == 0 || text.size() <= max_chars) return false;
  const size_t keep = PrefixBytes(text, max_chars);
  if (keep == text.size()) return false;
  // Room for the mark: one character fewer of the text.
  text.resize(PrefixBytes(text, max_chars - 1));
  text += kCutMark;
  return true;
}

bool FitAudit(Audit& e) {
  using namespace audit_fit_detail;
  bool cut = false;
  for (std::string* t : {&e.ObjectRef.Name, &e.UserAgent, &e.RequestURI}) cut |= CutText(*t, kLongColumnChars);
  for (std::string* t : {&e.Verb, &e.ObjectRef.Resource, &e.User.Username, &e.ImpersonatedUser.Username,
                         &e.ClusterName}) {
    cut |= CutText(*t, kShortColumnChars);
  }
  for (std::string* t : {&e.Kind, &e.ApiVersion, &e.Level, &e.AuditID, &e.Stage, &e.ObjectRef.Namespace,
                         &e.ObjectRef.ApiGroup, &e.ObjectRef.ApiVersion, &e.ResponseStatus.Status,
                         &e.ResponseStatus.Reason, &e.Annotations.AuthorizationK8SIoDecision,
                         &e.Annotations.AuthorizationK8SIoReason}) {
    cut |= CutText(*t, kDetailShortChars);
  }
  cut |= CutList(e.User.Groups, kShortColumnChars);
  cut |= CutList(e.ImpersonatedUser.Groups, kShortColumnChars);
  cut |= CutList(e.SourceIPs, kShortColumnChars);
  cut |= CutSet(e.ResponseStatus.Metadata, kShortColumnChars);
  cut |= CutMap(e.ExtraExplain);
  // The texts alone fit the line whatever they hold; only the lists can
  // still make it too long, and they give way, longest first.
  if (JsonBytesBound(e) < kMaxEventLineBytes) return cut;
  while (LineBytes(e) > kMaxEventLineBytes && ShrinkLongestList(e)) cut = true;
  return cut;
}

}  // namespace orvane::auditsdk::v1alpha1::types
