/*
 * Stores webhooks in the webhooks table and reads them back through SOCI. The writes that carry
 * text first refuse NUL characters, and create and update also turn the two JSON fields into valid
 * JSON text, before a session is opened, so refused input never reaches the database. The filtered
 * reads build a Where whose SQL text and bound arguments grow together, then hand both to one
 * shared row reader. That reader depends on the column order of the common SELECT text.
 */
#include "internal/repository/webhook_db.h"

#include <optional>

#include "internal/repository/webhook_db_sql.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using domain::StringJSON;
using domain::Webhook;
using webhook_sql::Args;
using webhook_sql::Nullable;
using webhook_sql::Where;

// SelectRows binds its outputs by position, so this column list and its sequence of into() calls
// must change together. Callers append the WHERE, ORDER BY and LIMIT parts.
const std::string kSelect =
    "SELECT id, name, client_id, resource_type, action, url, method, headers, request_parameter, created_at, "
    "updated_at FROM webhooks";

// The current time at the precision the columns keep, so that a record saved
// and read back compares equal.
types::Time NowMS() { return types::Time::NewTimeMS(types::Time::Now().UnixMS()); }

// Runs a query that starts with kSelect and collects its rows. The locals inside the callback are
// SOCI's output buffers: each fetch overwrites them, so every row is copied into a new Webhook
// before the next fetch.
Result<std::vector<Webhook>> SelectRows(db::Session& s, const std::string& query, const Args& args) {
  std::vector<Webhook> rows;
  // The callback returns nothing, so a JSON failure is carried out through this variable and
  // checked after Run. Rows read before the failure are dropped, as the caller then gets only the
  // error.
  std::optional<Error> scan_error;
  auto r = s.Run([&](soci::session& sql) {
    long long id = 0;
    std::string name, client, type, action, url, method, headers, params;
    soci::indicator headers_ind = soci::i_ok, params_ind = soci::i_ok;
    std::optional<types::Time> created, updated;
    soci::statement st(sql);
    st.exchange(soci::into(id));
    st.exchange(soci::into(name));
    st.exchange(soci::into(client));
    st.exchange(soci::into(type));
    st.exchange(soci::into(action));
    st.exchange(soci::into(url));
    st.exchange(soci::into(method));
    st.exchange(soci::into(headers, headers_ind));
    st.exchange(soci::into(params, params_ind));
    st.exchange(soci::into(created));
    st.exchange(soci::into(updated));
    // Outputs and arguments are both exchanged before alloc, prepare and define_and_bind, because
    // define_and_bind attaches what has been registered by then.
    args.BindTo(st);
    st.alloc();
    st.prepare(query);
    st.define_and_bind();
    // Passing true makes execute fetch the first row as well, which is why the loop below tests
    // fetch() at its end. With no match it gives false and the result is an empty vector, not an
    // error.
    if (!st.execute(true)) return;
    do {
      auto h = StringJSON::Scan(Nullable(headers, headers_ind));
      auto p = StringJSON::Scan(Nullable(params, params_ind));
      // When both columns fail, the error of headers is the one reported.
      if (!h || !p) {
        scan_error = h ? p.error() : h.error();
        return;
      }
      Webhook& w = rows.emplace_back();
      w.Id = id;
      w.Name = name;
      w.ClientId = client;
      w.ResourceType = type;
      w.Action = action;
      w.Url = url;
      w.Method = method;
      w.Headers = *h;
      w.RequestParameter = *p;
      // A NULL time becomes the zero Time, which CreateWebhook and GetWebhook treat as not set.
      w.CreatedAt = created.value_or(types::Time());
      w.UpdatedAt = updated.value_or(types::Time());
    } while (st.fetch());
  });
  if (!r) return std::unexpected(r.error());
  if (scan_error) return Fail(*scan_error);
  return rows;
}

