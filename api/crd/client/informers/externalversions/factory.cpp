/*
 * Builds the informer factory for the orvane.io kinds: the constructor hands client, resync period
 * and options to the Factory base, then names each kind to it through Serve. Every kind with an
 * accessor in the header has its Serve line here, so a new kind needs both.
 */
#include "api/crd/client/informers/externalversions/factory.h"

namespace orvane::crd::client::informers {

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<const Clientset> client,
                                             std::chrono::nanoseconds default_resync,
                                             const std::vector<gen::SharedInformerOption>& options)
    : Factory(std::move(client), default_resync, options) {
  namespace a1 = ::orvane::crd::v1alpha1;
  Serve<a1::FolderTree>();
  Serve<a1::FoldersAuthz>();
  Serve<a1::QProductNavigator>();
  Serve<a1::QProductProxy>();
  Serve<a1::QProductResource>();
  Serve<a1::QProductResourcePermissions>();
  Serve<a1::QProductVersion>();
  Serve<a1::OrvaneConfig>();
  Serve<a1::OrvanePredefinedRole>();
  Serve<a1::OrvaneRoles>();
  Serve<a1::MembersRoles>();
  Serve<a1::NavigatorCategory>();
  Serve<a1::Workspace>();
  // A different C++ type from the v1alpha1 QProductResource above; each version needs its own
  // Serve call.
  Serve<::orvane::crd::v1alpha2::QProductResource>();
}

std::shared_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<const Clientset> client, std::chrono::nanoseconds default_resync,
    const std::vector<gen::SharedInformerOption>& options) {
  return std::make_shared<SharedInformerFactory>(std::move(client), default_resync, options);
}

}  // namespace orvane::crd::client::informers
