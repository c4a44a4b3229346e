/*
 * Reads and writes the rows that bind resources to workspaces, through SOCI on either PostgreSQL
 * or MariaDB. A public call refuses unusable texts and missing ids first, then opens a session,
 * turns its filter into a Where with numbered values, and hands both to the shared select, count
 * or page helpers. Plain writes run straight on a session. The guarded writes run in a transaction
 * that can be retried: they lock the workspace's node, let the caller's guard read through that
 * same transaction, and write last, so the order of these steps matters.
 */
#include "internal/repository/workspace_resource_db.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/domain/lookup_tables.h"
#include "internal/infra/db/dialect.h"
#include "internal/infra/db/soci_types.h"
#include "internal/repository/db_time.h"
#include "internal/repository/node_lock.h"
#include "internal/repository/sql_args.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using domain::WorkspaceResource;
using domain::WorkspaceResourcePage;

// The column order here must match the order of the into() calls in SelectRows, which binds by
// position and not by name.
const std::string kSelect =
    "SELECT id, resource_name, workspace_id, resource_type, qproduct, resource_scope, quota_hard, created_at, "
    "updated_at FROM workspaces_resources";

// The top-level types that have sub-resources scoped to them.
const std::vector<std::string> kScopeTypes{"cluster", "shared-cluster", "mesh", "fentilor"};
// A subset of kScopeTypes: FindCluster looks for clusters alone, while ListScopeResources takes
// meshes and the rest as well.
const std::vector<std::string> kClusterTypes{"cluster", "shared-cluster"};

// Triples per DELETE of BatchDelete. One statement carries three bound values
// per triple, and PostgreSQL takes at most 65535 of them; longer lists are
// deleted in several statements inside one transaction.
constexpr size_t kBatchDeleteChunk = 1000;

using sql::Args;
using ResourceWhere = sql::Where;

// The non-zero fields of the example, each an equality.
ResourceWhere ByExample(const WorkspaceResource& e) {
  // Conditions and values are appended together, so the placeholder numbers follow the order of
  // these ifs. An example with WorkspaceId 4 and ResourceName "ns1" gives two equalities joined
  // into one filter. A zero or empty field adds nothing, so this helper can't search for rows
  // whose scope is empty, and an example with no field set matches the whole table.
  ResourceWhere w;
  if (e.Id != 0) w.Eq("id", e.Id);
  if (!e.ResourceName.empty()) w.Eq("resource_name", e.ResourceName);
  if (e.WorkspaceId != 0) w.Eq("workspace_id", e.WorkspaceId);
  if (!e.ResourceType.empty()) w.Eq("resource_type", e.ResourceType);
  if (!e.QProduct.empty()) w.Eq("qproduct", e.QProduct);
  if (!e.ResourceScope.empty()) w.Eq("resource_scope", e.ResourceScope);
  if (!e.QuotaHard.empty()) w.Eq("quota_hard", e.QuotaHard);
  if (!e.CreatedAt.IsZero()) w.Eq("created_at", e.CreatedAt);
  if (!e.UpdatedAt.IsZero()) w.Eq("updated_at", e.UpdatedAt);
  return w;
}

// An empty name means no filter. Otherwise the text goes through ContainsPattern and is bound as a
// value, so wildcards typed by the caller match as plain characters.
void NameContains(ResourceWhere& w, const std::string& resourceName) {
  if (!resourceName.empty()) w.Add("resource_name LIKE " + w.args.Add(ContainsPattern(resourceName)));
}

