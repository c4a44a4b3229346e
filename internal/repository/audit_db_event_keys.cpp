// The stored event keys a batch's clash check needs: the audit server reads
// them before it stores a batch, to tell another event under an id already
// used (a clash, which it logs) from a resend. A key with an id begins with
// its sender-scoped id, so the keys of one id are one range of the unique
// key on event_id (bytewise on both engines). Each key and each id costs
// one probe of that key, and the answer stays short however many events a
// sender stored under one id.
#include <algorithm>
#include <span>

#include "internal/repository/audit_db.h"
#include "internal/repository/audit_db_rows.h"

namespace orvane::repository {
namespace {

// Keys (and ids) per statement: a batch of the client library is one
// statement (a round trip costs more than the probes). PostgreSQL takes
// them as two arrays; MySQL's 3 values a key stay far below its bound.
constexpr size_t kEventKeysPerLookup = 1000;

std::string_view EventKeyTable(domain::AuditTable t) { return t == domain::AuditTable::kAudits ? "audits" : "kube_audits"; }

// A PostgreSQL text array of hex digits: nothing in them needs quoting.
std::string HexArray(std::span<const std::string> items) {
  std::string list = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ',';
    list += items[i];
  }
  return list + "}";
}

// The keys among `keys` that the table holds, then stored keys under the
// ids. Every key under an id is the id followed by lower-case hex digits,
// all below 'g': the range [id, id + "g"). PostgreSQL reads the least key
// of each id's range; the LIMIT also keeps the planner's guess for a range
// small (it takes a range of a parameter for a ninth of the table, and
// would compile a cheap query as a costly one). MySQL reads the ranges in
// one pass of its range reader, at most two keys an id in all: an id a
// sender reuses for every event cannot make the answer long, and when it
// takes the room of others their clashes go unlogged, nothing else.
std::string KeysQuery(db::Dialect d, std::string_view table, std::span<const std::string> keys,
                      std::span<const std::string> ids, sql::Args& args) {
  const std::string t(table);
  std::string text;
  if (d == db::Dialect::kPostgres) {
    text = "SELECT event_id FROM " + t + " WHERE event_id = ANY(CAST(" + args.Add(HexArray(keys)) + " AS text[]))";
    text += " UNION ALL SELECT k.event_id FROM unnest(CAST(" + args.Add(HexArray(ids)) +
            " AS text[])) AS p(id) CROSS JOIN LATERAL (SELECT event_id FROM " + t +
            " WHERE event_id >= p.id COLLATE \"C\" AND event_id < (p.id || 'g') COLLATE \"C\" ORDER BY event_id"
            " LIMIT 1) AS k";
    return text;
  }
  text = "SELECT event_id FROM " + t + " WHERE event_id IN (";
  for (size_t i = 0; i < keys.size(); ++i) text += (i > 0 ? ", " : "") + args.Add(keys[i]);
  text += ")";
  if (ids.empty()) return text;
  text += " UNION ALL (SELECT event_id FROM " + t + " WHERE ";
  for (size_t i = 0; i < ids.size(); ++i) {
    // The placeholders are taken one after the other: the operands of one
    // + are not evaluated in order.
    const std::string from = args.Add(ids[i]);
    const std::string to = args.Add(ids[i] + "g");
    text += (i > 0 ? " OR (event_id >= " : "(event_id >= ") + from + " AND event_id < " + to + ")";
  }
  text += " LIMIT " + std::to_string(2 * ids.size()) + ")";
  return text;
}

Result<void> ReadKeys(db::Session& s, const std::string& text, const sql::Args& args, std::vector<std::string>& out) {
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
                                                                          const std::vector<std::string>& keys,
                                                                          const std::vector<std::string>& scopedIds) {
  std::vector<std::string> out;
  if (keys.empty() && scopedIds.empty()) return out;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::span<const std::string> all_keys(keys), all_ids(scopedIds);
  const size_t per = kEventKeysPerLookup;
  for (size_t at = 0; at < std::max(keys.size(), scopedIds.size()); at += per) {
    auto part = [&](std::span<const std::string> all) {
      return at < all.size() ? all.subspan(at, std::min(per, all.size() - at)) : std::span<const std::string>();
    };
    const auto k = part(all_keys), i = part(all_ids);
    // Neither list may be empty in a statement: an empty IN () is no SQL.
    static const std::string kNone = "-";
    sql::Args args;
    const std::string text = KeysQuery(s->dialect(), EventKeyTable(table), k.empty() ? std::span(&kNone, 1) : k, i, args);
    if (auto r = ReadKeys(*s, text, args, out); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace orvane::repository
