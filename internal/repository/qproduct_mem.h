// The installed-product list's snapshot: nothing before the first refresh,
// then the list the last refresh stored, replaced whole in one atomic step and
// read without a lock. Stored lists and their records are never changed.
#pragma once

#include <atomic>
#include <memory>

#include "internal/domain/qproduct.h"

namespace orvane::repository {

inline constexpr const char* kQProductNotRefreshed = "the qproduct service is not refreshed";

class QProductMemRepository {
 public:
  // The stored list; "the qproduct service is not refreshed" before the
  // first store.
  Result<std::shared_ptr<const domain::QProductList>> ListQProducts(const Context&) const {
    if (auto current = store_.load()) return current;
    return Fail(kQProductNotRefreshed);
  }
  void Refresh(std::shared_ptr<const domain::QProductList> list) { store_.store(std::move(list)); }

 private:
  std::atomic<std::shared_ptr<const domain::QProductList>> store_;
};

}  // namespace orvane::repository