// Runs a query that starts with kSelect and collects its rows in the order the database returns
// them. No match gives an empty vector, not an error; turning that into "not found" is left to
// SelectFirst.
Result<std::vector<WorkspaceResource>> SelectRows(db::Session& s, const std::string& query, const Args& args) {
  std::vector<WorkspaceResource> rows;
  auto r = s.Run([&](soci::session& sql) {
    WorkspaceResource row;
    // quota_hard, created_at and updated_at may be NULL in the table. SOCI throws when it fetches
    // a NULL into a plain variable, so the quota has an indicator and the times are optionals.
    soci::indicator quota_ind = soci::i_ok;
    std::optional<types::Time> created, updated;
    soci::statement st(sql);
    // SOCI fills these variables again on each fetch, so they must outlive the statement and keep
    // their addresses.
    st.exchange(soci::into(row.Id));
    st.exchange(soci::into(row.ResourceName));
    st.exchange(soci::into(row.WorkspaceId));
    st.exchange(soci::into(row.ResourceType));
    st.exchange(soci::into(row.QProduct));
    st.exchange(soci::into(row.ResourceScope));
    st.exchange(soci::into(row.QuotaHard, quota_ind));
    st.exchange(soci::into(created));
    st.exchange(soci::into(updated));
    args.BindTo(st);
    // SOCI needs this order: exchange the variables and values, then alloc, prepare,
    // define_and_bind and execute.
    st.alloc();
    st.prepare(query);
    st.define_and_bind();
    // execute(true) also fetches the first row and returns false when there is none. That is why
    // the loop below tests its condition at the end: the first row is already in the variables.
    if (!st.execute(true)) return;
    do {
      // The row is copied, not moved, because the bound variables are reused for the next fetch.
      WorkspaceResource& out = rows.emplace_back(row);
      // With a NULL indicator the content of the text variable means nothing, and it could be left
      // over from an earlier row, so the copy is emptied.
      if (quota_ind == soci::i_null) out.QuotaHard.clear();
      out.CreatedAt = created.value_or(types::Time());
      out.UpdatedAt = updated.value_or(types::Time());
    } while (st.fetch());
  });
  if (!r) return std::unexpected(r.error());
  return rows;
}