// Checks the text fields of a webhook in this order; the first one holding a NUL is named in the
// error. It serves creates, updates and the pattern of GetWebhook alike.
Result<void> RefuseNul(const Webhook& w) {
  return webhook_sql::RefuseNul({{"name", &w.Name},
                                 {"client_id", &w.ClientId},
                                 {"resource_type", &w.ResourceType},
                                 {"action", &w.Action},
                                 {"url", &w.Url},
                                 {"method", &w.Method},
                                 {"headers", &w.Headers.text()},
                                 {"request_parameter", &w.RequestParameter.text()}});
}

}  // namespace

// Inserts the webhook and writes back the id, the stored JSON texts and the times. The caller's
// object is changed only after the insert has succeeded, so a failed create leaves it as it was.
Result<void> WebhookDBRepository::CreateWebhook(const Context& ctx, Webhook& webhook) {
  if (auto ok = RefuseNul(webhook); !ok) return ok;
  auto headers = webhook.Headers.Value();
  if (!headers) return Fail(headers.error());
  auto params = webhook.RequestParameter.Value();
  if (!params) return Fail(params.error());
  const types::Time now = NowMS();
  // A time the caller has set is kept; only a zero one takes the current time. Both defaults come
  // from the same now, so a new webhook without times has equal creation and update times.
  const types::Time created = webhook.CreatedAt.IsZero() ? now : webhook.CreatedAt;
  const types::Time updated = webhook.UpdatedAt.IsZero() ? now : webhook.UpdatedAt;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto id = webhook_sql::InsertReturningId(
      *s,
      "INSERT INTO webhooks (name, client_id, resource_type, action, url, method, headers, request_parameter, "
      "created_at, updated_at) VALUES (:1, :2, :3, :4, :5, :6, :7, :8, :9, :10)",
      [&](soci::statement& st) {
        // The order here must match :1 to :10 in the statement. SOCI keeps references to these
        // values, so they must live until the insert has run; the locals of this method do.
        st.exchange(soci::use(webhook.Name));
        st.exchange(soci::use(webhook.ClientId));
        st.exchange(soci::use(webhook.ResourceType));
        st.exchange(soci::use(webhook.Action));
        st.exchange(soci::use(webhook.Url));
        st.exchange(soci::use(webhook.Method));
        st.exchange(soci::use(*headers));
        st.exchange(soci::use(*params));
        st.exchange(soci::use(created));
        st.exchange(soci::use(updated));
      });
  if (!id) return std::unexpected(id.error());
  webhook.Id = *id;
  // An empty JSON field is stored as {}, so the stored text is copied back to make the object
  // equal to a later read.
  webhook.Headers = StringJSON(*headers);
  webhook.RequestParameter = StringJSON(*params);
  webhook.CreatedAt = created;
  webhook.UpdatedAt = updated;
  return Ok();
}

// An id without a row is not an error: the DELETE simply matches nothing, so repeating a delete
// succeeds.
Result<void> WebhookDBRepository::DeleteWebhook(const Context& ctx, int64_t id) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM webhooks WHERE id = :id", static_cast<long long>(id));
}

Result<void> WebhookDBRepository::DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) {
  if (auto ok = webhook_sql::RefuseNul({{"client_id", &clientId}}); !ok) return ok;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM webhooks WHERE client_id = :client_id", clientId);
}

