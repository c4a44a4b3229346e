// The localized product names of platform audit rows: menus and their
// sub-menus, the caller's language (en-US when none), "-" for what the
// navigation does not name, and a navigation that cannot be read.
#include "internal/service/audit_query_service.h"

#include <gtest/gtest.h>

#include "pkg/base/metadata.h"

namespace orvane::service {
namespace {

// Stands in for the navigation store, with a switch for failure and a counter that shows how often
// the service asked.
class AuditNavFake : public domain::IProductNavRepository {
 public:
  bool fail = false;
  int reads = 0;
  domain::ProductNavCategories categories;
  Result<std::shared_ptr<const domain::ProductNavCategories>> GetConfig(const Context&) override {
    // Counted before the failure check, so failed reads are included.
    ++reads;
    if (fail) return Fail("navigation unavailable");
    // Hands out a fresh copy, so a test can change categories later without altering a result
    // already returned.
    return std::make_shared<const domain::ProductNavCategories>(categories);
  }
  // The service builds its names from GetConfig through LocaleMap, so an empty answer is enough
  // here.
  Result<domain::QProductsLocalizedName> GetQProductsLocalizedName(const Context&) override { return {}; }
};

// Ignores the query, offset and size and returns copies of rows. The service overwrites product
// codes in what it receives, so the copies let several calls in one test start from the original
// codes.
class AuditRowsFake : public domain::IAuditOrvaneRepository {
 public:
  std::vector<domain::Audit> rows;
  Result<domain::AuditPage<domain::Audit>> ListAudits(const Context&, const domain::AuditQuery&, int64_t,
                                                      int64_t) override {
    return domain::AuditPage<domain::Audit>{.Rows = rows, .Total = static_cast<int64_t>(rows.size())};
  }
  Result<domain::AuditPage<domain::KubeAudit>> ListKubeAudits(const Context&, const domain::AuditQuery&, int64_t,
                                                              int64_t) override {
    return domain::AuditPage<domain::KubeAudit>{};
  }
  Result<std::vector<domain::Audit>> ExportAudits(const Context&, const domain::AuditQuery&) override { return rows; }
  // One row per batch.
  Result<void> ExportAuditsInBatches(const Context&, const domain::AuditQuery&, size_t,
                                     const domain::AuditBatchSink<domain::Audit>& sink) override {
    for (const auto& row : rows) {
      // The batch is a copy too, and the requested batch size plays no part: four rows give four
      // sink calls, and no rows give none.
      std::vector<domain::Audit> batch{row};
      // Stops at the first sink error and returns it, which is how a navigation failure inside the
      // service's wrapper ends the export.
      if (auto ok = sink(batch); !ok) return ok;
    }
    return Ok();
  }
  Result<std::vector<domain::KubeAudit>> ExportKubeAudits(const Context&, const domain::AuditQuery&) override {
    return std::vector<domain::KubeAudit>{};
  }
  Result<domain::Audit> GetAuditDetail(const Context&, const std::string&) override { return domain::Audit{}; }
  Result<domain::KubeAudit> GetKubeAuditDetail(const Context&, const std::string&) override {
    return domain::KubeAudit{};
  }
  Result<std::vector<domain::UserReport>> GetUserReport(const Context&, int64_t, int64_t) override {
    return std::vector<domain::UserReport>{};
  }
  Result<std::vector<domain::ResourceReport>> GetResourceReport(const Context&, int64_t, int64_t) override {
    return std::vector<domain::ResourceReport>{};
  }
  Result<void> SetAutoClearAuditSetting(const Context&, int64_t) override { return Ok(); }
  Result<void> SetAutoClearKubeAuditSetting(const Context&, int64_t) override { return Ok(); }
};

// LocalizedName is set even when names is empty, so menus built here do not cover the case of an
// absent value.
domain::ProductNavMenu AuditNavMenu(std::string code, domain::LocalizedTexts names, domain::ProductNavMenus subs = {}) {
  domain::ProductNavMenu m;
  m.QProduct = std::move(code);
  m.LocalizedName = std::move(names);
  m.Menus = std::move(subs);
  return m;
}

Context AuditLanguageContext(const std::string& header) {
  IncomingMetadata md;
  // The gRPC gateway forwards the HTTP Accept-Language header under this prefixed key.
  md.md.Set("grpcgateway-accept-language", header);
  return Context::Background().WithValue(std::move(md));
}

TEST(AuditQueryService, ProductCodesBecomeTheCallersLocalizedNames) {
  auto nav = std::make_shared<AuditNavFake>();
  domain::ProductNavCategory cat;
  // The sub-menu checks the second level of LocaleMap. One product lacks a Chinese name and
  // another lacks an English one, so both directions of a missing translation are covered.
  cat.Menus = {AuditNavMenu("ghippo", {{"en-US", "Global Management"}, {"zh-CN", "全局管理"}},
                    {AuditNavMenu("kpanda", {{"en-US", "Containers"}})}),
               AuditNavMenu("zh-only", {{"zh-CN", "仅中文"}})};
  nav->categories = {cat};
  auto rows = std::make_shared<AuditRowsFake>();
  // The order here fixes the order of the expected names below; "unknown" appears in no menu.
  for (const char* code : {"ghippo", "kpanda", "zh-only", "unknown"}) {
    domain::Audit a;
    a.QProduct = code;
    rows->rows.push_back(a);
  }
  // The common repository may be null because neither listing nor exporting uses it.
  AuditQueryService svc(rows, nullptr, nav);
  // With zh-CN, kpanda becomes "-" although it has an English name, since Apply does not fall
  // back. An en-GB caller gets the en-US names.
  struct Case {
    Context ctx;
    std::vector<std::string> want;
  } cases[] = {
      {Context::Background(), {"Global Management", "Containers", "-", "-"}},
      {AuditLanguageContext("zh-CN,zh;q=0.9"), {"全局管理", "-", "仅中文", "-"}},
      {AuditLanguageContext("en-GB"), {"Global Management", "Containers", "-", "-"}},
  };
  for (const auto& c : cases) {
    auto page = svc.ListAudits(c.ctx, {}, 0, 10);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> got;
    for (const auto& a : page->Rows) got.push_back(a.QProduct);
    EXPECT_EQ(got, c.want);
    auto exported = svc.ExportAudits(c.ctx, {});
    ASSERT_TRUE(exported);
    // Index 1 is kpanda, so the three cases expect "Containers", "-" and "Containers".
    EXPECT_EQ(exported->at(1).QProduct, c.want[1]);
  }
  // Rows are still present, so the service must read the navigation and pass its error on.
  nav->fail = true;
  auto failed = svc.ListAudits(Context::Background(), {}, 0, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "navigation unavailable");
}

// A batched export reads the navigation once, with its first batch, and
// names the products of every batch; no rows, no read; a navigation that
// cannot be read ends the export before any row is handed on.
TEST(AuditQueryService, BatchedExportsNameEveryBatchFromOneRead) {
  auto nav = std::make_shared<AuditNavFake>();
  domain::ProductNavCategory cat;
  cat.Menus = {AuditNavMenu("ghippo", {{"en-US", "Global Management"}})};
  nav->categories = {cat};
  auto rows = std::make_shared<AuditRowsFake>();
  for (const char* code : {"ghippo", "unknown", "ghippo", "ghippo"}) {
    domain::Audit a;
    a.QProduct = code;
    rows->rows.push_back(a);
  }
  AuditQueryService svc(rows, nullptr, nav);
  std::vector<std::string> got;
  auto collect = [&](std::vector<domain::Audit>& batch) -> Result<void> {
    for (const auto& a : batch) got.push_back(a.QProduct);
    return Ok();
  };
  ASSERT_TRUE(svc.ExportAuditsInBatches(Context::Background(), {}, 1, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"Global Management", "-", "Global Management", "Global Management"}));
  // Four batches passed, yet the names were read for the first one and reused for the other three.
  EXPECT_EQ(nav->reads, 1);

  // Kept so that the failure case below has rows again; without them the sink would not run and
  // the navigation would not be read.
  auto all = rows->rows;
  rows->rows.clear();
  ASSERT_TRUE(svc.ExportAuditsInBatches(Context::Background(), {}, 1, collect));
  // Still 1 from the first export, because the store never called the sink.
  EXPECT_EQ(nav->reads, 1);

  rows->rows = all;
  nav->fail = true;
  // Drops the four names left from the first export, so that the final check sees just what this
  // one delivers.
  got.clear();
  auto failed = svc.ExportAuditsInBatches(Context::Background(), {}, 1, collect);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "navigation unavailable");
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace orvane::service
