#include "internal/apiserver/handler/audit_export_slots.h"

#include <algorithm>

namespace orvane::apiserver::handler {

AuditExportSlots::AuditExportSlots(size_t slots, std::chrono::milliseconds wait)
    : slots_(std::max<size_t>(slots, 1)), wait_(std::max(wait, std::chrono::milliseconds(0))) {}

AuditExportSlots::Lease::~Lease() {
  if (owner_ != nullptr) owner_->Release();
}

std::optional<AuditExportSlots::Lease> AuditExportSlots::Acquire() {
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, wait_, [&] { return running_ < slots_; })) return std::nullopt;
  ++running_;
  return std::optional<Lease>(std::in_place, this);
}

void AuditExportSlots::Release() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace orvane::apiserver::handler