// Finds one webhook by id, with every other non-empty field of the pattern as a further condition.
// A caller that sets ClientId therefore gets the not-found error for another client's webhook, the
// same as for an id that does not exist.
Result<Webhook> WebhookDBRepository::GetWebhook(const Context& ctx, const Webhook& pattern) {
  // Without an id the pattern could match the first webhook of any client.
  if (pattern.Id == 0) return Fail(domain::ErrWebhookIdRequired());
  if (auto ok = RefuseNul(pattern); !ok) return Fail(ok.error());
  Where w;
  w.Eq("id", static_cast<long long>(pattern.Id));
  if (!pattern.Name.empty()) w.Eq("name", pattern.Name);
  if (!pattern.ClientId.empty()) w.Eq("client_id", pattern.ClientId);
  if (!pattern.ResourceType.empty()) w.Eq("resource_type", pattern.ResourceType);
  if (!pattern.Action.empty()) w.Eq("action", pattern.Action);
  if (!pattern.Method.empty()) w.Eq("method", pattern.Method);
  if (!pattern.CreatedAt.IsZero()) w.Eq("created_at", pattern.CreatedAt);
  if (!pattern.UpdatedAt.IsZero()) w.Eq("updated_at", pattern.UpdatedAt);
  // TEXT columns compare as texts on both engines.
  if (!pattern.Url.empty()) w.Eq("url", pattern.Url);
  if (!pattern.Headers.empty()) w.Eq("headers", pattern.Headers.text());
  if (!pattern.RequestParameter.empty()) w.Eq("request_parameter", pattern.RequestParameter.text());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto rows = SelectRows(*s, kSelect + w.Sql() + " ORDER BY id LIMIT 1", w.args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(domain::ErrWebhookRecordNotFound());
  return std::move(rows->front());
}

// Matches webhooks of every client, since the filter holds no client_id. Both values are compared
// as given: an empty action is a condition too, unlike an empty field in GetWebhook.
Result<std::vector<Webhook>> WebhookDBRepository::ListWebhooksByActionAndType(
    const Context& ctx, const domain::WebhookAction& action, const domain::WebhookResourceType& resourceType) {
  if (auto ok = webhook_sql::RefuseNul({{"action", &action}, {"resource_type", &resourceType}}); !ok) {
    return Fail(ok.error());
  }
  Where w;
  w.Eq("action", action);
  w.Eq("resource_type", resourceType);
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return SelectRows(*s, kSelect + w.Sql() + " ORDER BY id", w.args);
}

// Gives one page of a client's webhooks and the number of all matches. For example, 22 matches
// with page 3 of size 10 give 2 rows and a Total of 22.
Result<domain::WebhookPage> WebhookDBRepository::ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                                        const std::string& search, int64_t page,
                                                                        int64_t pageSize) {
  if (auto ok = webhook_sql::RefuseNul({{"client_id", &clientId}, {"search", &search}}); !ok) {
    return Fail(ok.error());
  }
  Where w;
  w.Eq("client_id", clientId);
  // Add stores the pattern as an argument and returns its placeholder, so the search text never
  // becomes part of the SQL. A % or _ in the search matches only itself.
  if (!search.empty()) w.Add("name LIKE " + w.args.Add(ContainsPattern(search)));
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto total = webhook_sql::Count(*s, "webhooks", w);
  if (!total) return std::unexpected(total.error());
  // The paging arguments go into a copy, so w keeps just those its own conditions use, while the
  // copy continues the same numbering for LIMIT and OFFSET.
  Args args = w.args;
  const std::string paging = webhook_sql::PageClause(page, pageSize, args);
  // Ordered by id so that consecutive pages neither repeat nor skip rows.
  auto rows = SelectRows(*s, kSelect + w.Sql() + " ORDER BY id" + paging, args);
  if (!rows) return std::unexpected(rows.error());
  return domain::WebhookPage{std::move(*rows), *total};
}

// Overwrites every column but id and created_at, so an empty field clears the stored value instead
// of leaving it alone. The caller's UpdatedAt is ignored in favour of the current time and, as the
// webhook is const, the new time is not handed back. An id without a row changes nothing and gives
// no error.
Result<void> WebhookDBRepository::UpdateWebhook(const Context& ctx, const Webhook& webhook) {
  if (auto ok = RefuseNul(webhook); !ok) return ok;
  auto headers = webhook.Headers.Value();
  if (!headers) return Fail(headers.error());
  auto params = webhook.RequestParameter.Value();
  if (!params) return Fail(params.error());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec(
      "UPDATE webhooks SET name = :1, client_id = :2, resource_type = :3, action = :4, url = :5, method = :6, "
      "headers = :7, request_parameter = :8, updated_at = :9 WHERE id = :10",
      webhook.Name, webhook.ClientId, webhook.ResourceType, webhook.Action, webhook.Url, webhook.Method, *headers,
      *params, NowMS(), static_cast<long long>(webhook.Id));
}

}  // namespace orvane::repository
