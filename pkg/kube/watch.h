// A watch: the server's stream of change events, read one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/kube/object.h"

namespace orvane::kube {

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

std::string_view EventTypeName(EventType t);  // "ADDED", ...

struct WatchEvent {
  EventType type = EventType::kAdded;
  Object object;  // the object; for kError the Status object
};

// Splits newline-delimited JSON watch events out of arriving bytes.
class WatchDecoder {
 public:
  // Feeds bytes; complete events are appended to `out`. A line that is not a
  // watch event is an error (the stream cannot be trusted after it).
  Result<void> Feed(std::string_view data, std::deque<WatchEvent>& out);
  static Result<WatchEvent> DecodeLine(std::string_view line);

 private:
  std::string pending_;
};

// The reading side of an open watch. Next() blocks until an event arrives or
// the stream ends (the server closed it, the connection broke, the context
// ended, Stop() was called, or a line could not be decoded).
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next event, or none once the stream has ended.
  virtual std::optional<WatchEvent> Next() = 0;
  // As Next(), but gives up after `timeout` (none, with Ended() false).
  virtual std::optional<WatchEvent> NextFor(std::chrono::milliseconds timeout) = 0;
  // Ends the stream; Next() then returns none. Idempotent.
  virtual void Stop() = 0;
  virtual bool Ended() const = 0;
  // Why the stream ended: empty error for a clean end or Stop().
  virtual Error EndError() const = 0;
};

// An in-memory stream for tests and adapters: Push events, then Close.
class QueueWatchStream : public WatchStream {
 public:
  void Push(WatchEvent e);
  void Close(Error err = {});
  std::optional<WatchEvent> Next() override;
  std::optional<WatchEvent> NextFor(std::chrono::milliseconds timeout) override;
  void Stop() override { Close(); }
  bool Ended() const override;
  Error EndError() const override;

 protected:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchEvent> queue_;
  bool closed_ = false;
  Error err_;
};

}  // namespace orvane::kube
