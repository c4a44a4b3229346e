// The stored event keys under sender-scoped ids: the audit server reads them
// before it stores a batch, to tell another event under an id already used
// (a clash, which it logs) from a resend. A key with an id begins with its
// sender-scoped id, so the keys of one id are one range of the unique key
// on event_id (bytewise on both engines) and each id costs one range read.
#include <algorithm>
#include <span>

#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_rows.h"

namespace orvane::repository {
namespace {

// Ids per statement: two bound values each, far below either engine's limit.
constexpr size_t kScopedIdsPerLookup = 100;

std::string_view EventKeyTable(domain::AuditTable t) { return t == domain::AuditTable::kAudits ? "audits" : "kube_audits"; }

Result<void> ReadKeysUnder(db::Session& s, domain::AuditTable table, std::span<const std::string> ids,
                           std::vector<std::string>& out) {
  sql::Args args;
  std::string text = "SELECT event_id FROM " + std::string(EventKeyTable(table)) + " WHERE ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += " OR ";
    // Every key under the id is the id followed by lower-case hex digits,
    // all below 'g'. (The placeholders are taken one after the other: the
    // operands of one + are not evaluated in order.)
    const std::string from = args.Add(ids[i]);
    const std::string to = args.Add(ids[i] + "g");
    text += "(event_id >= " + from + " AND event_id < " + to + ")";
  }
  return s.Run([&](soci::session& session) {
    std::string key;
    soci::indicator ind = soci::i_ok;
    soci::statement st(session);
    args.BindTo(st);
    st.exchange(soci::into(key, ind));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    if (st.execute(true)) {
      do {
        if (ind == soci::i_ok) out.push_back(key);
      } while (st.fetch());
    }
  });
}

}  // namespace

Result<std::vector<std::string>> AuditServerDBRepository::StoredEventKeys(const Context& ctx, domain::AuditTable table,
                                                                          const std::vector<std::string>& scopedIds) {
  std::vector<std::string> out;
  if (scopedIds.empty()) return out;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::span<const std::string> all(scopedIds);
  for (size_t at = 0; at < all.size(); at += kScopedIdsPerLookup) {
    const size_t n = std::min(kScopedIdsPerLookup, all.size() - at);
    if (auto r = ReadKeysUnder(*s, table, all.subspan(at, n), out); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace orvane::repository
