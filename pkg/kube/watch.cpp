/*
 * Turns newline-delimited JSON into typed watch events and provides a locked queue that hands
 * events to a reader. Feed collects bytes, cuts out complete lines and passes them to DecodeLine,
 * which rejects malformed ones. Separately, QueueWatchStream shares one mutex and one condition
 * variable between Push, Close and the readers. Close only marks the end, so events already queued
 * are still delivered first.
 */
#include "pkg/kube/watch.h"

#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"

namespace orvane::kube {

std::string_view EventTypeName(EventType t) {
  switch (t) {
    case EventType::kAdded: return "ADDED";
    case EventType::kModified: return "MODIFIED";
    case EventType::kDeleted: return "DELETED";
    case EventType::kBookmark: return "BOOKMARK";
    case EventType::kError: return "ERROR";
  }
  return "";
}

Result<WatchEvent> WatchDecoder::DecodeLine(std::string_view line) {
  auto j = jsondepth::Parse(line);
  if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    // Caps the quoted input at 200 bytes so that a huge bad line does not fill the error message.
    std::string shown(line.substr(0, 200));
    return Fail(gofmt::Sprintf("unable to decode watch event: %q", shown));
  }
  std::string type = j["type"].get<std::string>();
  WatchEvent e;
  if (type == "ADDED") e.type = EventType::kAdded;
  else if (type == "MODIFIED") e.type = EventType::kModified;
  else if (type == "DELETED") e.type = EventType::kDeleted;
  else if (type == "BOOKMARK") e.type = EventType::kBookmark;
  else if (type == "ERROR") e.type = EventType::kError;
  else return Fail(gofmt::Sprintf("got invalid watch event type: %s", type));
  auto obj = j.find("object");
  if (obj == j.end() || !obj->is_object()) return Fail(gofmt::Sprintf("watch event %s without an object", type));
  e.object = std::move(*obj);
  return e;
}

Result<void> WatchDecoder::Feed(std::string_view data, std::deque<WatchEvent>& out) {
  pending_.append(data);
  size_t start = 0;
  while (true) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    // Steps past the newline before the blank-line check, or its continue would find the same
    // newline forever.
    start = nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto ev = DecodeLine(line);
    if (!ev) {
      // Events decoded before the bad line stay in out, while the rest of the buffer is dropped.
      pending_.clear();
      return Fail(ev.error());
    }
    out.push_back(std::move(*ev));
  }
  // Erasing waits until the loop is done, since line and start refer to positions in pending_.
  // What remains is the unfinished tail: two complete lines followed by {"ty leave {"ty for the
  // next call.
  pending_.erase(0, start);
  return Ok();
}

void QueueWatchStream::Push(WatchEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void QueueWatchStream::Close(Error err) {
  {
    std::lock_guard lock(mu_);
    // The first close wins, so a later Stop() cannot overwrite the recorded error.
    if (closed_) return;
    closed_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<WatchEvent> QueueWatchStream::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  WatchEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<WatchEvent> QueueWatchStream::NextFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  // An empty queue means either a timeout or a closed stream; Ended() tells the two apart.
  if (queue_.empty()) return std::nullopt;
  WatchEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool QueueWatchStream::Ended() const {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

Error QueueWatchStream::EndError() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace orvane::kube
