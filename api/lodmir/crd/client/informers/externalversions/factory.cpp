/*
 * Sets up the informer factory by naming the four kinds it serves; the base class does the rest. A
 * new kind needs a Serve call here as well as an accessor in the header.
 */
#include "api/lodmir/crd/client/informers/externalversions/factory.h"

namespace orvane::lodmir::client::informers {

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<const Clientset> client,
                                             std::chrono::nanoseconds default_resync,
                                             const std::vector<crd::gen::SharedInformerOption>& options)
    : Factory(std::move(client), default_resync, options) {
  // The leading :: is needed: inside this namespace a bare cluster or helm means the informer
  // accessors, not the API types.
  Serve<::orvane::lodmir::cluster::v1alpha1::Cluster>();
  Serve<::orvane::lodmir::helm::v1alpha1::HelmOperation>();
  Serve<::orvane::lodmir::helm::v1alpha1::HelmRelease>();
  Serve<::orvane::lodmir::helm::v1alpha1::HelmRepo>();
}

std::shared_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<const Clientset> client, std::chrono::nanoseconds default_resync,
    const std::vector<crd::gen::SharedInformerOption>& options) {
  return std::make_shared<SharedInformerFactory>(std::move(client), default_resync, options);
}

}  // namespace orvane::lodmir::client::informers
