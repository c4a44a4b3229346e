// The audit buffer's queue: events in arrival order in one ring of slots
// that grows by doubling as the queue fills (the queue's own bound limits
// it) and then stays. An event
// record is larger than a deque keeps in one block, so a deque would take
// one allocation per event, made by the writing thread and freed by the
// sending one; the ring reuses its slots.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::auditsdk::v1alpha1 {

class EventRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(types::Audit&& event) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(event);
    ++size_;
  }

  // The oldest event, moved out.
  types::Audit pop_front() {
    // The slot keeps nothing: the texts, lists and maps moved out with it.
    types::Audit out = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return out;
  }

  // Moves every event, oldest first, to the end of `out`, and empties the ring.
  void drain_into(std::vector<types::Audit>& out) {
    while (!empty()) out.push_back(pop_front());
  }

 private:
  void Grow() {
    std::vector<types::Audit> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<types::Audit> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace orvane::auditsdk::v1alpha1
