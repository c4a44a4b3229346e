/*
 * Builds the registry in which the Kubernetes client looks up a resource by group, version and
 * kind. One local helper per API group adds its entries to a scheme passed by reference, and
 * NewScheme runs them on a fresh scheme, with the orvane.io/v1alpha1 registration between the
 * Istio groups and the core one. That registration reports failure through its result, and
 * NewScheme then ends the process, so a caller has no error to handle.
 */
#include "internal/controller_manager/scheme.h"

#include <cstdio>
#include <cstdlib>

#include "api/crd/apis/orvane/v1alpha1/register.h"

namespace orvane::controller_manager {
namespace {

void AddNetworkingIstio(kube::Scheme& s) {
  const std::string g = "networking.istio.io", v = "v1alpha3";
  s.Add({{g, v, "virtualservices"}, "VirtualService", true, true});
  s.Add({{g, v, "destinationrules"}, "DestinationRule", true, true});
  s.Add({{g, v, "gateways"}, "Gateway", true, true});
  // The plural is spelled out beside the kind because it is not simply the kind plus "s".
  s.Add({{g, v, "serviceentries"}, "ServiceEntry", true, true});
  s.Add({{g, v, "sidecars"}, "Sidecar", true, true});
  s.Add({{g, v, "envoyfilters"}, "EnvoyFilter", true, true});
  s.Add({{g, v, "workloadentries"}, "WorkloadEntry", true, true});
}

void AddSecurityIstio(kube::Scheme& s) {
  const std::string g = "security.istio.io", v = "v1beta1";
  s.Add({{g, v, "authorizationpolicies"}, "AuthorizationPolicy", true, true});
  s.Add({{g, v, "peerauthentications"}, "PeerAuthentication", true, true});
  s.Add({{g, v, "requestauthentications"}, "RequestAuthentication", true, true});
}

void AddCore(kube::Scheme& s) {
  s.Add(kube::NamespaceResource());
  s.Add(kube::ConfigMapResource());
  s.Add({{"", "v1", "secrets"}, "Secret", true, false});
  s.Add({{"", "v1", "services"}, "Service", true, true});
  s.Add({{"", "v1", "serviceaccounts"}, "ServiceAccount", true, false});
  s.Add({{"", "v1", "pods"}, "Pod", true, true});
  s.Add({{"", "v1", "events"}, "Event", true, false});
  s.Add({{"", "v1", "endpoints"}, "Endpoints", true, false});
  // Nodes are cluster-scoped in Kubernetes, so the first flag differs from the entries spelled out
  // above.
  s.Add({{"", "v1", "nodes"}, "Node", false, true});
}

}  // namespace

std::shared_ptr<kube::Scheme> NewScheme() {
  auto s = std::make_shared<kube::Scheme>();
  AddNetworkingIstio(*s);
  AddSecurityIstio(*s);
  if (auto r = crd::v1alpha1::AddToScheme(*s); !r) {
    // Registration depends on no input: a failure is a programming error.
    std::fprintf(stderr, "register orvane.io/v1alpha1 kinds: %s\n", r.error().text().c_str());
    std::abort();
  }
  AddCore(*s);
  return s;
}

}  // namespace orvane::controller_manager
