// The two forms a Kubernetes-audit body takes: JSON lines of the cluster log
// shipper (each with the cluster's kube-system id and the event text), or
// the EventList object that a Kubernetes API server's audit webhook posts
// (its cluster named by the query parameter `cluster`). The form is told
// from the first bytes: an object whose "kind" is "EventList" is the list.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/auditserver/line_reader.h"
#include "pkg/base/result.h"

namespace orvane::auditserver {

// The gzip magic bytes.
bool LooksLikeGzip(std::string_view body);
// Whether `head` starts (after white space) an object whose first members
// include "kind": "EventList".
bool IsEventList(std::string_view head);

// Takes the decompressed body piece by piece: lines go to the line reader,
// an event list is kept whole (at most `max_bytes`) for ForEachListItem.
class KubeBodyReader {
 public:
  KubeBodyReader(LineReader& lines, size_t max_bytes) : lines_(lines), max_(max_bytes) {}
  Result<void> Feed(std::string_view piece);
  Result<void> Finish();
  bool event_list() const { return mode_ == Mode::kList; }
  const std::string& document() const { return doc_; }

 private:
  enum class Mode { kUndecided, kLines, kList };
  Result<void> Decide(bool at_end);

  LineReader& lines_;
  size_t max_;
  Mode mode_ = Mode::kUndecided;
  std::string doc_;  // the head while undecided; the whole list in list mode
};

// Calls `fn` with each element of the list's "items" (numbered from 1);
// errors: the document nests deeper than jsondepth::kMaxDepth, is no JSON
// object, or its "items" is no array.
Result<void> ForEachListItem(const std::string& document,
                             const std::function<Result<void>(const nlohmann::json& item, size_t number)>& fn);

// The unescaped value of `key` in a raw query string; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace orvane::auditserver
