/*
 * Keeps the log of webhook deliveries in the webhook_records table: it inserts records, reads one
 * or a page of them, and deletes old ones by age. Saving is lenient with free text, where NULs are
 * replaced, but strict with the three JSON fields, where invalid text fails the insert. Reads
 * combine a Where and its arguments and pass them to a shared row reader tied to the column order
 * of the SELECT text. The retention period is settled once in the constructor and used by each
 * prune.
 */
#include <optional>

#include "internal/infra/log/log.h"
#include "internal/repository/webhook_db.h"
#include "internal/repository/webhook_db_sql.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using domain::StringJSON;
using domain::WebhookRecord;
using webhook_sql::Args;
using webhook_sql::Nullable;
using webhook_sql::Where;

// The into() calls in SelectRows follow this column order, so a column added here needs its output
// at the same position there.
const std::string kSelect =
    "SELECT id, client_id, webhook_id, webhook_name, resource_type, action, url, method, event_data, event_time, "
    "status_code, requested_at, request, responded_at, response, err_message FROM webhook_records";

// Reads all rows of a query that starts with kSelect. The output buffers are reused for each fetch
// and copied into a new record; one unreadable JSON column fails the whole call, even if earlier
// rows were fine.
Result<std::vector<WebhookRecord>> SelectRows(db::Session& s, const std::string& query, const Args& args) {
  std::vector<WebhookRecord> rows;
  std::optional<Error> scan_error;
  auto r = s.Run([&](soci::session& sql) {
    long long id = 0, webhook_id = 0, status = 0;
    std::string client, name, type, action, url, method, data, request, response, err;
    // These three JSON columns carry indicators so that a NULL reaches StringJSON::Scan, which
    // turns it into an error, and is not mistaken for an empty text.
    soci::indicator data_ind = soci::i_ok, request_ind = soci::i_ok, response_ind = soci::i_ok;
    std::optional<types::Time> event_time, requested, responded;
    soci::statement st(sql);
    st.exchange(soci::into(id));
    st.exchange(soci::into(client));
    st.exchange(soci::into(webhook_id));
    st.exchange(soci::into(name));
    st.exchange(soci::into(type));
    st.exchange(soci::into(action));
    st.exchange(soci::into(url));
    st.exchange(soci::into(method));
    st.exchange(soci::into(data, data_ind));
    st.exchange(soci::into(event_time));
    st.exchange(soci::into(status));
    st.exchange(soci::into(requested));
    st.exchange(soci::into(request, request_ind));
    st.exchange(soci::into(responded));
    st.exchange(soci::into(response, response_ind));
    st.exchange(soci::into(err));
    args.BindTo(st);
    st.alloc();
    st.prepare(query);
    st.define_and_bind();
    // execute(true) also fetches the first row; false means there is none, and the empty vector is
    // returned for the caller to judge.
    if (!st.execute(true)) return;
    do {
      auto d = StringJSON::Scan(Nullable(data, data_ind));
      auto q = StringJSON::Scan(Nullable(request, request_ind));
      auto p = StringJSON::Scan(Nullable(response, response_ind));
      // Checks the results in the order event data, request, response; the first failure ends the
      // read and is passed out through scan_error.
      for (const auto* scanned : {&d, &q, &p}) {
        if (!*scanned) {
          scan_error = scanned->error();
          return;
        }
      }
      WebhookRecord& rec = rows.emplace_back();
      rec.Id = id;
      rec.ClientId = client;
      rec.WebhookId = webhook_id;
      rec.WebhookName = name;
      rec.ResourceType = type;
      rec.Action = action;
      rec.Url = url;
      rec.Method = method;
      rec.EventData = *d;
      rec.EventTime = event_time.value_or(types::Time());
      rec.StatusCode = status;
      rec.RequestedAt = requested.value_or(types::Time());
      rec.Request = *q;
      rec.RespondedAt = responded.value_or(types::Time());
      rec.Response = *p;
      rec.ErrMessage = err;
    } while (st.fetch());
  });
  if (!r) return std::unexpected(r.error());
  if (scan_error) return Fail(*scan_error);
  return rows;
}

