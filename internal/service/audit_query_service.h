// The audit log's reads and retention for the API server, over the audit
// database's stores and the product-navigation cache (for the localized
// product names of platform records).
#pragma once

#include <memory>

#include "internal/domain/audit_store_service.h"
#include "internal/domain/product_nav.h"

namespace orvane::service {

class AuditQueryService : public domain::IAuditQueryService {
 public:
  AuditQueryService(std::shared_ptr<domain::IAuditOrvaneRepository> orvane,
                    std::shared_ptr<domain::IAuditCommonRepository> common,
                    std::shared_ptr<domain::IProductNavRepository> productNav)
      : AuditOrvaneRepo(std::move(orvane)), AuditCommonRepo(std::move(common)), ProductNavRepo(std::move(productNav)) {}

  Result<domain::AuditPage<domain::Audit>> ListAudits(const Context& ctx, const domain::AuditQuery& q, int64_t offset,
                                                      int64_t size) override;
  Result<domain::AuditPage<domain::KubeAudit>> ListKubeAudits(const Context& ctx, const domain::AuditQuery& q,
                                                              int64_t offset, int64_t size) override;
  Result<std::vector<domain::Audit>> ExportAudits(const Context& ctx, const domain::AuditQuery& q) override;
  Result<std::vector<domain::KubeAudit>> ExportKubeAudits(const Context& ctx, const domain::AuditQuery& q) override;
  // The navigation is read once, before the first batch; each batch gets its
  // product names as it passes.
  Result<void> ExportAuditsInBatches(const Context& ctx, const domain::AuditQuery& q, size_t batch,
                                     const domain::AuditBatchSink<domain::Audit>& sink) override;
  Result<void> ExportKubeAuditsInBatches(const Context& ctx, const domain::AuditQuery& q, size_t batch,
                                         const domain::AuditBatchSink<domain::KubeAudit>& sink) override;
  Result<domain::Audit> GetAuditDetail(const Context& ctx, const std::string& id) override;
  Result<domain::KubeAudit> GetKubeAuditDetail(const Context& ctx, const std::string& id) override;
  Result<std::vector<domain::UserReport>> GetUserReport(const Context& ctx, int64_t start, int64_t end) override;
  Result<std::vector<domain::ResourceReport>> GetResourceReport(const Context& ctx, int64_t start,
                                                                int64_t end) override;
  Result<domain::AutoClearAudit> GetAutoClearAuditSetting(const Context& ctx) override;
  Result<void> SetAutoClearAuditSetting(const Context& ctx, int64_t days) override;
  Result<void> SetAutoClearKubeAuditSetting(const Context& ctx, int64_t days) override;
  Result<void> ClearAuditsNow(const Context& ctx, int64_t days) override;
  Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) override;

  // Product code -> language -> the menu's name: every menu and its direct
  // sub-menus, in navigation order, a later entry replacing an earlier one.
  static domain::QProductsLocalizedName LocaleMap(const domain::ProductNavCategories& nav);

  const std::shared_ptr<domain::IAuditOrvaneRepository> AuditOrvaneRepo;
  const std::shared_ptr<domain::IAuditCommonRepository> AuditCommonRepo;
  const std::shared_ptr<domain::IProductNavRepository> ProductNavRepo;

 private:
  // Replaces each row's product code by its localized name, or "-".
  Result<void> TransferQproduct(const Context& ctx, std::vector<domain::Audit>& rows);
  // The product names of the caller's language, read from the navigation.
  struct ProductNames {
    domain::QProductsLocalizedName names;
    std::string language;
    void Apply(std::vector<domain::Audit>& rows) const;
  };
  Result<ProductNames> ReadProductNames(const Context& ctx);
};

}  // namespace orvane::service
