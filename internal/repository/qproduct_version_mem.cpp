/*
 * Turns lister output into an immutable list of product and version pairs and answers queries from
 * the latest one published. A signal from Notify leads the refresh task to refresh, which lists,
 * filters through BuildVersions and swaps the pointer in store_. A null store_ means no build has
 * succeeded yet, which is distinct from an empty list.
 */
#include "internal/repository/qproduct_version_mem.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/infra/log/log.h"

namespace orvane::repository {

namespace qproductversion {

domain::QProductVersions BuildVersions(const Objects& objects) {
  domain::QProductVersions out;
  for (const auto& object : objects) {
    // Null entries are skipped too, so the list can be shorter than the input. Products are not
    // merged: two objects of one product give two records.
    if (!object || object->Spec.QProduct.empty() || object->Spec.Version.empty()) continue;
    out.push_back({.QProduct = object->Spec.QProduct, .Version = object->Spec.Version});
  }
  return out;
}

}  // namespace qproductversion

QProductVersionRepository::QProductVersionRepository(ListFunc listVersions)
    : listVersions_(std::move(listVersions)) {}

QProductVersionRepository::~QProductVersionRepository() = default;

void QProductVersionRepository::Start() { refresher_.Start([this] { refresh(); }); }

void QProductVersionRepository::Notify() { refresher_.Notify(); }

void QProductVersionRepository::refresh() {
  try {
    auto objects = listVersions_();
    // Returning before the store leaves readers on the previous list, or on null if there was
    // none.
    if (!objects) return;
    store_.store(std::make_shared<const domain::QProductVersions>(qproductversion::BuildVersions(*objects)));
  } catch (const std::exception& e) {
    // The task must outlive a bad build: keep the previous list.
    log::Errorf("build qproduct versions error: %s", e.what());
  }
}

Result<bool> QProductVersionRepository::QProductExists(const Context&, const std::string& qproduct) {
  auto current = store_.load();
  // Before the first build the answer is a plain false, whereas ListQProductVersions fails in that
  // state.
  if (!current) return false;
  // The match is exact and case-sensitive. The local shared pointer keeps this list alive even if
  // a refresh replaces it during the scan.
  return std::any_of(current->begin(), current->end(), [&](const auto& v) { return v.QProduct == qproduct; });
}

Result<std::shared_ptr<const domain::QProductVersions>> QProductVersionRepository::ListQProductVersions(
    const Context&) {
  if (auto current = store_.load()) return current;
  return Fail(domain::kQProductVersionNotRefreshed);
}

std::shared_ptr<domain::IQProductVersionRepository> NewQProductVersionRepository(
    crd::client::informers::SharedInformerFactory& factory) {
  auto versions = factory.Orvane().V1alpha1().QProductVersions();
  auto cache = std::make_shared<QProductVersionRepository>([lister = versions.Lister()] { return lister.List(); });
  // A strong pointer in the handler would keep the cache and its task alive for as long as the
  // informer holds the handler.
  std::weak_ptr<QProductVersionRepository> weak = cache;
  auto handler = kube::OnAnyChange([weak] {
    if (auto c = weak.lock()) c->Notify();
  });
  versions.Informer()->AddEventHandler(handler);
  cache->Start();
  return cache;
}

}  // namespace orvane::repository
