/*
 * Finds clashes in two steps around a table read: ClashLookupOf collects what to ask for, and
 * ClashingKeys replays the batch in row order against the keys that came back. Rows without a
 * sender-scoped id take no part.
 */
#include "internal/auditserver/event_clashes.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/auditserver/event_rows.h"

namespace orvane::auditserver {

ClashLookup ClashLookupOf(const std::vector<AuditRow>& rows) {
  ClashLookup out;
  std::unordered_set<std::string_view> keys, ids;
  for (const AuditRow& r : rows) {
    const std::string_view id = SenderScopedId(r);
    if (id.empty()) continue;
    if (keys.insert(r.EventId).second) out.keys.push_back(r.EventId);
    if (ids.insert(id).second) out.scoped_ids.emplace_back(id);
  }
  return out;
}

std::vector<std::string> ClashingKeys(const std::vector<AuditRow>& rows, const std::vector<std::string>& stored) {
  // The keys in use under each scoped id: the table's, then the batch's as
  // it is read.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> in_use;
  for (const std::string& key : stored) {
    if (key.size() != kKeyWithIdChars) continue;
    in_use[std::string_view(key).substr(0, kScopedIdChars)].insert(key);
  }
  std::vector<std::string> out;
  for (const AuditRow& r : rows) {
    const std::string_view id = SenderScopedId(r);
    if (id.empty()) continue;
    auto& keys = in_use[id];
    // Taken before the insert, which would make the set non-empty. With nothing stored, keys A, B,
    // A under one id yield only B: the first A finds no key, the second is a resend.
    const bool used = !keys.empty();
    if (keys.insert(r.EventId).second && used) out.push_back(r.EventId);
  }
  return out;
}

}  // namespace orvane::auditserver