// Several rows may match, and the smallest id wins, which makes the answer the same on each call
// and engine. LIMIT 1 keeps the others from being read.
Result<WorkspaceResource> SelectFirst(db::Session& s, const ResourceWhere& w) {
  auto rows = SelectRows(s, kSelect + w.Sql() + " ORDER BY id LIMIT 1", w.args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(domain::ErrWorkspaceResourceRecordNotFound());
  return std::move(rows->front());
}

Result<int64_t> CountRows(db::Session& s, const ResourceWhere& w) {
  auto n = sql::Count(s, "workspaces_resources", w);
  if (!n) return std::unexpected(n.error());
  return static_cast<int64_t>(*n);
}

// Counts with the filter alone and then reads the page, both on one session, so Total is the
// number of matching rows and not the size of the page. A page past the end therefore has no rows
// but still carries the full total.
Result<WorkspaceResourcePage> SelectPage(db::DB& db, const Context& ctx, int page, int pageSize, const ResourceWhere& w) {
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto total = CountRows(*s, w);
  if (!total) return std::unexpected(total.error());
  // The paging clause works on a copy of the values, since w is const and its values belong to the
  // filter alone. The clause comes last in the statement, so its numbers continue after those of
  // the filter.
  Args args = w.args;
  const std::string paging = sql::PageClause(page, pageSize, args);
  // Ordered by id so that consecutive pages neither repeat nor skip rows.
  auto rows = SelectRows(*s, kSelect + w.Sql() + " ORDER BY id" + paging, args);
  if (!rows) return std::unexpected(rows.error());
  return WorkspaceResourcePage{std::move(*rows), *total};
}

// The unpaged counterpart of SelectPage, for the scope listings. It opens its own session, which
// is why TxReader can't use it and repeats the query on the transaction.
Result<std::vector<WorkspaceResource>> SelectAll(db::DB& db, const Context& ctx, const ResourceWhere& w) {
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  return SelectRows(*s, kSelect + w.Sql() + " ORDER BY id", w.args);
}

// Texts bound into a statement must not hold a NUL: PostgreSQL refuses
// them and MariaDB keeps only what comes before it.
Result<void> RefuseNul(std::string_view field, std::string_view text) {
  // The error names the column, so the caller can tell which text was refused.
  if (text.find('\0') != std::string_view::npos) return Fail(domain::ErrWorkspaceResourceNulText(field));
  return Ok();
}

Result<void> RefuseNul(const WorkspaceResource& r) {
  // The first pair spells out its type, from which the list's element type is deduced; the other
  // entries are bare braces. The views point into r, so nothing is copied.
  for (const auto& [field, text] : {std::pair<std::string_view, std::string_view>{"resource_name", r.ResourceName},
                                    {"resource_type", r.ResourceType},
                                    {"qproduct", r.QProduct},
                                    {"resource_scope", r.ResourceScope},
                                    {"quota_hard", r.QuotaHard}}) {
    // Stops at the first bad text, so a record with several of them reports the earliest in this
    // list.
    if (auto ok = RefuseNul(field, text); !ok) return ok;
  }
  return Ok();
}

// Inserts the binding (its Id is not read) and sets Id, CreatedAt and
// UpdatedAt of the record; zero times become now.
Result<void> InsertRow(db::Session& s, WorkspaceResource& resource) {
  // One reading of the clock serves both columns, so a record without times is stored with
  // created_at equal to updated_at.
  const types::Time now = NowMS();
  const types::Time created = resource.CreatedAt.IsZero() ? now : resource.CreatedAt;
  const types::Time updated = resource.UpdatedAt.IsZero() ? now : resource.UpdatedAt;
  const std::string insert =
      "INSERT INTO workspaces_resources (resource_name, workspace_id, resource_type, qproduct, resource_scope, "
      "quota_hard, created_at, updated_at) VALUES (:1, :2, :3, :4, :5, :6, :7, :8)";
  // PostgreSQL returns the new id from the INSERT itself, while MariaDB has to be asked in a
  // second query.
  const bool postgres = s.dialect() == db::Dialect::kPostgres;
  int64_t id = 0;
  auto r = s.Run([&](soci::session& sql) {
    if (postgres) {
      sql << insert + " RETURNING id", soci::use(resource.ResourceName), soci::use(resource.WorkspaceId),
          soci::use(resource.ResourceType), soci::use(resource.QProduct), soci::use(resource.ResourceScope),
          soci::use(resource.QuotaHard), soci::use(created), soci::use(updated), soci::into(id);
      return;
    }
    // Both statements must run inside this one Run call on the same connection, because
    // LAST_INSERT_ID() is kept per connection.
    sql << insert, soci::use(resource.ResourceName), soci::use(resource.WorkspaceId), soci::use(resource.ResourceType),
        soci::use(resource.QProduct), soci::use(resource.ResourceScope), soci::use(resource.QuotaHard),
        soci::use(created), soci::use(updated);
    // The id this connection's last insert was given.
    sql << "SELECT LAST_INSERT_ID()", soci::into(id);
  });
  if (!r) return r;
  // The record changes only after the insert has succeeded, so a failed call leaves its id and
  // times as they were.
  resource.Id = id;
  resource.CreatedAt = created;
  resource.UpdatedAt = updated;
  return Ok();
}

// The reads a guard makes, on the transaction's own connection.
class TxReader : public domain::IWorkspaceResourceReader {
 public:
  // Keeps a reference, so the reader must not be used after the transaction callback that made it
  // returns.
  explicit TxReader(db::Session& tx) : tx_(tx) {}

  Result<WorkspaceResource> Find(const WorkspaceResource& example) override {
    if (auto ok = RefuseNul(example); !ok) return Fail(ok.error());
    // Being on the transaction's connection, the read also sees what this transaction has written
    // so far and runs while the node lock is held.
    return SelectFirst(tx_, ByExample(example));
  }
  Result<std::vector<WorkspaceResource>> ListAll(const WorkspaceResource& example) override {
    if (auto ok = RefuseNul(example); !ok) return Fail(ok.error());
    const ResourceWhere w = ByExample(example);
    return SelectRows(tx_, kSelect + w.Sql() + " ORDER BY id", w.args);
  }

 private:
  db::Session& tx_;
};

// Locks the workspace's node for the rest of the transaction; a node that
// is missing or a folder refuses the write.
Result<void> LockWorkspace(db::Session& tx, int64_t workspaceId) {
  // LockNode answers on two levels: an error when the lock itself failed, and an empty optional
  // when there is no such node. Both must be checked before IsWorkspace can be read.
  auto node = LockNode(tx, workspaceId);
  if (!node) return Fail(node.error());
  if (!node->has_value() || !(*node)->IsWorkspace) return Fail(domain::ErrWorkspaceResourceNoWorkspace());
  return Ok();
}

}  // namespace

