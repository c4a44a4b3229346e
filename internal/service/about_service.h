// The about page's service: the developer and open-source lists loaded at
// start (held as atomically replaced values, read without locks), and the
// product versions ordered as the navigation shows the products.
#pragma once

#include <atomic>
#include <memory>

#include "internal/domain/about.h"
#include "internal/domain/product_nav.h"

namespace orvane::service {

class AboutService : public domain::IAboutService {
 public:
  AboutService(std::shared_ptr<domain::IQProductVersionRepository> versions,
               std::shared_ptr<domain::IProductNavRepository> nav)
      : QProductVersionRepo(std::move(versions)), QProductNavRepo(std::move(nav)) {}

  void InsureDevelopers(std::vector<domain::Developer> developers) override;
  void InsureOpenSources(std::vector<domain::OpenSource> openSources) override;
  Result<std::vector<domain::Developer>> ListDevelopers(const Context& ctx) override;
  Result<domain::QProductVersions> ListQProductVersions(const Context& ctx) override;
  Result<domain::OpenSourcePage> ListOpenSources(const Context& ctx, int32_t page, int32_t pageSize) override;

  std::shared_ptr<domain::IQProductVersionRepository> QProductVersionRepo;
  std::shared_ptr<domain::IProductNavRepository> QProductNavRepo;

 private:
  std::atomic<std::shared_ptr<const std::vector<domain::Developer>>> developers_;
  std::atomic<std::shared_ptr<const std::vector<domain::OpenSource>>> openSources_;
};

}  // namespace orvane::service
