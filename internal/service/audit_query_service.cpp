/*
 * Serves audit queries by passing them to two repositories, and gives platform audit rows readable
 * product names on the way out. ReadProductNames turns the navigation and the request's language
 * into a ProductNames value, and its Apply rewrites the rows in place. ListAudits and ExportAudits
 * do this through TransferQproduct once the store has answered, while ExportAuditsInBatches does
 * it inside the sink it hands to the store. Kubernetes audits, details, reports and retention
 * calls go straight through.
 */
#include "internal/service/audit_query_service.h"

#include <optional>

#include "internal/infra/utils/accept_language.h"

namespace orvane::service {

// Visits two levels, so a menu nested deeper gets no entry. A parent is written before its
// sub-menus, so a sub-menu with the same code wins over it.
domain::QProductsLocalizedName AuditQueryService::LocaleMap(const domain::ProductNavCategories& nav) {
  domain::QProductsLocalizedName out;
  for (const auto& category : nav) {
    for (const auto& menu : category.Menus) {
      // A menu without names still stores an empty map, which replaces names an earlier menu gave
      // the same code; Apply then shows "-" for it.
      out[menu.QProduct] = menu.LocalizedName.value_or(domain::LocalizedTexts{});
      for (const auto& sub : menu.Menus) out[sub.QProduct] = sub.LocalizedName.value_or(domain::LocalizedTexts{});
    }
  }
  return out;
}

Result<AuditQueryService::ProductNames> AuditQueryService::ReadProductNames(const Context& ctx) {
  auto nav = ProductNavRepo->GetConfig(ctx);
  if (!nav) return std::unexpected(nav.error());
  ProductNames out;
  // The first check covered a failed read; this one covers a successful read that holds a null
  // pointer. That counts as an empty navigation, so the rows show "-" instead of the request
  // failing.
  out.names = LocaleMap(*nav ? **nav : domain::ProductNavCategories{});
  out.language = utils::GetAcceptLanguage(ctx);
  if (out.language.empty()) out.language = "en-US";
  return out;
}

// Run this once per row: it overwrites the code it looks up, so a second pass would search for the
// display name and normally end in "-".
void AuditQueryService::ProductNames::Apply(std::vector<domain::Audit>& rows) const {
  for (auto& row : rows) {
    std::string shown = "-";
    if (auto it = names.find(row.QProduct); it != names.end()) {
      // The language must match exactly, with no fallback to another one: a product named just in
      // zh-CN gives "-" under en-US. An empty name counts as missing.
      if (auto name = it->second.find(language); name != it->second.end() && !name->second.empty()) shown = name->second;
    }
    row.QProduct = std::move(shown);
  }
}

Result<void> AuditQueryService::TransferQproduct(const Context& ctx, std::vector<domain::Audit>& rows) {
  // Returning before the navigation is read means that an unreadable navigation cannot fail an
  // empty result.
  if (rows.empty()) return Ok();
  auto names = ReadProductNames(ctx);
  if (!names) return std::unexpected(names.error());
  names->Apply(rows);
  return Ok();
}

Result<domain::AuditPage<domain::Audit>> AuditQueryService::ListAudits(const Context& ctx, const domain::AuditQuery& q,
                                                                      int64_t offset, int64_t size) {
  auto page = AuditOrvaneRepo->ListAudits(ctx, q, offset, size);
  if (!page) return page;
  // If the names cannot be read, the fetched page is dropped and the caller gets the error, not
  // rows with raw codes.
  if (auto r = TransferQproduct(ctx, page->Rows); !r) return std::unexpected(r.error());
  return page;
}

Result<domain::AuditPage<domain::KubeAudit>> AuditQueryService::ListKubeAudits(const Context& ctx,
                                                                              const domain::AuditQuery& q,
                                                                              int64_t offset, int64_t size) {
  return AuditOrvaneRepo->ListKubeAudits(ctx, q, offset, size);
}

Result<std::vector<domain::Audit>> AuditQueryService::ExportAudits(const Context& ctx, const domain::AuditQuery& q) {
  auto rows = AuditOrvaneRepo->ExportAudits(ctx, q);
  if (!rows) return rows;
  if (auto r = TransferQproduct(ctx, *rows); !r) return std::unexpected(r.error());
  return rows;
}

Result<std::vector<domain::KubeAudit>> AuditQueryService::ExportKubeAudits(const Context& ctx,
                                                                          const domain::AuditQuery& q) {
  return AuditOrvaneRepo->ExportKubeAudits(ctx, q);
}

Result<void> AuditQueryService::ExportAuditsInBatches(const Context& ctx, const domain::AuditQuery& q, size_t batch,
                                                     const domain::AuditBatchSink<domain::Audit>& sink) {
  // Read lazily with the first batch, so that an export refused by the
  // store, or one without rows, reads no navigation (as the whole export).
  std::optional<ProductNames> names;
  // The lambda refers to locals and parameters of this call, so it is valid just while the call
  // runs. The language is fixed at the first batch, and later batches reuse it.
  return AuditOrvaneRepo->ExportAuditsInBatches(ctx, q, batch, [&](std::vector<domain::Audit>& rows) -> Result<void> {
    if (!names) {
      auto read = ReadProductNames(ctx);
      // The error becomes the sink's result, so it reaches the store before the caller's sink has
      // seen a row.
      if (!read) return std::unexpected(read.error());
      names = std::move(*read);
    }
    names->Apply(rows);
    return sink(rows);
  });
}

Result<void> AuditQueryService::ExportKubeAuditsInBatches(const Context& ctx, const domain::AuditQuery& q,
                                                         size_t batch,
                                                         const domain::AuditBatchSink<domain::KubeAudit>& sink) {
  return AuditOrvaneRepo->ExportKubeAuditsInBatches(ctx, q, batch, sink);
}

// Unlike the lists, this makes no navigation read, and the product code stays as the store returns
// it.
Result<domain::Audit> AuditQueryService::GetAuditDetail(const Context& ctx, const std::string& id) {
  return AuditOrvaneRepo->GetAuditDetail(ctx, id);
}

Result<domain::KubeAudit> AuditQueryService::GetKubeAuditDetail(const Context& ctx, const std::string& id) {
  return AuditOrvaneRepo->GetKubeAuditDetail(ctx, id);
}

Result<std::vector<domain::UserReport>> AuditQueryService::GetUserReport(const Context& ctx, int64_t start,
                                                                        int64_t end) {
  return AuditOrvaneRepo->GetUserReport(ctx, start, end);
}

Result<std::vector<domain::ResourceReport>> AuditQueryService::GetResourceReport(const Context& ctx, int64_t start,
                                                                                int64_t end) {
  return AuditOrvaneRepo->GetResourceReport(ctx, start, end);
}

// The setting is read through AuditCommonRepo, whereas both setters below write through
// AuditOrvaneRepo.
Result<domain::AutoClearAudit> AuditQueryService::GetAutoClearAuditSetting(const Context& ctx) {
  return AuditCommonRepo->GetAutoClearAuditSetting(ctx);
}

Result<void> AuditQueryService::SetAutoClearAuditSetting(const Context& ctx, int64_t days) {
  return AuditOrvaneRepo->SetAutoClearAuditSetting(ctx, days);
}

Result<void> AuditQueryService::SetAutoClearKubeAuditSetting(const Context& ctx, int64_t days) {
  return AuditOrvaneRepo->SetAutoClearKubeAuditSetting(ctx, days);
}

// Both immediate clears share one repository method, and the table argument alone decides which
// log loses rows.
Result<void> AuditQueryService::ClearAuditsNow(const Context& ctx, int64_t days) {
  return AuditCommonRepo->ClearAuditsNow(ctx, days, domain::AuditTable::kAudits);
}

Result<void> AuditQueryService::ClearKubeAuditsNow(const Context& ctx, int64_t days) {
  return AuditCommonRepo->ClearAuditsNow(ctx, days, domain::AuditTable::kKubeAudits);
}

}  // namespace orvane::service
