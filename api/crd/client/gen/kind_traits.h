// What the client code needs to know of a kind at compile time: its list
// type, its resource (plural, scope, status sub-resource), the resource word
// of the listers' not-found errors and the type name the informer factory
// keys its informers by. Each group version declares its kinds with
// ORVANE_CRD_KIND in its register header.
#pragma once

#include <string>

#include "pkg/kube/resource_client.h"

namespace orvane::crd::gen {

template <class K>
struct KindTraits;  // specialised by ORVANE_CRD_KIND

template <class K>
concept HasStatusSubresource = KindTraits<K>::kHasStatus;

template <class K>
concept Namespaced = KindTraits<K>::kNamespaced;

}  // namespace orvane::crd::gen

// Declares a kind, at global scope: `Kind` and `ListKind` are the qualified
// C++ types, `GV` an expression giving the group version, `plural` the
// resource, `word` the lower-case kind, `version` the version's short name
// as the type name shows it ("*v1alpha1.Widget").
#define ORVANE_CRD_KIND(KIND_T, LIST_T, GV_EXPR, KIND_NAME, PLURAL, WORD, VERSION_NAME, NAMESPACED, STATUS) \
  template <>                                                                                          \
  struct orvane::crd::gen::KindTraits<KIND_T> {                                                        \
    using List = LIST_T;                                                                               \
    static constexpr bool kNamespaced = NAMESPACED;                                                    \
    static constexpr bool kHasStatus = STATUS;                                                         \
    static ::orvane::kube::ResourceInfo Info() {                                                       \
      const ::orvane::kube::GroupVersion gv = GV_EXPR;                                                 \
      return {{gv.group, gv.version, PLURAL}, KIND_NAME, NAMESPACED, STATUS};                          \
    }                                                                                                  \
    static std::string Word() { return WORD; }                                                         \
    static std::string TypeName() { return std::string("*") + VERSION_NAME + "." + KIND_NAME; }      \
  };
