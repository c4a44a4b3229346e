// The audit buffer's queue: events in arrival order in blocks of slots. A
// block is taken when the queue needs room past its last one and, once its
// events are all taken out, kept aside for the next time the queue needs one
// (the queue's own bound limits how many there are). An event record is
// larger than a deque keeps in one block, so a deque would take one
// allocation per event, made by the writing thread and freed by the sending
// one; the blocks reuse their slots. Growing never moves an event and never
// builds more slots than the queue holds at its fullest: a ring of one array
// doubled as it fills would touch twice that memory, and copy every event
// at each doubling, while a client's queue fills for the first time.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::auditsdk::v1alpha1 {

class EventRing {
 public:
  // Slots of one block: about 56 KiB, a size the allocator serves from its
  // heap rather than with a mapping of its own.
  static constexpr size_t kSlotsPerBlock = 64;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(types::Audit&& event) {
    const size_t at = head_ + size_;
    if (at / kSlotsPerBlock == blocks_.size()) blocks_.push_back(TakeBlock());
    blocks_[at / kSlotsPerBlock]->slots[at % kSlotsPerBlock] = std::move(event);
    ++size_;
  }

  // The oldest event, moved out.
  types::Audit pop_front() {
    // The slot keeps nothing: the texts, lists and maps moved out with it.
    types::Audit out = std::move(blocks_.front()->slots[head_]);
    ++head_;
    --size_;
    if (size_ == 0) {
      // Empty: the next event goes to the start of the block still held.
      head_ = 0;
    } else if (head_ == kSlotsPerBlock) {
      spare_.push_back(std::move(blocks_.front()));
      blocks_.pop_front();
      head_ = 0;
    }
    return out;
  }

  // Moves every event, oldest first, to the end of `out`, and empties the ring.
  void drain_into(std::vector<types::Audit>& out) {
    out.reserve(out.size() + size_);
    while (!empty()) out.push_back(pop_front());
  }

 private:
  struct Block {
    types::Audit slots[kSlotsPerBlock];
  };

  std::unique_ptr<Block> TakeBlock() {
    if (spare_.empty()) return std::make_unique<Block>();
    std::unique_ptr<Block> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  std::deque<std::unique_ptr<Block>> blocks_;  // in use, oldest first
  std::vector<std::unique_ptr<Block>> spare_;  // emptied, kept for reuse
  size_t head_ = 0;                            // the oldest event's slot in blocks_.front()
  size_t size_ = 0;
};

}  // namespace orvane::auditsdk::v1alpha1
