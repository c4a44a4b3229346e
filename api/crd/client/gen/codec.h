// Decoding of objects and lists into a kind's C++ type through a scheme: an
// object whose apiVersion and kind name a kind the scheme does not know, or
// another kind than the one asked for, is refused. An object that carries no
// type metadata is taken as the kind asked for.
#pragma once

#include <string>

#include "api/crd/client/gen/kind_traits.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/scheme.h"

namespace orvane::crd::gen {

// Checks the type metadata of `obj` against the kind `want` (or its list
// kind when `list`).
Result<void> CheckKind(const kube::Scheme& scheme, const kube::Object& obj, const kube::ResourceInfo& want,
                       bool list);

template <class T>
Result<T> FromJSON(const kube::Object& obj) {
  try {
    return obj.get<T>();
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("unable to decode the object: %s", e.what()));
  }
}

template <class K>
Result<K> Decode(const kube::Scheme& scheme, const kube::Object& obj) {
  if (auto ok = CheckKind(scheme, obj, KindTraits<K>::Info(), false); !ok) return Fail(ok.error());
  return FromJSON<K>(obj);
}

template <class K>
Result<typename KindTraits<K>::List> DecodeList(const kube::Scheme& scheme, const kube::Object& obj) {
  if (auto ok = CheckKind(scheme, obj, KindTraits<K>::Info(), true); !ok) return Fail(ok.error());
  return FromJSON<typename KindTraits<K>::List>(obj);
}

}  // namespace orvane::crd::gen
