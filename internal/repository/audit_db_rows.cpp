/*
 * Builds the condition text of the audit queries and cleans texts by walking their UTF-8 bytes.
 * QueryWhere and ReportWhere both start from AuditWindowCondition, which falls back to DaysAgo(1)
 * when a bound is missing, and QueryWhere then joins further conditions on with AND. Filter values
 * go into the caller's sql::Args while the text gets what Add returns, so the two must grow in the
 * same order. CleanText shares no state with the rest.
 */
#include "internal/repository/audit_db_rows.h"

#include <algorithm>

#include "internal/repository/db_time.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository::audit_db {
namespace {

// Appends " AND " between conditions, " WHERE " before the first.
void AuditAddCondition(std::string& where, const std::string& condition) {
  where += where.empty() ? " WHERE " : " AND ";
  where += condition;
}

// The window of a list (milliseconds) or report (seconds): both bounds
// given: between them, both included; otherwise later than a day ago.
std::string AuditWindowCondition(types::Time from, types::Time to, bool bounded, sql::Args& args) {
  if (bounded) {
    // Two statements: the values must be added in the order of their places.
    std::string text = "created_at BETWEEN " + args.Add(from.UTC());
    return text + " AND " + args.Add(to.UTC());
  }
  return "created_at > " + args.Add(DaysAgo(1));
}

}  // namespace

types::Time DaysAgo(int64_t days) {
  // `days` is 64-bit, so the product is too: 30 days give 2,592,000,000 ms, more than 32 bits
  // hold. The range is the caller's concern; ClearAuditsNow refuses bad periods before it calls.
  const int64_t ms = NowMS().UnixMS() - days * 24 * 3600 * 1000;
  return types::Time::NewTimeMS(ms).UTC();
}

template <class Row>
std::string QueryWhere(db::Dialect d, const domain::AuditQuery& q, sql::Args& args, bool& textSet) {
  std::string where;
  const bool bounded = q.Start != 0 && q.End != 0;
  AuditAddCondition(where, AuditWindowCondition(types::Time::NewTimeMS(q.Start), types::Time::NewTimeMS(q.End), bounded, args));
  if constexpr (kHasProduct<Row>) {
    if (!q.QProduct.empty()) AuditAddCondition(where, "q_product = " + args.Add(q.QProduct));
  }
  if (q.Status != 0) AuditAddCondition(where, "status = " + args.Add(static_cast<long long>(q.Status)));

  // The order matters: a fuzzy search uses the first non-empty entry and ignores those after it.
  const std::pair<const std::string*, std::string> texts[] = {
      {&q.AuditName, "audit_name"},     {&q.ResourceName, "resource_name"}, {&q.ResourceType, "resource_type"},
      {&q.SearchUser, UserColumn(d)},   {&q.ClusterName, "cluster_name"},
  };
  textSet = false;
  if (q.SearchType == static_cast<int32_t>(domain::AuditSearchType::kFuzzy)) {
    for (const auto& [value, column] : texts) {
      if (value->empty()) continue;
      AuditAddCondition(where, column + " LIKE " + args.Add(ContainsPattern(*value)));
      textSet = true;
      break;
    }
  } else if (q.SearchType == static_cast<int32_t>(domain::AuditSearchType::kExact)) {
    for (const auto& [value, column] : texts) {
      if (value->empty()) continue;
      AuditAddCondition(where, column + " = " + args.Add(*value));
      textSet = true;
    }
  }
  return where;
}

// The template's body is visible here alone, so a further row type needs its own line or it will
// not link.
template std::string QueryWhere<domain::Audit>(db::Dialect, const domain::AuditQuery&, sql::Args&, bool&);
template std::string QueryWhere<domain::KubeAudit>(db::Dialect, const domain::AuditQuery&, sql::Args&, bool&);

std::string ReportWhere(int64_t start, int64_t end, sql::Args& args) {
  const bool bounded = start != 0 && end != 0;
  return " WHERE " + AuditWindowCondition(types::Time::Unix(start, 0), types::Time::Unix(end, 0), bounded, args);
}

std::string CleanText(std::string_view text, size_t maxChars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (maxChars != 0 && chars == maxChars) break;
    // A run of ASCII other than NUL, most of any text, is kept at once.
    const size_t limit = maxChars == 0 ? text.size() : std::min(text.size(), i + (maxChars - chars));
    // Subtracting 1u wraps NUL to the largest unsigned value, so one comparison accepts 0x01 to
    // 0x7F and stops at NUL and at multi-byte leads.
    size_t run = i;
    while (run < limit && static_cast<unsigned char>(text[run]) - 1u < 0x7Fu) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      chars += run - i;
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // A stray continuation byte leaves len at 0; a sequence cut off by the end of the text fails
    // the second test.
    bool valid = len != 0 && i + len <= text.size();
    uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : (len == 3 ? c & 0x0F : c & 0x07));
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below its
    // minimum of 0x80.
    if (valid && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      out += kReplacement;
      ++chars;
      // One byte is skipped, not the claimed length, so a good character right after a broken lead
      // survives.
      ++i;
      continue;
    }
    if (c != 0) {
      out.append(text.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return out;
}

}  // namespace orvane::repository::audit_db
