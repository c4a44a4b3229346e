// The webhook store over table webhooks, and the delivery-record store over
// table webhook_records (see internal/domain/webhook.h for the contracts).
// JSON-text columns are written through StringJSON::Value (invalid JSON
// fails the write) and read through StringJSON::Scan (NULL fails the read).
#pragma once

#include <cstdint>
#include <memory>

#include "internal/domain/webhook.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class WebhookDBRepository : public domain::IWebhookRepository {
 public:
  explicit WebhookDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<void> CreateWebhook(const Context& ctx, domain::Webhook& webhook) override;
  Result<void> DeleteWebhook(const Context& ctx, int64_t id) override;
  Result<void> DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) override;
  Result<domain::Webhook> GetWebhook(const Context& ctx, const domain::Webhook& pattern) override;
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(
      const Context& ctx, const domain::WebhookAction& action, const domain::WebhookResourceType& resourceType) override;
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                     const std::string& search, int64_t page,
                                                     int64_t pageSize) override;
  Result<void> UpdateWebhook(const Context& ctx, const domain::Webhook& webhook) override;

 private:
  db::DBPtr db_;
};

// How long delivery records are kept when webhook.day is missing or not
// positive.
inline constexpr int64_t kDefaultWebhookRecordDays = 7;

class WebhookRecordDBRepository : public domain::IWebhookRecordRepository {
 public:
  // `days` is webhook.day; missing (0) or not positive means the default of
  // kDefaultWebhookRecordDays (logged), never "prune everything".
  WebhookRecordDBRepository(db::DBPtr db, int64_t days);

  Result<void> CreateWebhookRecord(const Context& ctx, domain::WebhookRecord& record) override;
  Result<domain::WebhookRecord> GetWebhookRecord(const Context& ctx, const domain::WebhookRecord& pattern) override;
  Result<domain::WebhookRecordPage> ListWebhookRecordsByClientId(const Context& ctx, const std::string& clientId,
                                                                 const std::string& search,
                                                                 domain::WebhookStatus status, int64_t page,
                                                                 int64_t pageSize) override;
  Result<void> PruneWebhookRecords() override;

  // Deletes the record with that id (no caller but tests).
  Result<void> DeleteWebhookRecord(const Context& ctx, int64_t id);

  int64_t days() const { return days_; }

 private:
  db::DBPtr db_;
  int64_t days_;
};

}  // namespace orvane::repository
