// QuotaList: the resource limits a workspace holds on a cluster, or that a
// namespace uses, as quota type -> Kubernetes quantity. Stored as JSON text:
// {"limits.cpu":"1500m","limits.memory":"4Gi"}.
//
// A QuotaList is a handle to its entries, the way a map reference is: copying
// the handle shares the entries, Copy() makes an independent list, and a
// default-constructed handle is the null list (no entries at all, as
// ParseQuota("") gives). Add and Copy build new lists and never change their
// inputs; AddExists, Sub and CalcVGPUPower change the receiver, so apply them
// only to lists you own (a Copy, or one just parsed). A list is not safe for
// concurrent change.
//
// The GPU-sharing types follow their own arithmetic: "requests.nvidia.com/vgpu"
// (virtual GPUs), "requests.nvidia.com/gpucores" (cores per virtual GPU) and
// "requests.nvidia.com/gpumem" (memory per virtual GPU) are not summed entry
// by entry, and "computingpower" (virtual GPUs times cores) is derived.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/quantity/quantity.h"

namespace orvane::types {

using QuotaType = std::string;

inline constexpr std::string_view kLimitsCPU = "limits.cpu";
inline constexpr std::string_view kRequestsCPU = "requests.cpu";
inline constexpr std::string_view kLimitsMemory = "limits.memory";
inline constexpr std::string_view kRequestsMemory = "requests.memory";
inline constexpr std::string_view kPersistentVolumeClaims = "persistentvolumeclaims";
inline constexpr std::string_view kRequestsStorage = "requests.storage";
inline constexpr std::string_view kPods = "pods";
inline constexpr std::string_view kRequestsGPU = "requests.nvidia.com/gpu";
inline constexpr std::string_view kRequestsVGPU = "requests.nvidia.com/vgpu";
inline constexpr std::string_view kRequestsGPUCores = "requests.nvidia.com/gpucores";
inline constexpr std::string_view kRequestsGPUMem = "requests.nvidia.com/gpumem";
inline constexpr std::string_view kComputingPower = "computingpower";

// The format each known quota type is shown in.
const std::map<std::string, quantity::Format, std::less<>>& ResourceFormatMap();
// The product module that owns each workspace resource type.
const std::map<std::string, std::string, std::less<>>& ResourceTypeQProduct();

class QuotaList {
 public:
  using Entries = std::map<QuotaType, quantity::Quantity, std::less<>>;

  // The null list.
  QuotaList() = default;
  // A list (not null) holding these entries.
  explicit QuotaList(Entries entries);

  // The empty text gives the null list; otherwise the JSON object is decoded
  // into a new list, with each value a quantity as a JSON string or number.
  // The JSON literal null gives a list with no entries. Anything else (not an
  // object, a value that is not a quantity, malformed JSON) is an error.
  static Result<QuotaList> ParseQuota(std::string_view text);

  bool IsNull() const { return entries_ == nullptr; }
  // Whether both handles share the same entries (or are both null).
  bool SameList(const QuotaList& other) const { return entries_ == other.entries_; }

  // The entries (none for the null list).
  const Entries& entries() const;
  const quantity::Quantity* Find(std::string_view type) const;
  // Sets one entry; on the null list this first gives the handle entries of
  // its own.
  void Set(std::string_view type, quantity::Quantity q);

  // Copies of one entry, or zero in the type's usual format when missing.
  quantity::Quantity LimitsCpu() const;
  quantity::Quantity RequestsCpu() const;
  quantity::Quantity LimitsMemory() const;
  quantity::Quantity RequestsMemory() const;
  quantity::Quantity ResourcePersistentVolumeClaims() const;
  // A copy of the entry, or zero in `default_format` when missing.
  quantity::Quantity Name(std::string_view type, quantity::Format default_format) const;

  // True when there are no entries or every quantity is zero.
  bool IsEmpty() const;

  // Type -> text. Formatted: the canonical text ("1500m", "1Gi"). Not
  // formatted: memory and storage types as whole bytes ("1073741824"), every
  // other type as its value in thousandths divided by 1000, in the shortest
  // decimal text without exponent ("1.5", "2").
  std::map<std::string, std::string> ToMap(bool not_formatted) const;

  // A new list with every entry copied.
  QuotaList Copy() const;
  // The sum of this running total and rs, a namespace's list on which
  // CalcVGPUPower has run (see the GPU-sharing rules in the .cpp). Returns
  // this list itself when rs is null; never changes either input.
  QuotaList Add(const QuotaList& rs) const;
  // Adds (subtracts) rs into the entries this list already has, in place,
  // except for the GPU-sharing types, which keep their value; types this list
  // lacks are ignored. Returns a handle sharing this list's entries.
  QuotaList AddExists(const QuotaList& rs);
  QuotaList Sub(const QuotaList& rs);

  // Whether both "requests.nvidia.com/vgpu" and "requests.nvidia.com/gpucores"
  // are present.
  bool HasVGPU() const;
  // When HasVGPU: sets "computingpower" to virtual GPUs times cores (whole
  // values, DecimalSI). Otherwise does nothing.
  void CalcVGPUPower();

  struct VGPUComparison {
    bool fits = true;
    std::vector<QuotaType> exceeded;  // "requests.nvidia.com/vgpu" first
  };
  // Checks a requested list (sub) against what is available (this list):
  // virtual GPUs and cores each exceed when this list has fewer.
  VGPUComparison CompareVGPU(const QuotaList& sub) const;

  // The JSON object with the canonical texts as strings ("null" for the null
  // list), keys in byte order.
  std::string MarshalJSON() const;

 private:
  Entries& Mutable();
  std::shared_ptr<Entries> entries_;
};

}  // namespace orvane::types
