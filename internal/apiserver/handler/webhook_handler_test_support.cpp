/*
 * Keeps webhooks and records in plain vectors and answers the webhook service's calls from them,
 * so handler tests need no database. Each method takes the mutex and then goes through Enter,
 * which logs the call and hands over a planted failure, before it touches the rows. Single reads
 * and client lists save their arguments ahead of that step, so a test can inspect them even when
 * the call fails. Both lists filter first, count the total, and cut out the page last.
 */
#include "internal/apiserver/handler/webhook_handler_test_support.h"

#include <algorithm>

namespace orvane::apiserver::handler::testing {
namespace {

// The stores' paging: page 1 with size -1 is everything; a size of 0 or
// below no limit; rows before size * (page - 1) skipped when positive.
template <class T>
std::vector<T> Paged(const std::vector<T>& rows, int64_t page, int64_t pageSize) {
  if (page == 1 && pageSize == -1) return rows;
  int64_t offset = pageSize * (page - 1);
  // A negative size on a later page gives a negative offset: size -1 on page 3 gives -2. It is
  // raised to 0, since the index below is cast to an unsigned type. With no limit for such sizes,
  // all rows are returned.
  if (offset < 0) offset = 0;
  std::vector<T> out;
  for (int64_t i = offset; i < static_cast<int64_t>(rows.size()); ++i) {
    // The limit holds only for a positive size. A page past the end never enters the loop and
    // gives an empty list.
    if (pageSize > 0 && static_cast<int64_t>(out.size()) == pageSize) break;
    out.push_back(rows[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

// Takes no lock itself, so the caller must already hold mu. The swap leaves fail_with empty, which
// makes a planted failure hit exactly one call.
std::optional<Error> MemoryWebhookService::Enter(std::string name) {
  calls.push_back(std::move(name));
  std::optional<Error> f;
  f.swap(fail_with);
  return f;
}

Result<void> MemoryWebhookService::CreateWebhook(const Context&, domain::Webhook& webhook) {
  std::lock_guard l(mu);
  if (auto f = Enter("CreateWebhook")) return Fail(*f);
  // The id is written into the caller's object before the copy is stored, so both carry it.
  // Webhooks and records draw from the same counter, and rows that a test pushes in directly do
  // not advance it.
  webhook.Id = next_id_++;
  webhooks.push_back(webhook);
  return Ok();
}

Result<void> MemoryWebhookService::CreateWebhookRecord(const Context&, domain::WebhookRecord& record) {
  std::lock_guard l(mu);
  if (auto f = Enter("CreateWebhookRecord")) return Fail(*f);
  record.Id = next_id_++;
  records.push_back(record);
  return Ok();
}

Result<void> MemoryWebhookService::DeleteWebhook(const Context&, int64_t id) {
  std::lock_guard l(mu);
  if (auto f = Enter("DeleteWebhook:" + std::to_string(id))) return Fail(*f);
  // An id that matches nothing erases nothing and still succeeds. Records are left alone.
  std::erase_if(webhooks, [id](const auto& w) { return w.Id == id; });
  return Ok();
}

Result<void> MemoryWebhookService::DeleteWebhookByClientId(const Context&, const std::string& clientId) {
  std::lock_guard l(mu);
  if (auto f = Enter("DeleteWebhookByClientId")) return Fail(*f);
  std::erase_if(webhooks, [&](const auto& w) { return w.ClientId == clientId; });
  return Ok();
}

Result<domain::Webhook> MemoryWebhookService::GetWebhook(const Context&, const domain::Webhook& pattern) {
  std::lock_guard l(mu);
  lastPattern = pattern;
  if (auto f = Enter("GetWebhook")) return Fail(*f);
  // An id is required, but an empty client id in the pattern matches a row of any client.
  if (pattern.Id == 0) return Fail(domain::ErrWebhookIdRequired());
  for (const auto& w : webhooks) {
    if (w.Id == pattern.Id && (pattern.ClientId.empty() || w.ClientId == pattern.ClientId)) return w;
  }
  // A row of another client ends here too, so the caller cannot tell it from a missing one.
  return Fail(domain::ErrWebhookRecordNotFound());
}

Result<domain::WebhookRecord> MemoryWebhookService::GetWebhookRecord(const Context&,
                                                                     const domain::WebhookRecord& pattern) {
  std::lock_guard l(mu);
  lastRecordPattern = pattern;
  if (auto f = Enter("GetWebhookRecord")) return Fail(*f);
  if (pattern.Id == 0) return Fail(domain::ErrWebhookIdRequired());
  for (const auto& r : records) {
    if (r.Id == pattern.Id && (pattern.ClientId.empty() || r.ClientId == pattern.ClientId)) return r;
  }
  return Fail(domain::ErrWebhookRecordNotFound());
}

Result<domain::WebhookRecordPage> MemoryWebhookService::ListWebhookRecordsByClientId(
    const Context&, const std::string& clientId, const std::string& search, domain::WebhookStatus status,
    int64_t page, int64_t pageSize) {
  std::lock_guard l(mu);
  lastList = ListCall{clientId, search, status, page, pageSize};
  if (auto f = Enter("ListWebhookRecordsByClientId")) return Fail(*f);
  std::vector<domain::WebhookRecord> matching;
  for (const auto& r : records) {
    if (r.ClientId != clientId) continue;
    if (!search.empty() && r.WebhookName.find(search) == std::string::npos) continue;
    const bool ok = r.StatusCode >= 200 && r.StatusCode < 400;
    // Codes from 1 to 199 and negative ones are neither ok nor failed, so either status filter
    // drops them; any other status value filters nothing.
    const bool failed = r.StatusCode >= 400 || r.StatusCode == 0;
    if (status == domain::WebhookStatusSucceeded && !ok) continue;
    if (status == domain::WebhookStatusFailed && !failed) continue;
    matching.push_back(r);
  }
  domain::WebhookRecordPage out;
  out.Total = static_cast<int64_t>(matching.size());
  out.Records = Paged(matching, page, pageSize);
  return out;
}

Result<std::vector<domain::Webhook>> MemoryWebhookService::ListWebhooksByActionAndType(
    const Context&, const domain::WebhookAction& action, const domain::WebhookResourceType& resourceType) {
  std::lock_guard l(mu);
  if (auto f = Enter("ListWebhooksByActionAndType")) return Fail(*f);
  std::vector<domain::Webhook> out;
  for (const auto& w : webhooks) {
    // Both texts must match exactly, and rows of all clients are considered.
    if (w.Action == action && w.ResourceType == resourceType) out.push_back(w);
  }
  return out;
}

Result<domain::WebhookPage> MemoryWebhookService::ListWebhooksByClientId(const Context&, const std::string& clientId,
                                                                         const std::string& search, int64_t page,
                                                                         int64_t pageSize) {
  std::lock_guard l(mu);
  // This list has no status filter, so -1 is recorded in its place. Both list methods write
  // lastList, which holds only the latest call.
  lastList = ListCall{clientId, search, -1, page, pageSize};
  if (auto f = Enter("ListWebhooksByClientId")) return Fail(*f);
  std::vector<domain::Webhook> matching;
  for (const auto& w : webhooks) {
    if (w.ClientId == clientId && (search.empty() || w.Name.find(search) != std::string::npos)) {
      matching.push_back(w);
    }
  }
  domain::WebhookPage out;
  out.Total = static_cast<int64_t>(matching.size());
  out.Webhooks = Paged(matching, page, pageSize);
  return out;
}

Result<void> MemoryWebhookService::UpdateWebhook(const Context&, const domain::Webhook& webhook) {
  std::lock_guard l(mu);
  if (auto f = Enter("UpdateWebhook")) return Fail(*f);
  for (auto& w : webhooks) {
    if (w.Id != webhook.Id) continue;
    // The creation time is saved before the whole row is overwritten, then put back. When no id
    // matches, the update changes nothing and still succeeds.
    const types::Time created = w.CreatedAt;
    w = webhook;
    w.CreatedAt = created;
  }
  return Ok();
}

}  // namespace orvane::apiserver::handler::testing
