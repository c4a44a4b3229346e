#include "internal/apiserver/handler/audit_export_slots.h"

#include <algorithm>

#include "pkg/base/blocking_hint.h"

namespace orvane::apiserver::handler {

AuditExportSlots::AuditExportSlots(size_t slots, std::chrono::milliseconds wait)
    : slots_(std::max<size_t>(slots, 1)), wait_(std::max(wait, std::chrono::milliseconds(0))) {}

AuditExportSlots::Lease::~Lease() {
  if (owner_ != nullptr) owner_->Release();
}

std::optional<AuditExportSlots::Lease> AuditExportSlots::Acquire() {
  // A wait for a turn, as the export's reads after it, holds this thread: an
  // event-loop thread hands its other connections on meanwhile.
  WillBlock();
  std::unique_lock lock(mu_);
  if (running_ >= slots_) {
    if (waiting_ >= slots_ || wait_.count() == 0) return std::nullopt;
    ++waiting_;
    const bool turn = freed_.wait_for(lock, wait_, [&] { return running_ < slots_; });
    --waiting_;
    if (!turn) return std::nullopt;
  }
  ++running_;
  return std::optional<Lease>(std::in_place, this);
}

size_t AuditExportSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void AuditExportSlots::Release() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace orvane::apiserver::handler