// Texts as the database keeps them: a NUL would be refused (PostgreSQL) or
// cut the text (MariaDB), and a record must be stored whatever its delivery
// met, so NULs in the free texts become U+FFFD.
std::string WithoutNul(const std::string& s) {
  // Text without a NUL, the usual case, is returned unchanged and skips the copy byte by byte.
  if (s.find('\0') == std::string::npos) return s;
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      // U+FFFD written as its three UTF-8 bytes, so each NUL makes the stored text two bytes
      // longer.
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Settles days_ for the life of the store. It must end up positive: with 0 the cutoff of
// PruneWebhookRecords would be the present, and with a negative value it would lie in the future,
// so either would delete everything recorded so far.
WebhookRecordDBRepository::WebhookRecordDBRepository(db::DBPtr db, int64_t days) : db_(std::move(db)), days_(days) {
  if (days_ <= 0) {
    log::Warnw("webhook.day is missing or not positive: delivery records are kept for the default days", "day", days,
               "default", kDefaultWebhookRecordDays);
    days_ = kDefaultWebhookRecordDays;
  }
}

// Inserts the record and sets only its Id. The JSON fields and texts of the caller's object stay
// as they were passed, so they can differ from the stored row, for example where an empty response
// is stored as {}.
Result<void> WebhookRecordDBRepository::CreateWebhookRecord(const Context& ctx, WebhookRecord& record) {
  auto data = record.EventData.Value();
  if (!data) return Fail(data.error());
  auto request = record.Request.Value();
  if (!request) return Fail(request.error());
  auto response = record.Response.Value();
  if (!response) return Fail(response.error());
  // The cleaned texts need names of their own because SOCI binds by reference: a temporary would
  // be gone before the statement runs.
  const std::string client = WithoutNul(record.ClientId), name = WithoutNul(record.WebhookName),
                    type = WithoutNul(record.ResourceType), action = WithoutNul(record.Action),
                    url = WithoutNul(record.Url), method = WithoutNul(record.Method),
                    err = WithoutNul(record.ErrMessage);
  const long long webhook_id = record.WebhookId, status = record.StatusCode;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto id = webhook_sql::InsertReturningId(
      *s,
      "INSERT INTO webhook_records (client_id, webhook_id, webhook_name, resource_type, action, url, method, "
      "event_data, event_time, status_code, requested_at, request, responded_at, response, err_message) VALUES "
      "(:1, :2, :3, :4, :5, :6, :7, :8, :9, :10, :11, :12, :13, :14, :15)",
      [&](soci::statement& st) {
        // This sequence must match :1 to :15 in the statement, which is also the order of its
        // column list.
        st.exchange(soci::use(client));
        st.exchange(soci::use(webhook_id));
        st.exchange(soci::use(name));
        st.exchange(soci::use(type));
        st.exchange(soci::use(action));
        st.exchange(soci::use(url));
        st.exchange(soci::use(method));
        st.exchange(soci::use(*data));
        // The three times are stored as the caller gave them; unlike CreateWebhook, nothing fills
        // in the current time for a zero one.
        st.exchange(soci::use(record.EventTime));
        st.exchange(soci::use(status));
        st.exchange(soci::use(record.RequestedAt));
        st.exchange(soci::use(*request));
        st.exchange(soci::use(record.RespondedAt));
        st.exchange(soci::use(*response));
        st.exchange(soci::use(err));
      });
  if (!id) return std::unexpected(id.error());
  record.Id = *id;
  return Ok();
}

// Finds one record by id, narrowed by each field of the pattern that is set. The JSON fields of
// the pattern take no part in the search.
Result<WebhookRecord> WebhookRecordDBRepository::GetWebhookRecord(const Context& ctx, const WebhookRecord& pattern) {
  if (pattern.Id == 0) return Fail(domain::ErrWebhookIdRequired());
  // A search text is refused where a stored one would be altered: replacing its NULs would look
  // for something the caller did not ask for.
  if (auto ok = webhook_sql::RefuseNul({{"client_id", &pattern.ClientId},
                                        {"webhook_name", &pattern.WebhookName},
                                        {"resource_type", &pattern.ResourceType},
                                        {"action", &pattern.Action},
                                        {"method", &pattern.Method},
                                        {"url", &pattern.Url},
                                        {"err_message", &pattern.ErrMessage}});
      !ok) {
    return Fail(ok.error());
  }
  Where w;
  w.Eq("id", static_cast<long long>(pattern.Id));
  if (!pattern.ClientId.empty()) w.Eq("client_id", pattern.ClientId);
  if (pattern.WebhookId != 0) w.Eq("webhook_id", static_cast<long long>(pattern.WebhookId));
  if (!pattern.WebhookName.empty()) w.Eq("webhook_name", pattern.WebhookName);
  if (!pattern.ResourceType.empty()) w.Eq("resource_type", pattern.ResourceType);
  if (!pattern.Action.empty()) w.Eq("action", pattern.Action);
  if (!pattern.Method.empty()) w.Eq("method", pattern.Method);
  if (!pattern.Url.empty()) w.Eq("url", pattern.Url);
  // Zero means not set here, so a pattern cannot ask for records whose status code is 0; the
  // failed filter of ListWebhookRecordsByClientId does include them.
  if (pattern.StatusCode != 0) w.Eq("status_code", static_cast<long long>(pattern.StatusCode));
  if (!pattern.ErrMessage.empty()) w.Eq("err_message", pattern.ErrMessage);
  if (!pattern.EventTime.IsZero()) w.Eq("event_time", pattern.EventTime);
  if (!pattern.RequestedAt.IsZero()) w.Eq("requested_at", pattern.RequestedAt);
  if (!pattern.RespondedAt.IsZero()) w.Eq("responded_at", pattern.RespondedAt);
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto rows = SelectRows(*s, kSelect + w.Sql() + " ORDER BY id LIMIT 1", w.args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(domain::ErrWebhookRecordNotFound());
  return std::move(rows->front());
}

// Lists a client's records, oldest id first, with optional filters on status and webhook name. The
// count and the page use the same conditions, so Total is the number of matches across all pages.
Result<domain::WebhookRecordPage> WebhookRecordDBRepository::ListWebhookRecordsByClientId(
    const Context& ctx, const std::string& clientId, const std::string& search, domain::WebhookStatus status,
    int64_t page, int64_t pageSize) {
  if (auto ok = webhook_sql::RefuseNul({{"client_id", &clientId}, {"search", &search}}); !ok) {
    return Fail(ok.error());
  }
  Where w;
  w.Eq("client_id", clientId);
  // Redirects count as success: 200, 302 and 399 match, 400 does not. A status other than
  // succeeded or failed adds no condition, so codes from 1 to 199 are seen only in the unfiltered
  // list.
  if (status == domain::WebhookStatusSucceeded) w.Add("(status_code >= 200 AND status_code < 400)");
  // The parentheses are needed because the conditions are joined with others: AND binds tighter
  // than OR, so without them a code of 0 could match outside the client.
  if (status == domain::WebhookStatusFailed) w.Add("(status_code >= 400 OR status_code = 0)");
  if (!search.empty()) w.Add("webhook_name LIKE " + w.args.Add(ContainsPattern(search)));
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto total = webhook_sql::Count(*s, "webhook_records", w);
  if (!total) return std::unexpected(total.error());
  // LIMIT and OFFSET values are added to a copy after the count, leaving w with exactly the
  // arguments its conditions refer to.
  Args args = w.args;
  const std::string paging = webhook_sql::PageClause(page, pageSize, args);
  auto rows = SelectRows(*s, kSelect + w.Sql() + " ORDER BY id" + paging, args);
  if (!rows) return std::unexpected(rows.error());
  return domain::WebhookRecordPage{std::move(*rows), *total};
}

// Deletes the records requested more than days_ days ago. It takes no context from its caller, so
// the session runs on the background one.
Result<void> WebhookRecordDBRepository::PruneWebhookRecords() {
  const types::Time now = types::Time::Now();
  // Seven days are 7 * 24 * 3600 = 604800 seconds before now, with the nanoseconds kept. The
  // comparison below is strict, so a record requested exactly at the cutoff stays.
  const types::Time cutoff = types::Time::Unix(now.UnixSeconds() - days_ * 24 * 3600, now.Nanosecond());
  auto s = db_->Session(Context::Background());
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM webhook_records WHERE requested_at < :cutoff", cutoff);
}

// Deletes by id alone, with no check on the client; an id without a row matches nothing.
Result<void> WebhookRecordDBRepository::DeleteWebhookRecord(const Context& ctx, int64_t id) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM webhook_records WHERE id = :id", static_cast<long long>(id));
}

}  // namespace orvane::repository
