// The one object of a type that the process installs now and then (at
// start, or a test between cases) and that every request reads, on many
// threads at once.
//
// std::atomic<std::shared_ptr> takes a lock word on each read, which every
// reader writes: with the loop threads reading the same one on each
// request, the line bounces between cores and readers spin on the lock.
// Here each thread keeps its own copy beside the generation it was taken
// at; a read loads the generation (a line written only by Set) and, while
// it is unchanged, returns the thread's copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane {

// One per type T: the threads' copies are kept per type.
template <class T>
class ProcessWide {
 public:
  static void Set(std::shared_ptr<T> value) {
    std::shared_ptr<T> replaced;
    {
      std::lock_guard lock(State().mu);
      replaced = std::exchange(State().value, std::move(value));
      State().generation.fetch_add(1, std::memory_order_release);
    }
    // `replaced` goes here, outside the lock (a thread's copy may keep it a while longer).
  }

  static std::shared_ptr<T> Get() { return Current(); }

  // Whether one is installed, without taking a reference to it (that would
  // write the shared count that every thread's copy points at).
  static bool Installed() { return Current() != nullptr; }

 private:
  static const std::shared_ptr<T>& Current() {
    thread_local Copy copy;
    if (copy.generation != State().generation.load(std::memory_order_acquire)) {
      std::lock_guard lock(State().mu);
      copy.value = State().value;
      copy.generation = State().generation.load(std::memory_order_relaxed);
    }
    return copy.value;
  }

  struct Shared {
    std::mutex mu;
    std::shared_ptr<T> value;               // guarded by mu
    std::atomic<uint64_t> generation{1};    // bumped under mu by each Set
  };
  struct Copy {
    uint64_t generation = 0;  // none taken yet
    std::shared_ptr<T> value;
  };
  static Shared& State() {
    static Shared shared;
    return shared;
  }
};

}  // namespace orvane