// Compares exact text, so case matters, and an empty type falls through to the last return. The
// views returned refer to constants and stay valid for the whole program.
std::string_view WorkspaceResourceKindName(std::string_view resourceType) {
  if (resourceType == "registry") return kWorkspaceResourceKindRegistry;
  if (resourceType == "shared-cluster") return kWorkspaceResourceKindSharedResource;
  if (resourceType == "dravinel-registry") return kWorkspaceResourceKindDravinelRegistry;
  if (resourceType == "dravinel-project") return kWorkspaceResourceKindDravinelProject;
  return kWorkspaceResourceKindResourceGroup;
}

Result<void> WorkspaceResourceDBRepository::BatchDelete(const Context& ctx,
                                                        const std::vector<WorkspaceResource>& resources) {
  // Without this return an empty list would still open a session for nothing.
  if (resources.empty()) return Ok();
  // The whole list is checked before the first DELETE, so a bad text at the end can't leave the
  // earlier triples deleted.
  for (const WorkspaceResource& res : resources) {
    if (auto ok = RefuseNul(res); !ok) return ok;
  }
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // A single statement is atomic by itself, so exactly 1000 triples need no explicit transaction,
  // while 1001 take two statements and do.
  const bool several = resources.size() > kBatchDeleteChunk;
  if (several) {
    if (auto r = s->Begin(); !r) return r;
  }
  // With 2500 triples the ranges are 0 to 999, 1000 to 1999 and 2000 to 2499; min cuts the last
  // one short.
  for (size_t start = 0; start < resources.size(); start += kBatchDeleteChunk) {
    const size_t end = std::min(resources.size(), start + kBatchDeleteChunk);
    // Values and statement start afresh for each chunk, so numbering restarts and a full chunk
    // binds 3000 values.
    Args args;
    std::string statement = "DELETE FROM workspaces_resources WHERE (resource_name, resource_type, resource_scope) IN (";
    for (size_t i = start; i < end; ++i) {
      // Id and WorkspaceId aren't part of the condition, so a triple removes its rows in whatever
      // workspace they are.
      const WorkspaceResource& res = resources[i];
      // One Add per statement: the placeholders must be numbered in the
      // order the values are added.
      statement += i > start ? ", (" : "(";
      statement += args.Add(res.ResourceName);
      statement += ", ";
      statement += args.Add(res.ResourceType);
      statement += ", ";
      statement += args.Add(res.ResourceScope);
      statement += ")";
    }
    statement += ")";
    if (auto r = sql::Execute(*s, statement, args); !r) {
      // The error of the DELETE is the one to return; a session whose
      // rollback fails is not reused.
      if (several) (void)s->Rollback();
      return r;
    }
  }
  if (several) return s->Commit();
  return Ok();
}

Result<void> WorkspaceResourceDBRepository::Delete(const Context& ctx, const WorkspaceResource& resource) {
  // The id is the sole condition, so a zero id is refused even when other fields are filled. An id
  // with no row deletes nothing and is no error.
  if (resource.Id == 0) return Fail(domain::ErrWorkspaceResourceMissingCondition());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM workspaces_resources WHERE id = :1", resource.Id);
}

