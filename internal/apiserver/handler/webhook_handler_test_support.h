// A webhook service over memory for the webhook handler's tests: keeps the
// webhooks and records it is given, answers reads the way the stores do
// (an id of 0 refused, a client id given scopes the read, "record not found"
// when nothing matches), and records the arguments of every call. A test can
// make the next call fail with `fail_with`.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/webhook.h"

namespace orvane::apiserver::handler::testing {

class MemoryWebhookService : public domain::IWebhookService {
 public:
  // The arguments of the last list call.
  struct ListCall {
    std::string clientId;
    std::string search;
    domain::WebhookStatus status = -1;  // -1 for the webhook list
    int64_t page = 0;
    int64_t pageSize = 0;
  };

  Result<void> CreateWebhook(const Context& ctx, domain::Webhook& webhook) override;
  Result<void> CreateWebhookRecord(const Context& ctx, domain::WebhookRecord& record) override;
  Result<void> DeleteWebhook(const Context& ctx, int64_t id) override;
  Result<void> DeleteWebhookByClientId(const Context& ctx, const std::string& clientId) override;
  Result<domain::Webhook> GetWebhook(const Context& ctx, const domain::Webhook& pattern) override;
  Result<domain::WebhookRecord> GetWebhookRecord(const Context& ctx, const domain::WebhookRecord& pattern) override;
  Result<domain::WebhookRecordPage> ListWebhookRecordsByClientId(const Context& ctx, const std::string& clientId,
                                                                 const std::string& search,
                                                                 domain::WebhookStatus status, int64_t page,
                                                                 int64_t pageSize) override;
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(
      const Context& ctx, const domain::WebhookAction& action,
      const domain::WebhookResourceType& resourceType) override;
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context& ctx, const std::string& clientId,
                                                     const std::string& search, int64_t page,
                                                     int64_t pageSize) override;
  Result<void> PruneWebhookRecords() override { return Ok(); }
  void Shutdown() override {}
  Result<void> UpdateWebhook(const Context& ctx, const domain::Webhook& webhook) override;

  // Direct access for arranging and checking; lock `mu` around it when a
  // server thread may be calling.
  std::mutex mu;
  std::vector<domain::Webhook> webhooks;
  std::vector<domain::WebhookRecord> records;
  std::vector<std::string> calls;  // the operation names, in order
  std::optional<ListCall> lastList;
  std::optional<domain::Webhook> lastPattern;
  std::optional<domain::WebhookRecord> lastRecordPattern;
  std::optional<Error> fail_with;

 private:
  // Takes fail_with (once) and notes the call; under `mu`.
  std::optional<Error> Enter(std::string name);
  int64_t next_id_ = 1;
};

}  // namespace orvane::apiserver::handler::testing
