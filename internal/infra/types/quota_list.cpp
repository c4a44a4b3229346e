/*
 * Keeps quantities per quota type in a map behind a shared pointer and does the arithmetic on
 * them. Reads go through Find or entries, which cope with the null list, while Set writes through
 * Mutable, which creates the map when needed. For GPU sharing the order matters: CalcVGPUPower
 * must run on a namespace's list before Add takes it in, because Add derives the new count and
 * cores from the summed computing power. After each such Add the total's cores hold that power,
 * and the next Add divides by it.
 */
#include "internal/infra/types/quota_list.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvane::types {
namespace {

using quantity::Format;
using quantity::Quantity;

// Types that are not summed entry by entry: the GPU-sharing values are per
// virtual GPU, so their totals follow the rules of Add.
bool IsIncalculable(std::string_view type) {
  // Computing power is left out of this list because Add depends on it having been summed by the
  // ordinary loop.
  return type == kRequestsVGPU || type == kRequestsGPUCores || type == kRequestsGPUMem;
}

// Types shown as whole bytes by ToMap(true).
bool IsByteType(std::string_view type) {
  // GPU memory is not among these, so ToMap(true) prints it by way of thousandths; 1Ki still comes
  // out as 1024.
  return type == kLimitsMemory || type == kRequestsMemory || type == kRequestsStorage;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  // On overflow the sign of the true product follows from the operands: unlike signs end at the
  // minimum, like signs at the maximum. A zero operand cannot overflow, so it needs no case of its
  // own.
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

Quantity ZeroIn(Format f) {
  Quantity q;
  q.set_format(f);
  return q;
}

// The shortest decimal text that reads back as the same double, without an
// exponent.
std::string ShortestFixed(double v) {
  // Room for any finite double in fixed notation: the largest has 309 digits, and the tiniest need
  // about 330 characters.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  // to_chars writes no terminating zero, so the string is built from the range it reports.
  return std::string(buf, end);
}

}  // namespace

// Built on the first call, which C++ guards against concurrent callers, and returned by reference
// from then on. The transparent comparator lets a string_view be looked up without building a
// string.
const std::map<std::string, Format, std::less<>>& ResourceFormatMap() {
  static const std::map<std::string, Format, std::less<>> map = {
      {std::string(kLimitsCPU), Format::kDecimalSI},
      {std::string(kRequestsCPU), Format::kDecimalSI},
      {std::string(kLimitsMemory), Format::kBinarySI},
      {std::string(kRequestsMemory), Format::kBinarySI},
      {std::string(kPersistentVolumeClaims), Format::kDecimalSI},
      {std::string(kRequestsStorage), Format::kBinarySI},
      {std::string(kPods), Format::kDecimalSI},
      {std::string(kRequestsVGPU), Format::kDecimalSI},
      {std::string(kRequestsGPU), Format::kDecimalSI},
      {std::string(kRequestsGPUMem), Format::kBinarySI},
      {std::string(kRequestsGPUCores), Format::kDecimalSI},
  };
  return map;
}

const std::map<std::string, std::string, std::less<>>& ResourceTypeQProduct() {
  static const std::map<std::string, std::string, std::less<>> map = {
      {"cluster-namespace", "lodmir"}, {"cluster", "lodmir"},     {"shared-cluster", "lodmir"},
      {"mesh", "brismel"},             {"mesh-namespace", "brismel"}, {"fentilor", "fentilor"},
      {"fentilor-namespace", "fentilor"},
  };
  return map;
}

QuotaList::QuotaList(Entries entries) : entries_(std::make_shared<Entries>(std::move(entries))) {}

const QuotaList::Entries& QuotaList::entries() const {
  // Static, so that the reference returned for a null list stays valid after the call.
  static const Entries kNone;
  return entries_ ? *entries_ : kNone;
}

// Writes go to the shared map without cloning it first, so other handles to the same list see
// them. On a null handle the new map belongs to this handle alone; copies taken earlier stay null.
QuotaList::Entries& QuotaList::Mutable() {
  if (!entries_) entries_ = std::make_shared<Entries>();
  return *entries_;
}

// The pointer leads into the map. std::map does not move its nodes, so it survives the insertion
// of other types, but Set on the same type changes the value behind it.
const Quantity* QuotaList::Find(std::string_view type) const {
  if (!entries_) return nullptr;
  auto it = entries_->find(type);
  return it == entries_->end() ? nullptr : &it->second;
}

void QuotaList::Set(std::string_view type, Quantity q) { Mutable().insert_or_assign(std::string(type), q); }

// A missing entry and a stored zero look alike here; use Find where the difference matters.
Quantity QuotaList::Name(std::string_view type, Format default_format) const {
  const Quantity* q = Find(type);
  return q ? *q : ZeroIn(default_format);
}

Quantity QuotaList::LimitsCpu() const { return Name(kLimitsCPU, Format::kDecimalSI); }
Quantity QuotaList::RequestsCpu() const { return Name(kRequestsCPU, Format::kDecimalSI); }
Quantity QuotaList::LimitsMemory() const { return Name(kLimitsMemory, Format::kBinarySI); }
Quantity QuotaList::RequestsMemory() const { return Name(kRequestsMemory, Format::kBinarySI); }
Quantity QuotaList::ResourcePersistentVolumeClaims() const { return Name(kPersistentVolumeClaims, Format::kDecimalSI); }

bool QuotaList::IsEmpty() const {
  for (const auto& [type, q] : entries()) {
    if (!q.IsZero()) return false;
  }
  return true;
}

std::map<std::string, std::string> QuotaList::ToMap(bool not_formatted) const {
  std::map<std::string, std::string> out;
  for (const auto& [type, q] : entries()) {
    if (!not_formatted) {
      out[type] = q.String();
    } else if (IsByteType(type)) {
      out[type] = std::to_string(q.ScaledValue(0));
    } else {
      // 1500m is 1500 thousandths and prints as "1.5". Parts below a thousandth round up, so 1n
      // becomes "0.001", and 1e20 is held at the 64-bit limit before the division, giving
      // "9223372036854776".
      out[type] = ShortestFixed(static_cast<double>(q.ScaledValue(-3)) / 1000);
    }
  }
  return out;
}

// Copies the map itself. A null list has no entries to copy, yet the result is an empty list and
// no longer null.
QuotaList QuotaList::Copy() const { return QuotaList(entries()); }

// The running total of a workspace plus one namespace's list (rs):
// - ordinary types (and "computingpower") are summed, or copied when new;
// - the virtual GPU count is the larger of the two, not their sum;
// - GPU memory grows by rs's memory per virtual GPU times rs's count;
// - when the summed computing power needs more virtual GPUs at the total's
//   cores per GPU than the count says, the count is raised to that;
// - the total's cores become its computing power.
QuotaList QuotaList::Add(const QuotaList& rs) const {
  if (rs.IsNull()) return *this;
  QuotaList res = Copy();
  Entries& out = res.Mutable();
  for (const auto& [type, q] : rs.entries()) {
    if (IsIncalculable(type)) continue;
    if (auto it = out.find(type); it != out.end()) {
      it->second.Add(q);
    } else {
      out.emplace(type, q);
    }
  }
  const Quantity* rs_count = rs.Find(kRequestsVGPU);
  const Quantity* rs_cores = rs.Find(kRequestsGPUCores);
  // Without both count and cores in rs the ordinary sums are the whole result, and the total's
  // GPU-sharing values stay as copied.
  if (rs_count == nullptr || rs_cores == nullptr) return res;

  const Quantity* r_count = Find(kRequestsVGPU);
  if (r_count == nullptr || r_count->Value() < rs_count->Value()) res.Set(kRequestsVGPU, *rs_count);

  Quantity memory = res.Name(kRequestsGPUMem, Format::kNone);
  // With 2048 in the total, a namespace of 1024 per virtual GPU and a count of 2 gives 2048 + 1024
  // * 2 = 4096.
  memory.Add(Quantity::NewQuantity(SaturatingMul(rs.Name(kRequestsGPUMem, Format::kNone).Value(), rs_count->Value()),
                                   Format::kBinarySI));
  res.Set(kRequestsGPUMem, memory);

  // These are the total's cores from before this addition, so they must be read before the last
  // Set overwrites them. With cores 60, power 60 + 100 = 160 and count 2, 160 / 60 is about 2.67,
  // and the count rises to 3.
  const double cores = res.Name(kRequestsGPUCores, Format::kNone).AsApproximateFloat64();
  const double power = res.Name(kComputingPower, Format::kNone).AsApproximateFloat64();
  const double count = res.Name(kRequestsVGPU, Format::kNone).AsApproximateFloat64();
  // A total without cores yet, as on the first addition to an empty list, skips this step, which
  // also avoids dividing by zero.
  if (cores > 0 && count < power / cores) {
    const double needed = std::ceil(power / cores);
    // 9.2e18 lies just under the int64_t maximum; casting a double beyond that range would be
    // undefined behaviour.
    const int64_t whole = needed >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(needed);
    res.Set(kRequestsVGPU, Quantity::NewQuantity(whole, Format::kDecimalSI));
  }

  res.Set(kRequestsGPUCores, res.Name(kComputingPower, Format::kNone));
  return res;
}

QuotaList QuotaList::AddExists(const QuotaList& rs) {
  // A null handle has no entries to change and stays null, as it does in Sub.
  if (!entries_) return *this;
  for (const auto& [type, q] : rs.entries()) {
    if (IsIncalculable(type)) continue;
    if (auto it = entries_->find(type); it != entries_->end()) it->second.Add(q);
  }
  return *this;
}

QuotaList QuotaList::Sub(const QuotaList& rs) {
  if (!entries_) return *this;
  for (const auto& [type, q] : rs.entries()) {
    if (IsIncalculable(type)) continue;
    // Nothing stops at zero: 1Gi minus 2Gi leaves -1Gi.
    if (auto it = entries_->find(type); it != entries_->end()) it->second.Sub(q);
  }
  return *this;
}

bool QuotaList::HasVGPU() const { return Find(kRequestsVGPU) != nullptr && Find(kRequestsGPUCores) != nullptr; }

void QuotaList::CalcVGPUPower() {
  if (!HasVGPU()) return;
  // Value rounds up to whole units, so a count of 1500m with 30 cores gives 2 * 30 = 60. HasVGPU
  // has already shown that both pointers are set.
  const int64_t power = SaturatingMul(Find(kRequestsVGPU)->Value(), Find(kRequestsGPUCores)->Value());
  Set(kComputingPower, Quantity::NewQuantity(power, Format::kDecimalSI));
}

QuotaList::VGPUComparison QuotaList::CompareVGPU(const QuotaList& sub) const {
  VGPUComparison out;
  if (sub.IsNull()) return out;
  // A missing type counts as 0. It is exceeded when the other side asks for a positive amount, and
  // not when both sides lack it.
  auto value = [](const QuotaList& l, std::string_view type) {
    const Quantity* q = l.Find(type);
    return q ? q->Value() : 0;
  };
  if (value(*this, kRequestsVGPU) < value(sub, kRequestsVGPU)) out.exceeded.emplace_back(kRequestsVGPU);
  if (value(*this, kRequestsGPUCores) < value(sub, kRequestsGPUCores)) out.exceeded.emplace_back(kRequestsGPUCores);
  out.fits = out.exceeded.empty();
  return out;
}

}  // namespace orvane::types