Result<WorkspaceResource> WorkspaceResourceDBRepository::Find(const Context& ctx, const WorkspaceResource& example) {
  if (auto ok = RefuseNul(example); !ok) return Fail(ok.error());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return SelectFirst(*s, ByExample(example));
}

Result<WorkspaceResource> WorkspaceResourceDBRepository::FindCluster(const Context& ctx,
                                                                     const std::string& clusterName) {
  // The name is the one text from the caller here; the type list is constant and needs no check.
  if (auto ok = RefuseNul("resource_name", clusterName); !ok) return Fail(ok.error());
  ResourceWhere w;
  w.Eq("resource_name", clusterName);
  w.Add("resource_type IN " + w.args.AddList(kClusterTypes));
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return SelectFirst(*s, w);
}

Result<int64_t> WorkspaceResourceDBRepository::GetResourcesCountByWorkspaceId(const Context& ctx,
                                                                              int64_t workspaceId) {
  WorkspaceResource example;
  // A workspace id of 0 adds no condition in ByExample, so the count then covers the whole table.
  example.WorkspaceId = workspaceId;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return CountRows(*s, ByExample(example));
}

Result<WorkspaceResourcePage> WorkspaceResourceDBRepository::List(const Context& ctx, int page, int pageSize,
                                                                  const WorkspaceResource& example) {
  if (auto ok = RefuseNul(example); !ok) return Fail(ok.error());
  // The example matches by equality; the two workspace listings are the ones that search a name by
  // substring.
  return SelectPage(*db_, ctx, page, pageSize, ByExample(example));
}

Result<WorkspaceResourcePage> WorkspaceResourceDBRepository::ListExclusiveResourcesByWorkspaceId(
    const Context& ctx, int page, int pageSize, int64_t workspaceId, const std::string& resourceName,
    const std::string& resourceType) {
  if (auto ok = RefuseNul("resource_name", resourceName); !ok) return Fail(ok.error());
  if (auto ok = RefuseNul("resource_type", resourceType); !ok) return Fail(ok.error());
  // Asking for a shared type here is reported as an error rather than as an empty page, before any
  // session is opened.
  const auto& shared = domain::SharedResources();
  if (!resourceType.empty() && std::find(shared.begin(), shared.end(), resourceType) != shared.end()) {
    return Fail(domain::ErrNotMatchedExclusiveResourceType());
  }
  ResourceWhere w;
  w.Eq("workspace_id", workspaceId);
  // This exclusion holds even when a type is given, so asking for an internal type such as
  // "registry" gives an empty page and not an error.
  w.Add("resource_type NOT IN " + w.args.AddList(domain::InternalWorkspaceResourceTypes()));
  if (!resourceType.empty()) {
    // The shared types were refused above, so an equality is enough here; without a type they have
    // to be excluded explicitly.
    w.Eq("resource_type", resourceType);
  } else {
    w.Add("resource_type NOT IN " + w.args.AddList(shared));
  }
  NameContains(w, resourceName);
  return SelectPage(*db_, ctx, page, pageSize, w);
}

Result<std::vector<WorkspaceResource>> WorkspaceResourceDBRepository::ListScopeResources(
    const Context& ctx, const std::string& resourceName) {
  if (auto ok = RefuseNul("resource_name", resourceName); !ok) return Fail(ok.error());
  // No workspace condition, because a top-level resource may be bound in several workspaces and
  // the rows of all of them are wanted.
  ResourceWhere w;
  w.Eq("resource_name", resourceName);
  w.Add("resource_type IN " + w.args.AddList(kScopeTypes));
  return SelectAll(*db_, ctx, w);
}

Result<std::vector<WorkspaceResource>> WorkspaceResourceDBRepository::ListScopeSubResources(
    const Context& ctx, const std::string& scope, const std::string& subResourceType) {
  if (auto ok = RefuseNul("resource_scope", scope); !ok) return Fail(ok.error());
  if (auto ok = RefuseNul("resource_type", subResourceType); !ok) return Fail(ok.error());
  ResourceWhere w;
  // Both conditions are added even for an empty text, unlike in ByExample, so an empty scope looks
  // for rows whose scope is empty.
  w.Eq("resource_scope", scope);
  w.Eq("resource_type", subResourceType);
  return SelectAll(*db_, ctx, w);
}

Result<WorkspaceResourcePage> WorkspaceResourceDBRepository::ListSharedResourcesByWorkspaceId(
    const Context& ctx, int page, int pageSize, int64_t workspaceId, const std::string& resourceName) {
  if (auto ok = RefuseNul("resource_name", resourceName); !ok) return Fail(ok.error());
  ResourceWhere w;
  w.Eq("workspace_id", workspaceId);
  w.Add("resource_type IN " + w.args.AddList(domain::SharedResources()));
  NameContains(w, resourceName);
  return SelectPage(*db_, ctx, page, pageSize, w);
}

Result<domain::WorkspaceResourceKinds> WorkspaceResourceDBRepository::ListWorkspaceResourceKind(const Context& ctx) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Pairs are collected first and turned into kinds later, because the order of the names in the
  // result depends on sorting the types.
  std::vector<std::pair<int64_t, std::string>> groups;
  auto r = s->Run([&](soci::session& sql) {
    int64_t workspace = 0;
    std::string type;
    soci::statement st = (sql.prepare << "SELECT workspace_id, resource_type FROM workspaces_resources "
                                         "GROUP BY workspace_id, resource_type",
                          soci::into(workspace), soci::into(type));
    if (!st.execute(true)) return;
    do {
      groups.emplace_back(workspace, type);
    } while (st.fetch());
  });
  if (!r) return std::unexpected(r.error());
  // The engines return groups in different orders; byte order of the types
  // makes the kind lists the same on both.
  std::sort(groups.begin(), groups.end());
  domain::WorkspaceResourceKinds kinds;
  for (const auto& [workspace, type] : groups) {
    // Creates the workspace's list on first use. A workspace without bindings has no group and
    // therefore no entry in the map.
    std::vector<std::string>& names = kinds[workspace];
    std::string_view kind = WorkspaceResourceKindName(type);
    // Types are distinct after GROUP BY, but several map to one kind: "cluster" and "mesh" both
    // give "resource_group", which is listed once, where it first appears. There are five kinds at
    // most, so a linear search is enough.
    if (std::find(names.begin(), names.end(), kind) == names.end()) names.emplace_back(kind);
  }
  return kinds;
}

Result<void> WorkspaceResourceDBRepository::Save(const Context& ctx, WorkspaceResource& resource) {
  if (auto ok = RefuseNul(resource); !ok) return ok;
  // Changes the caller's record too, so after the call it shows the quota that was stored.
  if (resource.QuotaHard.empty()) resource.QuotaHard = "{}";
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = NowMS();
  // The id decides between the two paths: zero inserts a new row, anything else updates the row
  // with that id.
  if (resource.Id != 0) {
    // A record built without its creation time keeps the stored one.
    const types::Time updated = now;
    Result<void> r;
    if (resource.CreatedAt.IsZero()) {
      r = s->Exec(
          "UPDATE workspaces_resources SET resource_name = :1, workspace_id = :2, resource_type = :3, qproduct = :4, "
          "resource_scope = :5, quota_hard = :6, updated_at = :7 WHERE id = :8",
          resource.ResourceName, resource.WorkspaceId, resource.ResourceType, resource.QProduct,
          resource.ResourceScope, resource.QuotaHard, updated, resource.Id);
    } else {
      r = s->Exec(
          "UPDATE workspaces_resources SET resource_name = :1, workspace_id = :2, resource_type = :3, qproduct = :4, "
          "resource_scope = :5, quota_hard = :6, created_at = :7, updated_at = :8 WHERE id = :9",
          resource.ResourceName, resource.WorkspaceId, resource.ResourceType, resource.QProduct,
          resource.ResourceScope, resource.QuotaHard, resource.CreatedAt, updated, resource.Id);
    }
    // The caller's own UpdatedAt is ignored on an update; the new time is copied back only if the
    // statement succeeded.
    if (r) resource.UpdatedAt = updated;
    return r;
  }
  return InsertRow(*s, resource);
}

Result<void> WorkspaceResourceDBRepository::SetQuotaHard(const Context& ctx, int64_t id,
                                                         const types::QuotaList& quota) {
  if (id == 0) return Fail(domain::ErrWorkspaceResourceIdEmpty());
  // The quota is turned into text before a session is taken, and the text is checked like any
  // other bound value.
  const std::string text = quota.MarshalJSON();
  if (auto ok = RefuseNul("quota_hard", text); !ok) return ok;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("UPDATE workspaces_resources SET quota_hard = :1, updated_at = :2 WHERE id = :3", text, NowMS(), id);
}

Result<void> WorkspaceResourceDBRepository::SaveGuarded(const Context& ctx, WorkspaceResource& resource,
                                                        const domain::WorkspaceResourceGuard& guard) {
  if (auto ok = RefuseNul(resource); !ok) return ok;
  // The work is done on a copy, so the caller's record stays untouched unless the transaction
  // succeeds. Its Id is cleared because this call inserts and doesn't update.
  WorkspaceResource row = resource;
  row.Id = 0;
  if (row.QuotaHard.empty()) row.QuotaHard = "{}";
  WorkspaceResource saved;
  auto r = db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // The lock comes before the guard, so two guarded writes to one workspace run one after the
    // other, and what the guard reads still holds when the row is inserted.
    if (auto locked = LockWorkspace(tx, row.WorkspaceId); !locked) return locked;
    TxReader reader(tx);
    // A refusal ends the transaction before the insert. The guard runs again on each retry, so it
    // must bear being called more than once.
    if (auto checked = guard(reader); !checked) return checked;
    // A fresh copy per attempt: a retried transaction starts from the request.
    WorkspaceResource inserted = row;
    if (auto ins = InsertRow(tx, inserted); !ins) {
      // The lock covers one workspace, but exclusive bindings are unique over all of them. Another
      // workspace may therefore take the binding after the guard has looked, and the unique key is
      // what catches it; the caller then gets the domain's error text together with the database
      // error.
      if (db::IsUniqueViolationError(ins.error())) {
        return Fail(Error(domain::ErrWorkspaceResourceExclusiveTaken().text(), ins.error()));
      }
      return ins;
    }
    saved = std::move(inserted);
    return Ok();
  });
  if (!r) return r;
  // Reached after the transaction has succeeded, so the id and times handed back belong to a
  // stored row.
  resource = std::move(saved);
  return Ok();
}

Result<void> WorkspaceResourceDBRepository::SetQuotaHardGuarded(const Context& ctx, int64_t id, int64_t workspaceId,
                                                                const types::QuotaList& quota,
                                                                const domain::WorkspaceResourceGuard& guard) {
  if (id == 0) return Fail(domain::ErrWorkspaceResourceIdEmpty());
  const std::string text = quota.MarshalJSON();
  if (auto ok = RefuseNul("quota_hard", text); !ok) return ok;
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // workspaceId picks the node to lock, while the UPDATE goes by id alone, so the caller must
    // pass the workspace that the row belongs to.
    if (auto locked = LockWorkspace(tx, workspaceId); !locked) return locked;
    TxReader reader(tx);
    if (auto checked = guard(reader); !checked) return checked;
    // NowMS() is read inside the callback, so a retried attempt stores its own time.
    return tx.Exec("UPDATE workspaces_resources SET quota_hard = :1, updated_at = :2 WHERE id = :3", text, NowMS(),
                   id);
  });
}

}  // namespace orvane::repository
